/*
 * Carries the streamed chat command. parse_chat_request turns the page's argument into a
 * ChatRequest, build_chat_request forms the POST for the Anthropic or OpenAI path, and
 * send_message_stream runs it through the HTTP client. The response callbacks share a CallState
 * with the task: the head records the status and the rate-limit headers. A success body is fed
 * through an SseReader whose events go to the page's channel, and an error body is buffered up to
 * a bound. After the stream ends, the task picks one outcome from that state in a fixed order: no
 * head, HTTP error, overflow, read failure, success.
 */
#include "commands/chat.hpp"

#include <utility>

#include "commands/sse.hpp"
#include "core/json_args.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace heathstall::commands {
namespace {

using core::Json;

// An error body is kept only up to the size of one SSE event block; a longer one is dropped, and
// the answer falls back to the code HTTP_<status>.
constexpr std::size_t kMaxErrorBodyBytes = kMaxSseBlockBytes;

// Each element must be an object with string role and content; the first bad element ends the read
// with its reason, and an empty array is accepted.
std::expected<std::vector<ChatMessage>, std::string> read_messages(const Json& request) {
  auto it = request.find("messages");
  if (it == request.end()) return std::unexpected(core::args::missing_field("messages"));
  if (!it->is_array()) return std::unexpected(core::args::invalid_type(*it, "a sequence"));
  std::vector<ChatMessage> messages;
  messages.reserve(it->size());
  for (const Json& m : *it) {
    HS_CHECK(core::args::require_struct(m, "Message"));
    HS_TRY(role, core::args::required_string(m, "role"));
    HS_TRY(content, core::args::required_string(m, "content"));
    messages.push_back(ChatMessage{std::move(*role), std::move(*content)});
  }
  return messages;
}

// Only the exact text "openai" selects OpenAI; a missing provider or any other value takes the
// Anthropic path.
bool is_openai(const ChatRequest& request) { return request.provider && *request.provider == "openai"; }

void send_event(const core::ChannelPtr& channel, const StreamEvent& event) {
  // A channel that no longer reaches the page neither stops nor fails the call.
  if (channel != nullptr) (void)channel->send_text(event.to_json_text());
}

// The body of an error answer: {"error": {"type", "message"}}.
std::optional<std::pair<std::string, std::string>> read_api_error(std::string_view body) {
  // Any body that is not strict JSON of that shape gives none, and the caller then uses
  // HTTP_<status> with the raw body as the message.
  auto doc = core::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return std::nullopt;
  auto type = error->find("type");
  auto message = error->find("message");
  if (type == error->end() || !type->is_string() || message == error->end() || !message->is_string()) {
    return std::nullopt;
  }
  return std::pair{type->get<std::string>(), message->get<std::string>()};
}

// A network error of the call, saying whether its request may have reached
// the service: the page queues a send that reached nothing, and never one
// that may have (the service may be answering it).
AppError network_error(std::string message, bool reached) {
  AppError error = AppError::network(std::move(message));
  error.reached = reached;
  return error;
}

}  // namespace

// Fields are read in a fixed order and the first failure is returned, so a request missing both
// apiKey and model reports apiKey.
std::expected<ChatRequest, std::string> parse_chat_request(const Json& value) {
  HS_CHECK(core::args::require_struct(value, "StreamRequest"));
  ChatRequest out;
  HS_TRY(api_key, core::args::required_string(value, "apiKey"));
  out.api_key = std::move(*api_key);
  HS_TRY(messages, read_messages(value));
  out.messages = std::move(*messages);
  HS_TRY(model, core::args::required_string(value, "model"));
  out.model = std::move(*model);
  HS_TRY(max_tokens, core::args::optional_u32(value, "maxTokens"));
  out.max_tokens = *max_tokens;
  HS_TRY(anthropic_token, core::args::optional_string(value, "anthropicToken"));
  out.anthropic_token = std::move(*anthropic_token);
  HS_TRY(provider, core::args::optional_string(value, "provider"));
  out.provider = std::move(*provider);
  HS_TRY(account_id, core::args::optional_string(value, "accountId"));
  out.account_id = std::move(*account_id);
  return out;
}

core::OrderedJson StreamResult::to_ordered_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson out = core::OrderedJson::object();
  out["request_id"] = text_or_null(request_id);
  out["rate_limit_remaining"] = text_or_null(rate_limit_remaining);
  out["rate_limit_total"] = text_or_null(rate_limit_total);
  return out;
}

void to_json(Json& out, const StreamResult& result) { out = Json(result.to_ordered_json()); }

std::string build_chat_body(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    Json message = Json::object();
    message["role"] = m.role;
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  Json body = Json::object();
  body["model"] = request.model;
  // A missing maxTokens sends kDefaultMaxTokens (4096); stream is always true, so the answer comes
  // back as server-sent events.
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  body["messages"] = std::move(messages);
  body["stream"] = true;
  return core::dump_compact(body);
}

