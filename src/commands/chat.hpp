// The streaming chat command: one request to the AI proxy (Anthropic or
// OpenAI wire format), its server-sent events passed to the page over the
// call's channel, and the proxy's rate-limit headers as the answer.
//
// Threading: each call is one task on the runtime, sending through the chat's
// HTTP client (lib/setup owns it); events are handed to the channel from that
// call's stream callbacks, in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_error.hpp"
#include "commands/settings.hpp"
#include "core/channel.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace heathstall::commands {

struct ChatMessage {
  std::string role;
  std::string content;
};

// The "request" argument (camelCase keys; unknown keys ignored).
struct ChatRequest {
  std::string api_key;                         // apiKey
  std::vector<ChatMessage> messages;           // messages
  std::string model;                           // model
  std::optional<std::uint32_t> max_tokens;     // maxTokens; none means 4096
  std::optional<std::string> anthropic_token;  // anthropicToken
  std::optional<std::string> provider;         // provider; none means "anthropic"
  std::optional<std::string> account_id;       // accountId
};

// Converts the "request" argument; the error is the reason text of
// "invalid args `request` for command `send_message_stream`: {reason}".
std::expected<ChatRequest, std::string> parse_chat_request(const core::Json& value);

struct StreamResult {
  std::optional<std::string> request_id;            // x-request-id
  std::optional<std::string> rate_limit_remaining;  // x-ratelimit-remaining
  std::optional<std::string> rate_limit_total;      // x-ratelimit-limit

  // {"request_id", "rate_limit_remaining", "rate_limit_total"} in this order.
  core::OrderedJson to_ordered_json() const;
  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};
void to_json(core::Json& out, const StreamResult& result);

inline constexpr std::uint32_t kDefaultMaxTokens = 4096;

// The compact, byte-ordered JSON body sent for both formats.
std::string build_chat_body(const ChatRequest& request);
// The POST (URL, headers in their fixed order, body, idle bound).
core::HttpRequest build_chat_request(const ChatRequest& request, const Settings& settings);

// The first value of a response header, or none when missing or holding a
// byte other than tab and 0x20-0x7E.
std::optional<std::string> response_header(const core::HttpResponseHead& head, std::string_view name);

// Sends the chat through `client`, which must outlive the task. A network
// rejection carries `reached`: false when nothing of the request was sent.
core::Task<std::expected<StreamResult, AppError>> send_message_stream(core::HttpClient& client, ChatRequest request,
                                                                      core::ChannelPtr on_event);
// As above with explicit settings (tests).
core::Task<std::expected<StreamResult, AppError>> send_message_stream(core::HttpClient& client, ChatRequest request,
                                                                      core::ChannelPtr on_event, Settings settings);

}  // namespace heathstall::commands
