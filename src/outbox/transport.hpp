// Delivery transports: one HTTP exchange per call, one implementation per
// channel, all over the one shared HTTP client of the delivery path.
//
// The access token is sent whatever its `exp` says: the service judges it by
// its own clock, which the local one may be hours from. A 401 answer marks
// the token refused in the state (OutboxState::refuse_access_token, which
// tells the page with "outbox://token_refused"), so no delivery sends it
// again; until the page sets another one, every delivery fails before
// sending with NoSessionContext.
//
// Threading: transports and the registry are immutable after construction and
// shared (std::shared_ptr) by the registry and every drain of their channel;
// `deliver` may run in several tasks at once. The session context is read at
// the start of each call (base URL first, then the access token), never held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

class AiWriteback;

inline constexpr std::string_view kAiProxyPath = "/anthropic/v1/messages";
inline constexpr std::string_view kDirectMessagesPath = "/rest/v1/desktop_direct_messages";
inline constexpr std::string_view kTeamMessagesPath = "/rest/v1/desktop_messages";
inline constexpr std::string_view kConflictDuplicate = "conflict=duplicate";
inline constexpr std::string_view kConflictFingerprintMismatch = "conflict=fingerprint_mismatch";
inline constexpr std::size_t kMaxIdempotencyKeyBytes = 128;
// The most of a 409 answer's body the table transports read (the data API's
// error JSON is far smaller); a longer body is not looked at.
inline constexpr std::size_t kMaxConflictBodyBytes = 16 * 1024;

// What a completed HTTP exchange gave, whatever its status.
struct TransportResponse {
  std::uint16_t status = 0;
  // Status 409 only: from the AI proxy's body, or "conflict=duplicate" for
  // the data API's unique violation of the row's own id on the table
  // transports.
  std::optional<std::string> conflict;
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<std::string> body;  // AI transport, 2xx only
  // Table transports, a 409 that is no duplicate: why the data API refused
  // the row, in words fit for the row's last error (the code and the
  // constraint it names, never the key's values).
  std::optional<std::string> refusal;
};

// How far a delivery without an answer to classify got.
enum class DeliveryFailureKind {
  // Refused before any request was made: the idempotency key, or no usable
  // session context (the base URL or the access token unset, or the token
  // refused by the service).
  NotSent,
  // Nothing reached the service: no connection (refused, no route, name not
  // resolved), the connect time limit ran out, or the TLS handshake was cut
  // off (the connection reset or closed under it). No attempt is used.
  Unreachable,
  // A fault that trying again soon does not mend: the TLS handshake refused
  // (the certificate not trusted, or refused by protocol: an alert), or the
  // request cannot be formed from the session's URL or token. An attempt, so
  // the row ends visibly.
  Fault,
  // The request may have reached the service: no answer in time after it
  // was sent, the connection cut after sending, or an answer that broke off.
  // An attempt: a service that stores a row and answers too late gets it
  // only as often as the channel allows attempts.
  Reached,
};

struct DeliveryFailure {
  VdkOutboxError error;
  DeliveryFailureKind kind = DeliveryFailureKind::NotSent;
};

using DeliveryResult = std::expected<TransportResponse, DeliveryFailure>;

// The time limits of every delivery request (and of the AI write-back's).
// Connect covers name lookup and the TCP and TLS handshakes; a whole request
// runs from its start to the answer's last byte. The AI proxy answers only
// once the whole (non-streamed) reply is written, which for a long answer of
// a slow model takes minutes; a table insert takes well under a second, so
// its limit only leaves room for a large payload on a slow link.
struct DeliveryLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds ai_request{600'000};
  std::chrono::milliseconds table_request{60'000};
};

class OutboxTransport {
 public:
  virtual ~OutboxTransport() = default;
  // One request with `payload` as body. Every HTTP status is a value; only an
  // exchange without a complete answer (or refused before sending) is a
  // failure, which tells how far it got. The arguments must stay alive until
  // the returned task completes.
  virtual core::Task<DeliveryResult> deliver(const std::string& payload, const std::string& idempotency_key,
                                             const std::optional<std::string>& fingerprint) = 0;
};

using HttpClientPtr = std::shared_ptr<core::HttpClient>;

// "ai": POST {data_plane_url}/anthropic/v1/messages with an idempotency key.
class AiProxyTransport final : public OutboxTransport {
 public:
  AiProxyTransport(HttpClientPtr client, std::shared_ptr<OutboxState> state, DeliveryLimits limits = {})
      : client_(std::move(client)), state_(std::move(state)), limits_(limits) {}
  core::Task<DeliveryResult> deliver(const std::string& payload, const std::string& idempotency_key,
                                     const std::optional<std::string>& fingerprint) override;