core::HttpRequest build_chat_request(const ChatRequest& request, const Settings& settings) {
  const bool openai = is_openai(request);
  core::HttpRequest out;
  out.method = "POST";
  // The OpenAI path goes to the base URL plus /openai/v1/chat/completions, and every other
  // provider goes to /anthropic/v1/messages.
  out.url = settings.ai_proxy_base_url + (openai ? "/openai/v1/chat/completions" : "/anthropic/v1/messages");
  out.headers.emplace_back("Content-Type", "application/json");
  out.headers.emplace_back("X-Desktop-Version", std::string(kDesktopVersion));
  if (request.account_id) out.headers.emplace_back("X-Account-Id", *request.account_id);
  if (!openai) out.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  // With an anthropicToken the api key moves to x-api-key and the token becomes the bearer, with
  // anthropic-beta added only on the Anthropic path. Without a token, the api key itself is the
  // bearer.
  if (request.anthropic_token) {
    out.headers.emplace_back("x-api-key", request.api_key);
    out.headers.emplace_back("Authorization", "Bearer " + *request.anthropic_token);
    if (!openai) out.headers.emplace_back("anthropic-beta", std::string(kAnthropicBeta));
  } else {
    out.headers.emplace_back("Authorization", "Bearer " + request.api_key);
  }
  out.body = build_chat_body(request);
  out.idle_timeout = settings.stream_idle_timeout;
  return out;
}

std::optional<std::string> response_header(const core::HttpResponseHead& head, std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  // Any control byte other than tab, or any byte above 0x7E (UTF-8 included), rejects the whole
  // value: "abc\n" yields none, not "abc".
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

core::Task<std::expected<StreamResult, AppError>> send_message_stream(core::HttpClient& client, ChatRequest request,
                                                                      core::ChannelPtr on_event) {
  // The settings are read once here, and the whole call then uses this copy.
  Settings settings = current_settings();
  co_return co_await send_message_stream(client, std::move(request), std::move(on_event), std::move(settings));
}

core::Task<std::expected<StreamResult, AppError>> send_message_stream(core::HttpClient& client, ChatRequest request,
                                                                      core::ChannelPtr on_event, Settings settings) {
  // Shared by the stream callbacks (one at a time, on a worker) and this task;
  // the callbacks have all run when `stream` completes.
  struct CallState {
    core::ChannelPtr channel;
    bool have_head = false;
    int status = 0;
    StreamResult result;
    std::optional<SseReader> reader;
    std::vector<StreamEvent> events;
    std::string error_body;
    bool error_body_complete = true;
    bool overflow = false;
  } state;
  state.channel = on_event;

  core::StreamHandlers handlers;
  // Runs before any body arrives. A reader is created only for a status below 400, and that is how
  // on_chunk tells a success body from an error body. A warning header reaches the page as its own
  // event, ahead of any stream event.
  handlers.on_head = [&state](const core::HttpResponseHead& head) {
    state.have_head = true;
    state.status = head.status;
    state.result.request_id = response_header(head, "x-request-id");
    state.result.rate_limit_remaining = response_header(head, "x-ratelimit-remaining");
    state.result.rate_limit_total = response_header(head, "x-ratelimit-limit");
    if (auto warning = response_header(head, "x-heathstall-warning")) {
      send_event(state.channel, StreamEvent::warning(std::move(*warning)));
    }
    if (head.status < 400) state.reader.emplace(state.result.request_id);
    return true;
  };
  handlers.on_chunk = [&state](std::string_view chunk) {
    // Without a reader, chunks are buffered as the error body. A chunk that would pass the bound
    // marks the body incomplete, and returning false stops the stream.
    if (!state.reader) {
      if (state.error_body.size() + chunk.size() > kMaxErrorBodyBytes) {
        state.error_body_complete = false;
        return false;
      }
      state.error_body.append(chunk);
      return true;
    }
    // The events parsed from this chunk are sent in order even when feed fails, and the vector is
    // cleared for reuse. A failed feed means a block over the size bound; it is recorded as
    // overflow and stops the stream.
    auto fed = state.reader->feed(chunk, state.events);
    for (const auto& event : state.events) send_event(state.channel, event);
    state.events.clear();
    if (!fed) {
      state.overflow = true;
      return false;
    }
    return true;
  };

  core::HttpRequest http_request = build_chat_request(request, settings);
  auto outcome = co_await client.stream(std::move(http_request), std::move(handlers));

  // A stream that completed without any head still counts as reached. A failed one passes on the
  // client's message and its reached flag.
  if (!state.have_head) {
    if (outcome) co_return std::unexpected(network_error("response ended without a status line", true));
    co_return std::unexpected(network_error(outcome.error().message, outcome.error().reached));
  }

  if (state.status >= 400) {
    // The body is used only when the stream finished and nothing was dropped. For example, a 429
    // whose body was cut off gives code HTTP_429 with an empty message.
    std::string body = (outcome && state.error_body_complete) ? core::utf8_lossy(state.error_body) : std::string();
    std::string code;
    std::string message;
    if (auto parsed = read_api_error(body)) {
      code = std::move(parsed->first);
      message = std::move(parsed->second);
    } else {
      code = "HTTP_" + std::to_string(state.status);
      message = std::move(body);
    }
    // The error reaches the page twice: as a stream event and as the call's rejection.
    send_event(state.channel, StreamEvent::error(code, message, state.result.request_id));
    co_return std::unexpected(AppError::api(static_cast<std::uint16_t>(state.status), std::move(code),
                                            std::move(message), state.result.request_id));
  }

  // Overflow is checked before the outcome, so its own text wins over whatever the client reports
  // for the stop. Both cases count as reached, since a head had already arrived.
  if (state.overflow) {
    co_return std::unexpected(network_error(
        "Stream read error: event block larger than " + std::to_string(kMaxSseBlockBytes) + " bytes", true));
  }
  if (!outcome) co_return std::unexpected(network_error("Stream read error: " + outcome.error().message, true));
  co_return state.result;
}

}  // namespace heathstall::commands
