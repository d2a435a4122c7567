/*
 * Carries out the outbox's commands: each checks its plain arguments, takes the session's person
 * from OutboxState, and runs one step on a pooled connection to read or on the writer to change
 * rows. Events are emitted and the conversation's drain is woken only after that step has
 * succeeded. The argument parsers turn the router's JSON into the Args structs. payload_bytes
 * fixes the bytes a row stores, and payload_fingerprint hashes exactly those bytes. The enqueue
 * builds its row outside the writer but counts and inserts inside one writer step.
 */
#include "outbox/commands.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json_args.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "outbox/drain.hpp"
#include "outbox/pool.hpp"
#include "outbox/store.hpp"
#include "outbox/telemetry.hpp"
#include "outbox/transport.hpp"
#include "outbox/ulid.hpp"
#include "outbox/writeback.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {

// Maps the text through channel_from_text; anything it rejects is InvalidArgument, quoting the
// input as given.
OutboxResult<Channel> parse_channel(std::string_view text) {
  if (auto channel = channel_from_text(text)) return *channel;
  return std::unexpected(
      VdkOutboxError::invalid_argument(fmt::format("channel must be 'ai', 'im' or 'chat', got '{}'", text)));
}

core::Task<OutboxResult<core::Json>> vdk_set_session_context(std::shared_ptr<OutboxState> state, std::string account_id,
                                                             std::string access_token, std::string data_plane_url,
                                                             std::string supabase_url) {
  // The four checks run in argument order, so the error names the first blank value; nothing is
  // stored unless all of them pass.
  if (core::is_blank(account_id))
    co_return std::unexpected(VdkOutboxError::invalid_argument("account_id must be non-empty"));
  if (core::is_blank(access_token))
    co_return std::unexpected(VdkOutboxError::invalid_argument("access_token must be non-empty"));
  if (core::is_blank(data_plane_url))
    co_return std::unexpected(VdkOutboxError::invalid_argument("data_plane_url must be non-empty"));
  if (core::is_blank(supabase_url))
    co_return std::unexpected(VdkOutboxError::invalid_argument("supabase_url must be non-empty"));

  // The session is stored before the retell and the wake below, which both act on the context just
  // set.
  state->set_session(std::move(account_id), std::move(access_token), std::move(data_plane_url),
                     std::move(supabase_url));
  // A token the service has refused already (a page loaded again pushes the
  // one it holds) is told again, so that the page renews it.
  state->retell_refused_access_token();
  // Rows that waited for a context (or for this account's) may go now, and
  // the connection monitor probes a data plane it has not probed yet.
  state->wake(OutboxWake::SessionContext);
  co_return core::Json(nullptr);
}

// No check and no wake: the context is cleared whatever it held, and the answer is null in every
// case.
core::Task<OutboxResult<core::Json>> vdk_clear_session_context(std::shared_ptr<OutboxState> state) {
  state->clear_session();
  co_return core::Json(nullptr);
}

// ---- Queue commands ----

namespace {

// Encodes each three bytes as four characters of the URL-safe alphabet and drops the '=' padding;
// e.g. SHA-256's 32 bytes are ten full groups (40 characters) plus a 2-byte tail (3 characters),
// 43 in all.
std::string base64url_no_pad(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the unpadded length, rounding a partial group up: (32 * 4 + 2) / 3 = 43.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  // Testing `i + 2 < size` rather than `i < size - 2` keeps the unsigned subtraction from wrapping
  // when size is 0 or 1.
  for (; i + 2 < size; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail holds 8 bits, spread over two characters (6 bits, then 2 bits followed by zero
  // fill).
  if (size - i == 1) {
    const unsigned v = unsigned{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Called before the pool is readied, so a blank id fails as InvalidArgument even when the outbox
// is disabled.
OutboxResult<void> check_id(const std::string& id) {
  if (core::is_blank(id)) return std::unexpected(VdkOutboxError::invalid_argument("id must be non-empty"));
  return {};
}

}  // namespace

// The channel text is kept as given and parsed only by the enqueue; the payload may be any JSON
// value, and its size is checked later.
std::expected<EnqueueArgs, std::string> parse_enqueue_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "EnqueueArgs"));
  EnqueueArgs args;
  HS_TRY(channel, core::args::required_string(**object, "channel"));
  HS_TRY(conversation_id, core::args::required_string(**object, "conversation_id"));
  HS_TRY(account_id, core::args::required_string(**object, "account_id"));
  HS_TRY(payload, core::args::required_value(**object, "payload"));
  args.channel = std::move(*channel);
  args.conversation_id = std::move(*conversation_id);
  args.account_id = std::move(*account_id);
  args.payload = std::move(*payload);
  // A missing or null metadata both leave the field empty; any other value, of any type, is kept.
  if (auto it = (*object)->find("metadata"); it != (*object)->end() && !it->is_null()) args.metadata = *it;
  return args;
}

// Missing fields stay unset so the command can apply its defaults; with_payload that is missing or
// null means false, and any non-boolean value fails the parse.
std::expected<ListArgs, std::string> parse_list_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "ListArgs"));
  HS_TRY(channel, core::args::optional_string(**object, "channel"));
  HS_TRY(limit, core::args::optional_u32(**object, "limit"));
  HS_TRY(states, core::args::optional_string_list(**object, "states"));
  ListArgs args{std::move(*channel), *limit, std::move(*states)};
  if (auto it = (*object)->find("with_payload"); it != (*object)->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(core::args::invalid_type(*it, "a boolean"));
    args.with_payload = it->get<bool>();
  }
  return args;
}

