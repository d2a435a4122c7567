/*
 * Delivers outbox payloads over HTTP: AiProxyTransport posts to the AI proxy with idempotency
 * headers, and RestTableTransport posts a row to a table path. Both read the answer through
 * run_exchange, which streams it and keeps either the whole body or only a 409's. Failures become
 * DeliveryFailure values whose kind tells not sent, unreachable, reached and fault apart; answers
 * become a TransportResponse with status, Retry-After seconds and a conflict tag or refusal read
 * from the body. A 401 refuses the access token in the shared OutboxState, and
 * make_transport_registry builds one transport per channel over one HTTP client.
 */
#include "outbox/transport.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "commands/settings.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "outbox/writeback.hpp"

namespace heathstall::outbox {
namespace {

// Labels of the AI transport's two failure steps.
constexpr std::string_view kAiSendStep = "AI proxy request";
constexpr std::string_view kAiBodyStep = "AI proxy response body";

// Builds a POST with both timeouts and a copy of the payload as body; callers add the headers.
core::HttpRequest make_post(std::string url, const std::string& payload, std::chrono::milliseconds connect,
                            std::chrono::milliseconds total) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = payload;
  request.connect_timeout = connect;
  request.total_timeout = total;
  return request;
}

// A failure before anything went out: no session, or input the transport will not send.
DeliveryFailure not_sent(VdkOutboxError error) {
  return DeliveryFailure{std::move(error), DeliveryFailureKind::NotSent};
}

// Labels the error as "<step>: <message>" and takes its kind from failure_kind.
DeliveryFailure send_failure(std::string_view step, const core::HttpError& error) {
  return DeliveryFailure{VdkOutboxError::io(fmt::format("{}: {}", step, error.message)), failure_kind(error)};
}

// What one streamed exchange gave: the head (once it arrived) and the error, if any.
struct Exchange {
  // Set by on_head as soon as the head arrives, then replaced by the head the stream returns on
  // success.
  std::optional<core::HttpResponseHead> head;
  std::string body;
  bool body_cut_short = false;  // longer than kept (ConflictOnly)
  // Set when the stream fails, which can happen after the head came; the body may then be partial.
  std::optional<core::HttpError> error;
};

enum class KeepBody {
  Whole,         // every byte
  ConflictOnly,  // a 409's, up to kMaxConflictBodyBytes; nothing of any other status
};

// The handlers and this frame share one Exchange through a shared_ptr, so what the callbacks
// record is what the coroutine returns once the stream ends.
core::Task<Exchange> run_exchange(core::HttpClient& client, core::HttpRequest request, KeepBody keep) {
  auto exchange = std::make_shared<Exchange>();
  core::StreamHandlers handlers;
  handlers.on_head = [exchange](const core::HttpResponseHead& head) {
    exchange->head = head;
    return true;
  };
  handlers.on_chunk = [exchange, keep](std::string_view chunk) {
    // In ConflictOnly a chunk counts only once a 409 head is in; the first chunk that would pass
    // kMaxConflictBodyBytes sets body_cut_short, and it and every later chunk are dropped, leaving
    // the bytes kept before.
    if (keep == KeepBody::Whole) {
      exchange->body.append(chunk);
    } else if (exchange->head && exchange->head->status == 409 && !exchange->body_cut_short) {
      if (exchange->body.size() + chunk.size() > kMaxConflictBodyBytes) {
        exchange->body_cut_short = true;
      } else {
        exchange->body.append(chunk);
      }
    }
    return true;
  };
  auto result = co_await client.stream(std::move(request), std::move(handlers));
  if (result) {
    exchange->head = std::move(*result);
  } else {
    exchange->error = std::move(result).error();
  }
  co_return std::move(*exchange);
}

}  // namespace

// Trailing slashes of the base go, so "api//" with "/v1" gives "api/v1"; the path is appended as
// it stands.
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