 private:
  HttpClientPtr client_;
  std::shared_ptr<OutboxState> state_;
  DeliveryLimits limits_;
};

// "im" and "chat": POST {supabase_url}{path} as a new REST-table row. The
// answer body is read only for a 409 (at most kMaxConflictBodyBytes): the
// data API's unique violation ("code" "23505") of the row's own id (the page
// puts it in the payload) means the row is stored already, a duplicate; a
// violation of any other key is a refusal with its reason.
class RestTableTransport : public OutboxTransport {
 public:
  RestTableTransport(HttpClientPtr client, std::shared_ptr<OutboxState> state, Channel channel, std::string_view path,
                     DeliveryLimits limits = {})
      : client_(std::move(client)), state_(std::move(state)), channel_(channel), path_(path), limits_(limits) {}
  core::Task<DeliveryResult> deliver(const std::string& payload, const std::string& idempotency_key,
                                     const std::optional<std::string>& fingerprint) override;

 private:
  HttpClientPtr client_;
  std::shared_ptr<OutboxState> state_;
  Channel channel_;
  std::string_view path_;
  DeliveryLimits limits_;
};

class DirectMessageTransport final : public RestTableTransport {
 public:
  DirectMessageTransport(HttpClientPtr client, std::shared_ptr<OutboxState> state, DeliveryLimits limits = {})
      : RestTableTransport(std::move(client), std::move(state), Channel::Im, kDirectMessagesPath, limits) {}
};

class TeamMessageTransport final : public RestTableTransport {
 public:
  TeamMessageTransport(HttpClientPtr client, std::shared_ptr<OutboxState> state, DeliveryLimits limits = {})
      : RestTableTransport(std::move(client), std::move(state), Channel::Chat, kTeamMessagesPath, limits) {}
};

// The three transports and the AI write-back (managed state "transportReg").
struct TransportRegistry {
  std::shared_ptr<OutboxTransport> ai;
  std::shared_ptr<OutboxTransport> im;
  std::shared_ptr<OutboxTransport> chat;
  std::shared_ptr<AiWriteback> writeback;

  const std::shared_ptr<OutboxTransport>& transport_for(Channel channel) const;
  // The write-back for "ai", none for the other channels.
  std::shared_ptr<AiWriteback> writeback_for(Channel channel) const;
};

// The three transports and the write-back around one shared client, each
// request with `limits`.
std::shared_ptr<TransportRegistry> make_transport_registry(HttpClientPtr client, std::shared_ptr<OutboxState> state,
                                                           DeliveryLimits limits = {});

// The base URL without its trailing slashes, followed by `path`.
std::string join_url(std::string_view base, std::string_view path);

// The value of a Retry-After header in whole seconds, when it is an optional
// "+" and decimal digits fitting 64 bits (surrounding white space allowed).
std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& value);

// The conflict tag of a 409 body: "conflict=duplicate", "conflict=fingerprint_mismatch" or none.
std::optional<std::string> conflict_tag(std::string_view body);

// What a 409 of the data API says of a row posted to `table` with the id
// `id` (the payload's "id"; none when it has none). A duplicate only when
// the body is the error JSON of a unique violation ("code" "23505") of that
// id, as PostgREST passes the engine's error on: its "message" names the
// table's primary key (`... unique constraint "<table>_pkey"`) and its
// "details" are null (the engine shows no key values of a table with row
// rules, as the service's are) or name the key (id) with that value
// ("Key (id)=(<id>) already exists.").
// Anything else is a refusal, with its reason when the body tells one: the
// unique violation of another key (a message's number in its conversation,
// say) names its constraint, another error its code; no key value is taken.
struct TableConflict {
  bool duplicate = false;
  std::optional<std::string> reason;
};
TableConflict read_table_conflict(std::string_view body, std::string_view table, const std::optional<std::string>& id);

// The "id" text of a JSON object payload; none for anything else.
std::optional<std::string> payload_id(std::string_view payload);

// The table a REST path names: "desktop_messages" of "/rest/v1/desktop_messages".
std::string_view rest_table(std::string_view path);

// How far a request that got no complete answer went: Fault for a TLS
// refusal and a request that cannot be formed, Reached when it may have
// reached the service, Unreachable otherwise (a handshake cut off included).
DeliveryFailureKind failure_kind(const core::HttpError& error);

}  // namespace heathstall::outbox