// Both filters are optional; the status command validates the channel, not this parser.
std::expected<StatusArgs, std::string> parse_status_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "StatusArgs"));
  HS_TRY(channel, core::args::optional_string(**object, "channel"));
  HS_TRY(conversation_id, core::args::optional_string(**object, "conversation_id"));
  return StatusArgs{std::move(*channel), std::move(*conversation_id)};
}

std::expected<CancelArgs, std::string> parse_cancel_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "CancelArgs"));
  HS_TRY(id, core::args::required_string(**object, "id"));
  return CancelArgs{std::move(*id)};
}

std::expected<RetryTerminalArgs, std::string> parse_retry_terminal_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "RetryTerminalArgs"));
  HS_TRY(id, core::args::required_string(**object, "id"));
  return RetryTerminalArgs{std::move(*id)};
}

// Every field is required here; the metadata may be any JSON value at this point, and
// vdk_outbox_keep_reply judges its shape.
std::expected<KeepReplyArgs, std::string> parse_keep_reply_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "KeepReplyArgs"));
  HS_TRY(conversation_id, core::args::required_string(**object, "conversation_id"));
  HS_TRY(account_id, core::args::required_string(**object, "account_id"));
  HS_TRY(reply_id, core::args::required_string(**object, "reply_id"));
  HS_TRY(reply_text, core::args::required_string(**object, "reply_text"));
  HS_TRY(metadata, core::args::required_value(**object, "metadata"));
  return KeepReplyArgs{std::move(*conversation_id), std::move(*account_id), std::move(*reply_id),
                       std::move(*reply_text), std::move(*metadata)};
}

core::OrderedJson KeepReplyResult::to_ordered_json() const { return core::OrderedJson{{"id", id}}; }

core::OrderedJson EnqueueResult::to_ordered_json() const {
  return core::OrderedJson{{"id", id}, {"backpressure_warn", backpressure_warn}};
}

core::OrderedJson PurgeResult::to_ordered_json() const { return core::OrderedJson{{"removed", removed}}; }

