// The outbox's commands as the router calls them: plain values in, a JSON
// answer or a VdkOutboxError out. Each command is one task on the runtime;
// its reads run on the blocking pool through `with_pooled_connection`, its
// changes and the enqueue's back-pressure count on the pool's writer through
// `with_writer_connection` (the task waits without holding a thread).
//
// Threading: each command is a task of the runtime, callable from any
// thread; the argument parsers and payload helpers are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/state.hpp"
#include "outbox/store.hpp"

namespace heathstall::outbox {

// Exactly "ai", "im" or "chat"; otherwise InvalidArgument
// "channel must be 'ai', 'im' or 'chat', got '{input}'".
OutboxResult<Channel> parse_channel(std::string_view text);

// Stores the session context after checking that no value is blank (Unicode
// White_Space trimmed for the check only; values are stored as given).
// Answers null. Errors: InvalidArgument.
core::Task<OutboxResult<core::Json>> vdk_set_session_context(std::shared_ptr<OutboxState> state, std::string account_id,
                                                             std::string access_token, std::string data_plane_url,
                                                             std::string supabase_url);

// Clears the session context. Always answers null.
core::Task<OutboxResult<core::Json>> vdk_clear_session_context(std::shared_ptr<OutboxState> state);

// ---- Queue commands ----

class DrainRegistry;
struct TransportRegistry;

inline constexpr std::size_t kMaxPayloadBytes = 262'144;
inline constexpr std::uint64_t kBackpressureLimit = 5'000;
inline constexpr std::uint64_t kBackpressureWarnAt = 999;
inline constexpr std::int64_t kAiExpiryMs = 86'400'000;
inline constexpr std::int64_t kDefaultExpiryMs = 604'800'000;
inline constexpr std::uint32_t LIST_DEFAULT_LIMIT = 200;
inline constexpr std::uint32_t LIST_MAX_LIMIT = 500;
inline const std::vector<std::string> LIST_DEFAULT_STATES = {"pending", "in_flight", "failed_terminal"};

struct EnqueueArgs {
  std::string channel;
  std::string conversation_id;
  std::string account_id;
  core::Json payload;
  std::optional<core::Json> metadata;
};

struct ListArgs {
  std::optional<std::string> channel;
  std::optional<std::uint32_t> limit;
  std::optional<std::vector<std::string>> states;
  // True: every listed row also carries its payload and metadata (the page
  // draws the queued messages again after a restart from them).
  bool with_payload = false;
};

struct StatusArgs {
  std::optional<std::string> channel;
  std::optional<std::string> conversation_id;
};

struct CancelArgs {
  std::string id;
};

struct RetryTerminalArgs {
  std::string id;
};

// An answer the page streamed in full and could not store: kept and
// written back by the conversation's "ai" drain.
struct KeepReplyArgs {
  std::string conversation_id;
  std::string account_id;
  std::string reply_id;    // the id the page gave the assistant's row (a plain uuid)
  std::string reply_text;  // may be empty
  core::Json metadata;     // OutboxAiMetadata, optionally with `question` and `replaces`
};

// Conversions of the "args" value; the reasons name "struct {Name}".
std::expected<EnqueueArgs, std::string> parse_enqueue_args(const core::Json& value);
std::expected<ListArgs, std::string> parse_list_args(const core::Json& value);
std::expected<StatusArgs, std::string> parse_status_args(const core::Json& value);
std::expected<CancelArgs, std::string> parse_cancel_args(const core::Json& value);
std::expected<RetryTerminalArgs, std::string> parse_retry_terminal_args(const core::Json& value);
std::expected<KeepReplyArgs, std::string> parse_keep_reply_args(const core::Json& value);

struct EnqueueResult {
  std::string id;
  bool backpressure_warn = false;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

struct KeepReplyResult {
  std::string id;                             // a new ULID naming the kept entry
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// The InvalidArgument texts of vdk_outbox_keep_reply's own checks.
inline constexpr std::string_view kReplyIdText = "reply_id must be a uuid";
inline constexpr std::string_view kKeepReplyMetadataText =
    "metadata must be an AI chat's metadata: chat_id, account_id, provider and model as texts, and a question "
    "with an id and content when it has one";

struct PurgeResult {
  std::uint64_t removed = 0;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// The stored payload bytes: compact JSON, object keys in byte order.
// Errors: InvalidArgument "payload not serialisable: {}".
OutboxResult<std::string> payload_bytes(const core::Json& payload);

// SHA-256 of the bytes, base64url without padding (43 characters).
std::string payload_fingerprint(std::string_view bytes);

// Keeps, in order, the elements that are exactly "pending", "in_flight" or "failed_terminal".
std::vector<std::string> filter_known_states(const std::vector<std::string>& states);

// Stores one pending row and starts or wakes its conversation's drain.
core::Task<OutboxResult<EnqueueResult>> vdk_outbox_enqueue(std::shared_ptr<OutboxState> state,
                                                           std::shared_ptr<DrainRegistry> registry,
                                                           std::shared_ptr<TransportRegistry> transports,
                                                           EnqueueArgs args);

// The signed-in person's rows (list_rows); with `with_payload`, also their
// kept entries of outbox_replies ("kept", oldest first, at most the limit;
// none for a listing of the "im" or "chat" channel; the states filter does
// not apply to them). Without a session context: no rows and no entries.
core::Task<OutboxResult<ListResult>> vdk_outbox_list(std::shared_ptr<OutboxState> state, ListArgs args);
core::Task<OutboxResult<StatusCounts>> vdk_outbox_status(std::shared_ptr<OutboxState> state, StatusArgs args);
// Removes a pending row. Answers null.
core::Task<OutboxResult<void>> vdk_outbox_cancel(std::shared_ptr<OutboxState> state, CancelArgs args);
// Puts a failed row back into the queue, due now, and starts or wakes the
// drain of its conversation. Answers null.
core::Task<OutboxResult<void>> vdk_outbox_retry_terminal(std::shared_ptr<OutboxState> state,
                                                         std::shared_ptr<DrainRegistry> registry,
                                                         std::shared_ptr<TransportRegistry> transports,
                                                         RetryTerminalArgs args);
// Keeps an answer the page streamed and could not store, as the signed-in
// person's (the account and the token's user), encrypted with the rest of
// the outbox for kKeptReplyLifeMs, and starts or wakes the "ai" drain of the
// conversation, which writes it back as it writes a delivered row's reply:
// the question first when the metadata carries one, then the reply under
// exactly `reply_id`, then the delete of the reply it `replaces`. Emits no
// event itself (the write-back's end is "outbox://reply_written" with the id
// answered here). Checks in this order: conversation_id and account_id not blank,
// reply_id a plain uuid, the metadata (kKeepReplyMetadataText), the account
// against the session context (NoSessionContext, AccountMismatch), the
// compact JSON of reply_text and of the metadata together at most
// kMaxPayloadBytes (PayloadTooLarge), the outbox open (Disabled).
core::Task<OutboxResult<KeepReplyResult>> vdk_outbox_keep_reply(std::shared_ptr<OutboxState> state,
                                                                std::shared_ptr<DrainRegistry> registry,
                                                                std::shared_ptr<TransportRegistry> transports,
                                                                KeepReplyArgs args);

// Deletes every row whose expiry has come, whatever its state.
core::Task<OutboxResult<PurgeResult>> vdk_outbox_purge_expired(std::shared_ptr<OutboxState> state);

}  // namespace heathstall::outbox