// Takes only the delay-seconds form: printable ASCII or tab throughout, trimmed of spaces and
// tabs, one optional leading '+', then digits only; "  +120 " gives 120, while "1.5" or a date
// gives none.
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before out * 10 + digit would pass the largest uint64, so an overlong number gives
    // none instead of wrapping.
    if (out > (kMax - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

namespace {

// Folds only A-Z, so the comparison is plain ASCII and independent of locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> text_member(const core::Json& doc, std::string_view name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The constraint named in the engine's message: `... unique constraint "name"`.
std::optional<std::string> named_constraint(const std::optional<std::string>& message) {
  // The text between the first two double quotes; none without a closing quote or when the quotes
  // are empty.
  if (!message) return std::nullopt;
  const auto open = message->find('"');
  const auto close = open == std::string::npos ? open : message->find('"', open + 1);
  if (close == std::string::npos || close == open + 1) return std::nullopt;
  return message->substr(open + 1, close - open - 1);
}

}  // namespace

// Anything but an object with a text "code" yields a default TableConflict, and a code other than
// 23505 (PostgreSQL's unique violation) a refusal naming it. A 23505 is a duplicate only when the
// payload has an id, the constraint is "<table>_pkey", and the details are missing or name that
// very id.
TableConflict read_table_conflict(std::string_view body, std::string_view table, const std::optional<std::string>& id) {
  auto doc = core::parse(body);
  if (!doc || !doc->is_object()) return {};
  const auto code = text_member(*doc, "code");
  if (!code) return {};
  if (*code != "23505") return {false, fmt::format("data API error {}", *code)};
  const auto message = text_member(*doc, "message");
  const auto constraint = named_constraint(message);
  if (id && constraint && *constraint == fmt::format("{}_pkey", table)) {
    const auto details = text_member(*doc, "details");
    if (!details) return {true, std::nullopt};
    // "Key (id)=(<id>) already exists." (the engine writes a uuid in lower case)
    constexpr std::string_view kKey = "Key (id)=(";
    constexpr std::string_view kTail = ") already exists.";
    const std::string_view d = *details;
    // The details must be exactly prefix, id and tail: for id "AB", "Key (id)=(ab) already
    // exists." matches, while another id or extra text falls through to a refusal.
    if (d.size() == kKey.size() + id->size() + kTail.size() && d.starts_with(kKey) && d.ends_with(kTail) &&
        ascii_iequal(d.substr(kKey.size(), id->size()), *id)) {
      return {true, std::nullopt};
    }
  }
  // Every other unique violation is refused, naming the constraint when the message had one.
  return {false, constraint ? fmt::format("unique violation of \"{}\"", *constraint)
                            : std::string("unique violation of another key")};
}

// The payload's top-level "id" text, compared against the conflicting key.
std::optional<std::string> payload_id(std::string_view payload) {
  auto doc = core::parse(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  return text_member(*doc, "id");
}

// The last path segment: "/rest/v1/messages" gives "messages", the name the primary key constraint
// is built from.
std::string_view rest_table(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// TLS and invalid-request errors are faults whether or not the server was reached; any other error
// is sorted by whether it reached the server.
DeliveryFailureKind failure_kind(const core::HttpError& error) {
  if (error.kind == core::HttpErrorKind::Tls || error.kind == core::HttpErrorKind::InvalidRequest) {
    return DeliveryFailureKind::Fault;
  }
  return error.reached ? DeliveryFailureKind::Reached : DeliveryFailureKind::Unreachable;
}

// Reads the body lossily as UTF-8 and looks for the quoted tag word or the constant itself;
// duplicate is checked first, so a body naming both counts as a duplicate.
std::optional<std::string> conflict_tag(std::string_view body_bytes) {
  const std::string body = core::utf8_lossy(body_bytes);
  auto has = [&body](std::string_view needle) { return body.find(needle) != std::string::npos; };
  if (has("\"duplicate\"") || has(kConflictDuplicate)) return std::string(kConflictDuplicate);
  if (has("\"fingerprint_mismatch\"") || has(kConflictFingerprintMismatch)) {
    return std::string(kConflictFingerprintMismatch);
  }
  return std::nullopt;
}

core::Task<DeliveryResult> AiProxyTransport::deliver(const std::string& payload, const std::string& idempotency_key,
                                                     const std::optional<std::string>& fingerprint) {
  // The key is checked before the session, so a bad key fails as not sent even without one; only
  // visible ASCII, 33 to 126, passes, which excludes space.
  if (idempotency_key.size() > kMaxIdempotencyKeyBytes) {
    co_return std::unexpected(not_sent(VdkOutboxError::invalid_argument(
        fmt::format("Idempotency-Key exceeds 128 bytes: {}", idempotency_key.size()))));
  }
  for (unsigned char c : idempotency_key) {
    if (c < 33 || c > 126) {
      co_return std::unexpected(
          not_sent(VdkOutboxError::invalid_argument("Idempotency-Key contains non-ASCII-printable bytes")));
    }
  }
  // Without a data plane URL or a usable token nothing is sent.
  auto base = state_->data_plane_url();
  if (!base) co_return std::unexpected(not_sent(VdkOutboxError::no_session_context()));
  auto token = state_->usable_access_token();
  if (!token) co_return std::unexpected(not_sent(VdkOutboxError::no_session_context()));

  core::HttpRequest request = make_post(join_url(*base, kAiProxyPath), payload, limits_.connect, limits_.ai_request);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("X-Desktop-Version", std::string(commands::kDesktopVersion));
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.headers.emplace_back("Idempotency-Key", idempotency_key);
  // An empty fingerprint sends no fingerprint header.
  if (fingerprint && !fingerprint->empty()) request.headers.emplace_back("Idempotency-Key-Fingerprint", *fingerprint);

  Exchange exchange = co_await run_exchange(*client_, std::move(request), KeepBody::Whole);
  // No head means nothing usable came back; with no error recorded either, a NoAnswer error marked
  // as reached is recorded, which failure_kind sorts as Reached.
  if (!exchange.head) {
    if (!exchange.error) exchange.error = core::HttpError{core::HttpErrorKind::NoAnswer, "no answer", true};
    co_return std::unexpected(send_failure(kAiSendStep, *exchange.error));
  }
  // An error after the head means the body broke off; the server was reached, so the failure is
  // Reached under the body step's label.
  if (exchange.error) {
    co_return std::unexpected(DeliveryFailure{
        VdkOutboxError::io(fmt::format("{}: {}", kAiBodyStep, exchange.error->message)), DeliveryFailureKind::Reached});
  }
  TransportResponse response;
  response.status = static_cast<std::uint16_t>(exchange.head->status);
  // Refuses the very token that was sent, for the AI channel.
  if (response.status == 401) state_->refuse_access_token(std::move(*token), Channel::Ai);
  response.retry_after_secs = parse_retry_after(exchange.head->header("Retry-After"));
  if (response.status == 409) response.conflict = conflict_tag(exchange.body);
  // Only a 2xx answer hands its body on; others carry status, Retry-After and, for a 409, the
  // conflict tag.
  if (response.status >= 200 && response.status <= 299) response.body = std::move(exchange.body);
  co_return response;
}

// The idempotency key and fingerprint go unused: a repeated row shows as a 409 on the table's
// primary key, read into a duplicate conflict below.
core::Task<DeliveryResult> RestTableTransport::deliver(const std::string& payload,
                                                       const std::string& /*idempotency_key*/,
                                                       const std::optional<std::string>& /*fingerprint*/) {
  auto base = state_->supabase_url();
  if (!base) co_return std::unexpected(not_sent(VdkOutboxError::no_session_context()));
  auto token = state_->usable_access_token();
  if (!token) co_return std::unexpected(not_sent(VdkOutboxError::no_session_context()));

  core::HttpRequest request = make_post(join_url(*base, path_), payload, limits_.connect, limits_.table_request);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  // The token goes both as bearer and as the apikey header; "return=minimal" asks for no row in
  // the answer.
  request.headers.emplace_back("apikey", *token);
  request.headers.emplace_back("Prefer", "return=minimal");

  // The body is skipped as it arrives, but for a 409's: once the head is
  // in, any other status stands even if the rest of the answer breaks off.
  Exchange exchange = co_await run_exchange(*client_, std::move(request), KeepBody::ConflictOnly);
  if (!exchange.head) {
    if (!exchange.error) exchange.error = core::HttpError{core::HttpErrorKind::NoAnswer, "no answer", true};
    co_return std::unexpected(send_failure("supabase POST", *exchange.error));
  }
  TransportResponse response;
  response.status = static_cast<std::uint16_t>(exchange.head->status);
  response.retry_after_secs = parse_retry_after(exchange.head->header("Retry-After"));
  // Refuses the token for this transport's own channel.
  if (response.status == 401) state_->refuse_access_token(std::move(*token), channel_);
  if (response.status == 409) {
    // Whether the row is in already is in the body: one cut short says nothing.
    if (exchange.error) co_return std::unexpected(send_failure("supabase POST", *exchange.error));
    // A body cut short leaves a bare 409 with neither conflict nor refusal.
    if (!exchange.body_cut_short) {
      TableConflict read = read_table_conflict(exchange.body, rest_table(path_), payload_id(payload));
      // A duplicate means the row is in already; any other conflict carries its reason as the
      // refusal.
      if (read.duplicate) {
        response.conflict = std::string(kConflictDuplicate);
      } else {
        response.refusal = std::move(read.reason);
      }
    }
  }
  co_return response;
}

// Ai and Im have their own transports; Chat, and any other value, gets the chat one.
const std::shared_ptr<OutboxTransport>& TransportRegistry::transport_for(Channel channel) const {
  switch (channel) {
    case Channel::Ai: return ai;
    case Channel::Im: return im;
    case Channel::Chat: break;
  }
  return chat;
}

// Only the AI channel writes replies back; every other channel gets null.
std::shared_ptr<AiWriteback> TransportRegistry::writeback_for(Channel channel) const {
  return channel == Channel::Ai ? writeback : nullptr;
}

std::shared_ptr<TransportRegistry> make_transport_registry(HttpClientPtr client, std::shared_ptr<OutboxState> state,
                                                           DeliveryLimits limits) {
  // The three transports take copies of the client and the writeback takes it by move, which is
  // why it is built last.
  auto registry = std::make_shared<TransportRegistry>();
  registry->ai = std::make_shared<AiProxyTransport>(client, state, limits);
  registry->im = std::make_shared<DirectMessageTransport>(client, state, limits);
  registry->chat = std::make_shared<TeamMessageTransport>(client, state, limits);
  registry->writeback = std::make_shared<AiResponseWriteback>(std::move(client), limits);
  return registry;
}

}  // namespace heathstall::outbox
