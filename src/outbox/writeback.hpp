// The AI reply write-back: after an "ai" row was delivered, its reply is
// stored as an assistant message of the chat its metadata names.
//
// Threading: AiResponseWriteback is immutable and shared; `write_back` may run
// in several drains at once. It reads the session context at the start of each
// call and holds no lock during the request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"

namespace heathstall::outbox {

// The metadata stored with a queued AI request.
struct OutboxAiMetadata {
  std::string chat_id;
  std::string provider;
  std::string model;
  std::optional<std::string> sender_id;
  std::optional<bool> is_team_chat;
  std::string account_id;
};

// One JSON object (white space around it allowed) with the required fields of
// the right types and no key given twice; unknown keys are ignored. Anything
// else is absent.
std::optional<OutboxAiMetadata> read_ai_metadata(std::string_view text);

class AiWriteback {
 public:
  virtual ~AiWriteback() = default;
  // The arguments must stay alive until the returned task completes.
  virtual core::Task<OutboxResult<void>> write_back(const OutboxAiMetadata& metadata,
                                                    const std::string& reply_text) = 0;
};

inline constexpr std::string_view kWritebackPath = "/rest/v1/desktop_messages";

// POSTs {chat_id, content {plaintext}, model, provider, role "assistant",
// sender_id null} to {supabase_url}/rest/v1/desktop_messages.
class AiResponseWriteback final : public AiWriteback {
 public:
  // Each request with the connect limit and the table request's limit of `limits`.
  AiResponseWriteback(std::shared_ptr<core::HttpClient> client, std::shared_ptr<OutboxState> state,
                      DeliveryLimits limits = {})
      : client_(std::move(client)), state_(std::move(state)), limits_(limits) {}
  core::Task<OutboxResult<void>> write_back(const OutboxAiMetadata& metadata, const std::string& reply_text) override;

 private:
  std::shared_ptr<core::HttpClient> client_;
  std::shared_ptr<OutboxState> state_;
  DeliveryLimits limits_;
};

// The message body the write-back posts (compact JSON).
std::string writeback_message(const OutboxAiMetadata& metadata, std::string_view reply_text);

// "{code} {reason phrase}", or "{code} <unknown status code>".
// The standard reason phrase of an HTTP status ("Not Found"); empty when it has none.
std::string_view http_reason_phrase(int status);
std::string status_with_reason(int status);

// The reply text of a 2xx AI answer for the row's provider: parse_ai_reply in
// the provider's format (its error as Io). The AI proxy path is the Anthropic
// one for every row, so an answer that reads as empty in the provider's format
// but carries text in the other format gives that text.
OutboxResult<std::string> ai_reply_text(std::string_view provider, std::string_view body);

}  // namespace heathstall::outbox