// Compact output (indent -1) without ASCII escaping; the strict handler makes a string with
// invalid UTF-8 throw, and that exception becomes InvalidArgument instead of leaving the command.
OutboxResult<std::string> payload_bytes(const core::Json& payload) {
  try {
    return payload.dump(-1, ' ', false, core::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(VdkOutboxError::invalid_argument(fmt::format("payload not serialisable: {}", e.what())));
  }
}

// Hashes exactly the bytes payload_bytes produced, so the fingerprint matches what the row stores;
// EVP_Digest reports the digest length, 32 for SHA-256.
std::string payload_fingerprint(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url_no_pad(digest, length);
}

// Unknown states are dropped silently rather than refused, and duplicates are kept.
std::vector<std::string> filter_known_states(const std::vector<std::string>& states) {
  std::vector<std::string> kept;
  for (const auto& s : states) {
    if (s == kStatePending || s == kStateInFlight || s == kStateFailedTerminal) kept.push_back(s);
  }
  return kept;
}

// Checks run in this order: the channel, the blank ids, the account against the session, a
// serialisable payload, then its size. Only after that does the writer step run, and it may still
// refuse the row for back-pressure.
core::Task<OutboxResult<EnqueueResult>> vdk_outbox_enqueue(std::shared_ptr<OutboxState> state,
                                                           std::shared_ptr<DrainRegistry> registry,
                                                           std::shared_ptr<TransportRegistry> transports,
                                                           EnqueueArgs args) {
  HS_CO_TRY(channel, parse_channel(args.channel));
  // Logs a hash of the conversation id, not the id itself.
  core::log::info(log_targets::kOutboxEnqueue, "enqueueing",
                  {{"channel", args.channel}, {"conversation_id_hash", hash_id(args.conversation_id)}});
  if (core::is_blank(args.conversation_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("conversation_id must be non-empty"));
  }
  if (core::is_blank(args.account_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("account_id must be non-empty"));
  }
  // The account is checked against the session before the payload is serialised.
  HS_CO_CHECK(state->check_account(args.account_id));
  HS_CO_TRY(bytes, payload_bytes(args.payload));
  // The limit applies to the serialised bytes: 262,144 bytes of compact JSON, quotes and escapes
  // included.
  if (bytes->size() > kMaxPayloadBytes) {
    co_return std::unexpected(VdkOutboxError(VdkOutboxError::PayloadTooLarge{bytes->size()}));
  }

  // The count and the insert are one step of the writer, in this order and in
  // one transaction: a caller waits for the writer once, not twice, and no
  // other row of the pair can come in between the count and the insert (the
  // insert is its one change and its last statement: no savepoint). The
  // count runs on the writer's connection, whose page cache holds the index
  // pages it reads (any other connection would read and decrypt them again
  // after every commit).
  struct Accepted {
    std::uint64_t n = 0;  // undelivered rows of the pair before this one
    bool warn = false;
    std::string id;
  };
  // The row belongs to the person whose token is in force now.
  NewRow row;
  row.channel = args.channel;
  row.conversation_id = args.conversation_id;
  row.account_id = args.account_id;
  // Set when the command runs, not when the writer step runs, so a session change while the step
  // waits does not alter the row's user.
  row.user_id = state->session_user();
  // The fingerprint is taken before the bytes are moved into the row.
  row.fingerprint = payload_fingerprint(*bytes);
  row.payload = std::move(*bytes);
  if (args.metadata) row.metadata = core::dump_compact(*args.metadata);
  // Rows of the ai channel expire after 86,400,000 ms (one day), all others after 604,800,000 ms
  // (seven days).
  const std::int64_t lifetime = *channel == Channel::Ai ? kAiExpiryMs : kDefaultExpiryMs;
  // The row and the lifetime are moved into the step, and state is captured so the warning is
  // decided against the count taken inside the same transaction.
  auto enqueue_step = [state, row = std::move(row), lifetime](Connection& conn) mutable -> OutboxResult<Accepted> {
    HS_TRY(counted, count_undelivered(conn, row.channel, Person{row.account_id, row.user_id}));
    const std::uint64_t n = *counted;
    // Once n has reached 5,000 undelivered rows the insert is refused; e.g. n = 4,999 still
    // inserts the 5,000th row.
    if (n >= kBackpressureLimit) {
      return std::unexpected(VdkOutboxError(VdkOutboxError::Backpressure{row.channel, row.account_id, n}));
    }
    // From n = 999, that is for the 1,000th row on, a warning is possible, but
    // should_warn_backpressure decides whether this call reports one.
    const bool warn =
        n >= kBackpressureWarnAt && state->should_warn_backpressure(row.channel, row.account_id, row.user_id);
    // The id and the timestamps are set inside the step, so they reflect when the writer runs;
    // expires_at is that time plus the channel's lifetime.
    row.id = new_ulid();
    row.now = platform::now_ms();
    row.expires_at = row.now + lifetime;
    HS_CHECK(insert_row(conn, row));
    return Accepted{n, warn, row.id};
  };
  // Any error from the count, the limit or the insert ends the command with that error, and
  // nothing is emitted.
  HS_CO_TRY(accepted, co_await with_writer_connection(*state, std::move(enqueue_step), StepChanges::One));
  const std::uint64_t n = accepted->n;
  const bool warn = accepted->warn;
  const std::string id = std::move(accepted->id);

  // Emitted only after the writer step has succeeded, so no event announces a row that was never
  // inserted.
  state->emit("outbox://enqueued", core::Json{{"id", id}, {"channel", args.channel}});
  if (warn) {
    // The event counts this row too (n + 1), saturating at the type's maximum instead of wrapping
    // to zero; e.g. n = 999 reports 1,000.
    const std::uint64_t pending = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
    state->emit("outbox://backpressure_warn",
                core::Json{{"channel", args.channel}, {"account_id", args.account_id}, {"pending", pending}});
  }
  // Without both registries the row is stored, but no drain is started or woken here.
  if (registry && transports) wake_drain(registry, state, *transports, *channel, args.conversation_id);
  co_return EnqueueResult{id, warn};
}

core::Task<OutboxResult<KeepReplyResult>> vdk_outbox_keep_reply(std::shared_ptr<OutboxState> state,
                                                                std::shared_ptr<DrainRegistry> registry,
                                                                std::shared_ptr<TransportRegistry> transports,
                                                                KeepReplyArgs args) {
  if (core::is_blank(args.conversation_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("conversation_id must be non-empty"));
  }
  if (core::is_blank(args.account_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("account_id must be non-empty"));
  }
  if (!is_plain_uuid(args.reply_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument(std::string(kReplyIdText)));
  }
  // Read as the write-back will read it; a question it could not write
  // would take the answer with it, so it is refused here.
  std::string metadata = args.metadata.is_object() ? core::dump_compact(args.metadata) : std::string();
  // Metadata that is not an object reaches the reader as the empty text, so the same reader judges
  // it instead of a separate check here.
  auto read = read_ai_metadata(metadata);
  if (!read || (read->question && !question_message(*read))) {
    co_return std::unexpected(VdkOutboxError::invalid_argument(std::string(kKeepReplyMetadataText)));
  }
  // The account and the person from one snapshot of the session.
  const OutboxState::SessionSnapshot session = state->session_snapshot();
  // The person stored with the entry is the one compared below; without a session context nothing
  // is kept.
  auto person = session.person();
  if (!person) co_return std::unexpected(VdkOutboxError::no_session_context());
  if (person->account_id != args.account_id) {
    co_return std::unexpected(VdkOutboxError(VdkOutboxError::AccountMismatch{args.account_id, person->account_id}));
  }
  // The reply text is measured as its JSON string, quotes and escapes included: "hi" counts 4
  // bytes, added to the metadata's compact bytes.
  HS_CO_TRY(text_bytes, payload_bytes(core::Json(args.reply_text)));
  const std::size_t size = text_bytes->size() + metadata.size();
  if (size > kMaxPayloadBytes) co_return std::unexpected(VdkOutboxError(VdkOutboxError::PayloadTooLarge{size}));

  NewReply kept;
  kept.row_id = new_ulid();
  kept.conversation_id = args.conversation_id;
  kept.person = std::move(*person);
  kept.metadata = std::move(metadata);
  kept.reply_id = std::move(args.reply_id);
  kept.reply_text = std::move(args.reply_text);
  kept.delivered_at = platform::now_ms();
  // The entry's expiry counts from the moment it is kept.
  kept.expires_at = kept.delivered_at + kKeptReplyLifeMs;
  // The id is copied before `kept` is moved into the step, after which `kept` can no longer be
  // read here.
  const std::string id = kept.row_id;
  auto step = [kept = std::move(kept)](Connection& conn) { return insert_reply(conn, kept); };
  // No back-pressure count applies to kept answers; the insert is the step's only work on the
  // writer.
  HS_CO_CHECK(co_await with_writer_connection(*state, std::move(step), StepChanges::One));
  core::log::plain(core::log::Level::Info, log_targets::kOutboxDrain,
                   fmt::format("[outbox] answer kept as {} until it is written back", id));
  // Always the ai channel's drain, since that drain performs the write-back.
  if (registry && transports) wake_drain(registry, state, *transports, Channel::Ai, args.conversation_id);
  co_return KeepReplyResult{id};
}

// The queue commands below see only the signed-in person's rows (the
// session account's rows of the token's user, or of no user): without a
// session context no row at all, and another person's row id answers as an
// unknown one. A disabled outbox is still reported as such.

core::Task<OutboxResult<ListResult>> vdk_outbox_list(std::shared_ptr<OutboxState> state, ListArgs args) {
  // An invalid channel text fails the listing before any other check.
  std::optional<Channel> channel;
  if (args.channel) {
    HS_CO_TRY(parsed, parse_channel(*args.channel));
    channel = *parsed;
  }
  // With payloads, the person's kept entries too (they are the "ai"
  // channel's, and have no state of their own).
  const bool with_kept = args.with_payload && (!channel || *channel == Channel::Ai);
  ListResult empty;
  // With payloads, even the empty answer carries an empty kept list, so the field is present in
  // every such answer.
  if (args.with_payload) empty.kept.emplace();
  // Unset states mean the three defaults; states that are given but all unknown leave no rows to
  // list.
  std::vector<std::string> states = filter_known_states(args.states ? *args.states : LIST_DEFAULT_STATES);
  std::uint32_t limit = args.limit.value_or(LIST_DEFAULT_LIMIT);
  // e.g. 0 becomes 1, 10,000 becomes 500, and an unset limit becomes 200; the same limit also
  // bounds the kept entries.
  limit = std::clamp<std::uint32_t>(limit, 1, LIST_MAX_LIMIT);
  // Nothing to read, so the answer is returned before the pool is readied.
  if (states.empty() && !with_kept) co_return empty;
  const ListContent content = args.with_payload ? ListContent::WithPayload : ListContent::Columns;
  HS_CO_CHECK(state->ready_pool());
  auto person = state->session_person();
  // Without a session the answer is empty rather than an error.
  if (!person) co_return empty;
  const std::int64_t now = platform::now_ms();
  // The step receives the channel as its original text, not as the parsed value.
  auto step = [person = std::move(*person), states = std::move(states), channel = std::move(args.channel), limit,
               content, with_kept, now](Connection& conn) -> OutboxResult<ListResult> {
    ListResult result;
    if (!states.empty()) {
      HS_TRY(rows, list_rows(conn, person, states, channel, limit, content));
      result = std::move(*rows);
    }
    // Set after list_rows so that, with payloads, the kept field exists even for im or chat
    // listings, where with_kept is false.
    if (content == ListContent::WithPayload) result.kept.emplace();
    if (with_kept) {
      HS_TRY(kept, list_kept_replies(conn, person, now, limit));
      result.kept = std::move(*kept);
    }
    return result;
  };
  co_return co_await with_pooled_connection(*state, std::move(step));
}

// The channel is only validated here; the step filters by the original text.
core::Task<OutboxResult<StatusCounts>> vdk_outbox_status(std::shared_ptr<OutboxState> state, StatusArgs args) {
  if (args.channel) {
    HS_CO_CHECK(parse_channel(*args.channel));
  }
  HS_CO_CHECK(state->ready_pool());
  auto person = state->session_person();
  // Without a session, every count is zero.
  if (!person) co_return StatusCounts{};
  auto step = [person = std::move(*person), channel = std::move(args.channel),
               conversation = std::move(args.conversation_id)](Connection& conn) {
    return count_rows_by_state(conn, person, channel, conversation);
  };
  co_return co_await with_pooled_connection(*state, std::move(step));
}

core::Task<OutboxResult<void>> vdk_outbox_cancel(std::shared_ptr<OutboxState> state, CancelArgs args) {
  HS_CO_CHECK(check_id(args.id));
  HS_CO_CHECK(state->ready_pool());
  auto person = state->session_person();
  // Without a session the answer is NotFound for the id, the same answer an unknown id gets.
  if (!person) co_return std::unexpected(VdkOutboxError::not_found(args.id));
  auto step = [person = std::move(*person), id = std::move(args.id)](Connection& conn) {
    return cancel_pending_row(conn, person, id);
  };
  co_return co_await with_writer_connection(*state, std::move(step));
}

core::Task<OutboxResult<void>> vdk_outbox_retry_terminal(std::shared_ptr<OutboxState> state,
                                                         std::shared_ptr<DrainRegistry> registry,
                                                         std::shared_ptr<TransportRegistry> transports,
                                                         RetryTerminalArgs args) {
  HS_CO_CHECK(check_id(args.id));
  // now is read before the pool check and handed into the step, so the row becomes due from the
  // command's time.
  const std::int64_t now = platform::now_ms();
  HS_CO_CHECK(state->ready_pool());
  auto person = state->session_person();
  if (!person) co_return std::unexpected(VdkOutboxError::not_found(args.id));
  auto step = [person = std::move(*person), id = std::move(args.id), now](Connection& conn) {
    return requeue_failed_row(conn, person, id, now);
  };
  // The result holds the row's channel and conversation only when a row was actually put back;
  // only then is a drain woken.
  HS_CO_TRY(retried, co_await with_writer_connection(*state, std::move(step)));
  // The row is due now: start or wake its conversation's drain, as an enqueue does.
  if (*retried && registry && transports) {
    wake_drain(registry, state, *transports, (*retried)->channel, (*retried)->conversation_id);
  }
  co_return OutboxResult<void>();
}

core::Task<OutboxResult<PurgeResult>> vdk_outbox_purge_expired(std::shared_ptr<OutboxState> state) {
  const std::int64_t now = platform::now_ms();
  HS_CO_CHECK(state->ready_pool());
  // Only the person's own rows (the reaper removes everyone's once expired).
  auto person = state->session_person();
  // Without a session nothing is removed and zero is answered.
  if (!person) co_return PurgeResult{};
  auto step = [person = std::move(*person), now](Connection& conn) { return delete_expired_rows(conn, person, now); };
  HS_CO_TRY(removed, co_await with_writer_connection(*state, std::move(step)));
  co_return PurgeResult{*removed};
}

}  // namespace heathstall::outbox
