#include "outbox/drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "outbox/pool.hpp"
#include "outbox/telemetry.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace heathstall::outbox {
namespace {

constexpr std::string_view kDrainTraceTarget = log_targets::kOutboxDrainTrace;
constexpr std::string_view kRetryableText = "retryable upstream failure";
constexpr std::string_view kFingerprintMismatchText = "fingerprint_mismatch: retried payload differs from original";
constexpr std::string_view kMaxAttemptsText = "max_attempts_exceeded";

// A one-statement change of the store through the pool's writer (the drain's
// task waits without holding a thread; one change, so no savepoint of its
// own); committed when it returns. The step owns what it uses.
template <class F>
core::Task<OutboxResult<void>> write_one(const OutboxState& state, F step) {
  co_return co_await with_writer_connection(state, std::move(step), StepChanges::One);
}

core::Json failed_event(const ClaimedRow& row, std::string_view reason, std::string_view last_error) {
  return core::Json{{"id", row.id}, {"channel", row.channel}, {"reason", reason}, {"last_error", last_error}};
}

// The row's id and channel; an "ai" row's also what became of its answer.
core::Json delivered_event(const ClaimedRow& row, bool duplicate, const NewReply* reply) {
  core::Json event{{"id", row.id}, {"channel", row.channel}};
  if (row.channel != channel_text(Channel::Ai)) return event;
  if (duplicate) {
    event["answer"] = kAnswerNotReceived;
  } else {
    event["answer"] = reply && reply->reply_text ? kAnswerKept : kAnswerNone;
  }
  return event;
}

core::Json retrying_event(const ClaimedRow& row, std::int64_t next_at_ms, std::string_view last_error) {
  return core::Json{{"id", row.id},
                    {"channel", row.channel},
                    {"attempt", next_attempt(row.attempts)},
                    {"next_at_ms", next_at_ms},
                    {"last_error", last_error}};
}

// `reason` is a literal; the caller keeps `row` and `text` alive until this ends.
core::Task<OutboxResult<void>> fail_terminal(const OutboxState& state, const ClaimedRow& row, std::string_view reason,
                                             const std::string& text) {
  HS_CO_CHECK(co_await mark_failed_terminal(state, row.id, text));
  state.emit("outbox://failed", failed_event(row, reason, text));
  co_return OutboxResult<void>();
}

core::Task<OutboxResult<void>> retry_later(const OutboxState& state, const ClaimedRow& row, std::uint64_t delay_ms,
                                           const std::string& text, std::int64_t now) {
  HS_CO_TRY(next_at, co_await schedule_retry(state, row.id, row.enqueued_at, delay_ms, text, now));
  state.emit("outbox://retrying", retrying_event(row, *next_at, text));
  co_return OutboxResult<void>();
}

}  // namespace

// The select and the update run as one step of the writer, in its
// transaction, so that no other write of the pool comes between them and the
// claim never waits on the engine's lock. The update is the step's one change
// and its last statement: no savepoint of its own.
// The session's person is read as the step runs: a context set after it
// wakes the drain, whose next claim reads it again.
core::Task<OutboxResult<Claim>> claim_next_row(const OutboxState& state, Channel channel,
                                               std::string_view conversation_id, std::int64_t now) {
  auto step = [&state, channel, conversation = std::string(conversation_id), now](Connection& conn) {
    return claim_due_row(conn, channel, conversation, now, state.session_person());
  };
  co_return co_await with_writer_connection(state, std::move(step), StepChanges::One);
}

core::Task<OutboxResult<void>> release_claimed_row(const OutboxState& state, std::string_view id) {
  auto step = [id = std::string(id)](Connection& conn) { return release_row(conn, id); };
  co_return co_await write_one(state, std::move(step));
}

core::Task<OutboxResult<std::int64_t>> schedule_retry(const OutboxState& state, std::string_view id,
                                                      std::int64_t enqueued_at, std::uint64_t delay_ms,
                                                      std::string_view last_error, std::int64_t now) {
  std::optional<std::uint64_t> random;
  if (delay_ms != 0) {  // no draw for a retry without delay
    std::uint64_t r = 0;
    if (platform::random_source().fill(std::as_writable_bytes(std::span(&r, 1)))) random = r;
  }
  const std::int64_t not_before = retry_not_before(enqueued_at, now, delay_ms, random);
  auto step = [id = std::string(id), not_before,
               stored = std::optional<std::string>(core::utf8_prefix(last_error, kLastErrorMaxChars))](
                  Connection& conn) { return requeue_for_retry(conn, id, not_before, stored); };
  HS_CO_CHECK(co_await write_one(state, std::move(step)));
  co_return not_before;
}

core::Task<OutboxResult<void>> mark_failed_terminal(const OutboxState& state, std::string_view id,
                                                    std::string_view last_error) {
  auto step = [id = std::string(id),
               stored = std::optional<std::string>(core::utf8_prefix(last_error, kLastErrorMaxChars))](
                  Connection& conn) { return mark_row_failed(conn, id, stored); };
  co_return co_await write_one(state, std::move(step));
}

core::Task<OutboxResult<void>> apply_delivery_outcome(const OutboxState& state, const ClaimedRow& row,
                                                      const DeliveryOutcome& outcome, std::int64_t now,
                                                      const NewReply* reply) {
  const bool duplicate = outcome.is<DeliveryOutcome::Duplicate>();
  if (outcome.is<DeliveryOutcome::Delivered>() || duplicate) {
    if (reply) {
      // The row goes and its reply is kept in one step: no moment without both.
      auto step = [id = row.id, kept = *reply](Connection& conn) -> OutboxResult<void> {
        HS_CHECK(delete_row(conn, id));
        return insert_reply(conn, kept);
      };
      HS_CO_CHECK(co_await with_writer_connection(state, std::move(step), StepChanges::Many));
    } else {
      auto step = [id = row.id](Connection& conn) { return delete_row(conn, id); };
      HS_CO_CHECK(co_await write_one(state, std::move(step)));
    }
    state.emit("outbox://delivered", delivered_event(row, duplicate, reply));
    co_return OutboxResult<void>();
  }
  if (outcome.is<DeliveryOutcome::FingerprintMismatch>()) {
    const std::string text(kFingerprintMismatchText);
    co_return co_await fail_terminal(state, row, "fingerprint_mismatch", text);
  }
  if (const auto* client = outcome.get_if<DeliveryOutcome::ClientError>()) {
    const std::string text = client->reason ? fmt::format("http_{}: {}", client->status, *client->reason)
                                            : fmt::format("http_{}", client->status);
    co_return co_await fail_terminal(state, row, "client_error", text);
  }
  if (outcome.is<DeliveryOutcome::MaxAttemptsExceeded>()) {
    const std::string text(kMaxAttemptsText);
    co_return co_await fail_terminal(state, row, "max_attempts_exceeded", text);
  }
  if (outcome.is<DeliveryOutcome::TokenRefused>()) co_return co_await release_claimed_row(state, row.id);
  const auto& retry = std::get<DeliveryOutcome::Retry>(outcome.value);
  const std::string text(kRetryableText);
  co_return co_await retry_later(state, row, retry.delay_ms, text, now);
}

core::Task<OutboxResult<void>> apply_transport_failure(const OutboxState& state, const ClaimedRow& row,
                                                       const VdkOutboxError& error, std::int64_t now,
                                                       std::uint32_t retry_scale_pct) {
  const std::string text = fmt::format("transport error: {}", error.display());
  const DeliveryOutcome outcome =
      scaled_outcome(classify_transport_failure(row.attempts, row.channel), retry_scale_pct);
  if (const auto* retry = outcome.get_if<DeliveryOutcome::Retry>()) {
    co_return co_await retry_later(state, row, retry->delay_ms, text, now);
  }
  co_return co_await fail_terminal(state, row, "transport_error", text);
}

// ---- registry ----

DrainRegistry::DrainRegistry(core::Runtime& runtime, DrainOptions options) : runtime_(&runtime), options_(options) {}

std::size_t DrainRegistry::running_drains() const {
  std::size_t count = 0;
  for (auto& shard : handles_) {
    std::lock_guard lock(shard.mu);
    count += shard.map.size();
  }
  return count;
}

std::shared_ptr<core::WakeSignal> drain_waker(DrainRegistry& registry, Channel channel,
                                              std::string_view conversation_id) {
  DrainKey key{channel, std::string(conversation_id)};
  auto& shard = registry.waker_shard(key);
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.map.try_emplace(std::move(key));
  if (inserted) it->second = core::WakeSignal::create();
  return it->second;
}

void deregister_drain(DrainRegistry& registry, Channel channel, std::string_view conversation_id) {
  DrainKey key{channel, std::string(conversation_id)};
  auto& shard = registry.handle_shard(key);
  std::lock_guard lock(shard.mu);
  shard.map.erase(key);
}

// Decides a drain's end under its handles shard: a wake-up stored by a kick
// that found the drain still registered keeps it going; otherwise the drain
// deregisters in the same step, and any later kick starts a new one.
bool end_drain_if_idle(DrainRegistry& registry, const DrainKey& key, const core::WakeSignal& signal) {
  auto& shard = registry.handle_shard(key);
  std::lock_guard lock(shard.mu);
  if (signal.has_stored_wakeup()) return false;
  shard.map.erase(key);
  return true;
}

void note_drain_yield(DrainRegistry& registry) { registry.yields_.fetch_add(1); }

void note_drain_wait(DrainRegistry& registry, bool unreachable) {
  (unreachable ? registry.unreachable_ : registry.failed_passes_).fetch_add(1);
}

void note_drain_sweep(DrainRegistry& registry) { registry.sweeps_.fetch_add(1); }

void kick_drain(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                const std::shared_ptr<OutboxTransport>& transport, Channel channel, std::string conversation_id,
                const std::shared_ptr<AiWriteback>& writeback) {
  DrainKey key{channel, std::move(conversation_id)};
  auto& shard = registry->handle_shard(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.map.find(key);
  if (it != shard.map.end() && !it->second.is_finished()) {
    drain_waker(*registry, channel, key.conversation_id)->notify();
    return;
  }
  auto signal = drain_waker(*registry, channel, key.conversation_id);
  auto handle = registry->runtime().spawn(
      outbox_drain_loop(key.conversation_id, channel, state, transport, std::move(signal), registry, writeback));
  registry->started_.fetch_add(1);
  shard.map.insert_or_assign(std::move(key), std::move(handle));
}

void wake_drain(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                const TransportRegistry& transports, Channel channel, const std::string& conversation_id) {
  // One notify per wake: kick_drain notifies a running drain, and a new one
  // starts with a pass of its own.
  kick_drain(registry, state, transports.transport_for(channel), channel, conversation_id,
             transports.writeback_for(channel));
}

// ---- the drain loop ----

namespace {

// What a claimed row still needs from the database: its outcome, or its
// return to pending. Kept by the drain until the database has taken it.
struct Owed {
  enum class Step { Outcome, TransportFailure, Release };
  std::shared_ptr<const ClaimedRow> row;
  Step step = Step::Release;
  std::optional<DeliveryOutcome> outcome;  // Step::Outcome
  std::optional<VdkOutboxError> failure;   // Step::TransportFailure
  std::optional<NewReply> reply;           // a delivered AI row's reply, kept in the step that deletes the row
};

struct DrainContext {
  std::string conversation_id;
  Channel channel = Channel::Ai;
  std::shared_ptr<OutboxState> state;
  std::shared_ptr<OutboxTransport> transport;
  std::shared_ptr<AiWriteback> writeback;
  std::shared_ptr<DrainRegistry> registry;
  std::shared_ptr<core::WakeSignal> signal;
  std::optional<std::string> conversation_hash;
  std::uint32_t retry_scale_pct = 100;
  // A claimed row whose outcome the database did not take: nothing else of
  // the key is claimed (or sent) before it is stored. A delivered row is
  // thus never sent again by this process, and the conversation's later
  // rows wait behind it.
  std::optional<Owed> owed;
  std::uint32_t failed_passes = 0;  // passes in a row that the database ended
  std::uint32_t unreachable = 0;    // deliveries in a row that did not reach the service
  // The write-back of the conversation's kept replies: not before this time
  // (its back-off; a wake-up ends it), and how many attempts in a row found
  // the service unready. (The token a 401 refused is the registry's.)
  std::optional<std::chrono::steady_clock::time_point> reply_retry_at;
  std::uint32_t reply_failures = 0;
};

// What is kept of an AI row to write back into its chat, without a reply:
// it belongs to the row's person, or, for a row from before people were
// recorded, to the user whose token sent it, and lives kKeptReplyLifeMs.
NewReply kept_of_row(const DrainContext& ctx, const ClaimedRow& row, const std::optional<std::string>& sender,
                     std::int64_t now) {
  NewReply kept;
  kept.row_id = row.id;
  kept.conversation_id = ctx.conversation_id;
  kept.person = Person{row.account_id, row.user_id ? row.user_id : sender};
  kept.metadata = *row.metadata;
  kept.reply_id = reply_message_id(row.id);
  kept.delivered_at = now;
  kept.expires_at = now + kKeptReplyLifeMs;
  return kept;
}

// The reply of a delivered AI row to keep: none when the metadata cannot be
// read (nothing to write it to) or the answer cannot be read (a warning).
std::optional<NewReply> reply_to_keep(const DrainContext& ctx, const ClaimedRow& row, const std::string& body,
                                      const std::optional<std::string>& sender, std::int64_t now) {
  auto metadata = read_ai_metadata(*row.metadata);
  if (!metadata) return std::nullopt;
  auto text = ai_reply_text(metadata->provider, body);
  if (!text) {
    core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                     fmt::format("[outbox] AI response parse failed for {}: {}", row.id, text.error().display()));
    return std::nullopt;
  }
  NewReply reply = kept_of_row(ctx, row, sender, now);
  reply.reply_text = std::move(*text);
  return reply;
}

// The question of an AI row the service had answered before (a duplicate:
// the first request reached it, its answer never came back), to write back
// alone: none when the metadata does not read or carries no question that
// can be written.
std::optional<NewReply> question_to_keep(const DrainContext& ctx, const ClaimedRow& row,
                                         const std::optional<std::string>& sender, std::int64_t now) {
  auto metadata = read_ai_metadata(*row.metadata);
  if (!metadata || !question_message(*metadata)) return std::nullopt;
  return kept_of_row(ctx, row, sender, now);
}

void warn_writeback(std::string_view row_id, const WritebackAnswer& answer) {
  core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                   fmt::format("[outbox] AI write-back failed for {}: {}", row_id,
                               answer.error ? answer.error->display() : std::string("refused")));
}

// How far one kept reply's write-back went.
enum class ReplyWritten {
  Done,          // stored (or refused for good and dropped): the next one may go
  Retry,         // the service not ready: again after the back-off
  WaitForToken,  // 401: again under another token
  DatabaseFailed,
};

// Writes one kept reply back from the stage it reached: the question (when
// there is one), the reply, the delete of the reply it replaces (when it
// names one); each stage is recorded once it is done, and the reply is
// removed after the last. An entry without a reply ends after its question:
// no reply is written and the reply it would replace stays. A refusal for
// good drops it with a warning. The entry's removal is told once
// (kReplyWrittenEvent): stored when what it carries (its reply, or its
// question alone) is in the chat, the refused delete of a replaced reply
// included.
core::Task<ReplyWritten> write_kept_reply(DrainContext& ctx, const KeptReply& kept, const WritebackSession& session) {
  // What the entry carries was stored before this attempt (its recorded stage).
  bool stored = kept.reply_text ? kept.stage == ReplyStage::Replaced : kept.stage != ReplyStage::Question;
  auto drop = [&ctx, &kept, &stored]() -> core::Task<ReplyWritten> {
    auto step = [id = kept.row_id](Connection& conn) { return delete_reply(conn, id); };
    if (!co_await write_one(*ctx.state, std::move(step))) co_return ReplyWritten::DatabaseFailed;
    // Once it is gone from the file: a delete that failed is tried again
    // from the recorded stage, and only that attempt tells.
    ctx.state->emit(kReplyWrittenEvent,
                    core::Json{{"id", kept.row_id},
                               {"conversation_id", ctx.conversation_id},
                               {"reply_id", kept.reply_text ? core::Json(kept.reply_id) : core::Json(nullptr)},
                               {"stored", stored}});
    co_return ReplyWritten::Done;
  };
  auto advance = [&ctx, &kept](ReplyStage next) -> core::Task<bool> {
    auto step = [id = kept.row_id, next](Connection& conn) { return set_reply_stage(conn, id, next); };
    co_return static_cast<bool>(co_await write_one(*ctx.state, std::move(step)));
  };
  // Read when the reply was kept; a reply whose metadata no longer reads has nowhere to go.
  auto metadata = read_ai_metadata(kept.metadata);
  if (!metadata) co_return co_await drop();

  ReplyStage stage = kept.stage;
  if (stage == ReplyStage::Question && !metadata->question) stage = ReplyStage::Reply;
  for (;;) {
    if (stage != ReplyStage::Question && !kept.reply_text) co_return co_await drop();
    if (stage == ReplyStage::Replaced && !metadata->replaces) co_return co_await drop();
    WritebackAnswer answer;
    if (stage == ReplyStage::Question) {
      if (auto body = question_message(*metadata)) {
        answer = co_await ctx.writeback->store_message(session, kQuestionStep, *body);
      } else {
        answer = {WritebackResult::Refused,
                  VdkOutboxError::invalid_argument(fmt::format("{}: the question cannot be read", kQuestionStep))};
      }
    } else if (stage == ReplyStage::Reply) {
      const std::string body = writeback_message(*metadata, kept.reply_id, *kept.reply_text);
      answer = co_await ctx.writeback->store_message(session, kReplyStep, body);
    } else {
      answer = co_await ctx.writeback->delete_message(session, *metadata->replaces);
    }
    switch (answer.result) {
      case WritebackResult::Stored: break;
      case WritebackResult::Retry: warn_writeback(kept.row_id, answer); co_return ReplyWritten::Retry;
      case WritebackResult::WaitForToken: warn_writeback(kept.row_id, answer); co_return ReplyWritten::WaitForToken;
      case WritebackResult::Refused:
        warn_writeback(kept.row_id, answer);
        // No reply without its question. A refused delete of the replaced
        // reply leaves the new one stored: nothing is lost there.
        if (stage != ReplyStage::Replaced) {
          core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                           fmt::format("[outbox] AI reply of {} dropped: refused by the service", kept.row_id));
        }
        co_return co_await drop();
    }
    // The reply is in, or the question of an entry that carries only that.
    if (stage == ReplyStage::Reply || !kept.reply_text) stored = true;
    if (stage == ReplyStage::Replaced) co_return co_await drop();
    const ReplyStage next = stage == ReplyStage::Question ? ReplyStage::Reply : ReplyStage::Replaced;
    // A step done is recorded, so that a later attempt (after a restart too)
    // starts with the next one; after the last, the reply goes.
    if (next == ReplyStage::Reply && !kept.reply_text) co_return co_await drop();
    if (next == ReplyStage::Replaced && !metadata->replaces) co_return co_await drop();
    if (!co_await advance(next)) co_return ReplyWritten::DatabaseFailed;
    stage = next;
  }
}

// Writes the conversation's kept replies of the signed-in person back,
// oldest first, each as far as it goes; the first that cannot go on now
// holds the later ones back (a later reply never overtakes an earlier one).
// Everything is read from one snapshot of the session, and the requests carry
// its token: a reply goes only under its own person's token. A reply of
// another person waits for theirs (it is not even read).
core::Task<void> write_kept_replies(DrainContext& ctx) {
  if (!ctx.writeback) co_return;
  if (ctx.reply_retry_at && std::chrono::steady_clock::now() < *ctx.reply_retry_at) co_return;
  ctx.reply_retry_at.reset();
  auto back_off = [&ctx] {
    ctx.reply_failures = std::min<std::uint32_t>(ctx.reply_failures + 1, 32);
    const auto& fixed = ctx.registry->options().fixed_backoff;
    const std::chrono::steady_clock::duration wait =
        fixed ? std::chrono::steady_clock::duration(*fixed)
              : std::chrono::milliseconds(scaled_delay(backoff_ms(ctx.reply_failures), ctx.retry_scale_pct));
    ctx.reply_retry_at = std::chrono::steady_clock::now() + wait;
  };
  for (;;) {
    const OutboxState::SessionSnapshot session = ctx.state->session_snapshot();
    auto person = session.person();
    // Without a whole context it waits for one (a context's wake-up).
    if (!person || !session.access_token || !session.supabase_url) co_return;
    // A 401 refused this token: the next one may do.
    if (ctx.state->is_refused_access_token(*session.access_token)) co_return;

    const std::int64_t now = platform::now_ms();
    auto step = [conversation = ctx.conversation_id, person = *person, now](Connection& conn) {
      return first_kept_reply(conn, conversation, person, now);
    };
    auto found = co_await with_pooled_connection(*ctx.state, std::move(step));
    if (!found) {
      core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                       fmt::format("[outbox] kept reply read failed: {}", found.error().display()));
      back_off();
      co_return;
    }
    if (!*found) {
      ctx.reply_failures = 0;
      co_return;
    }
    const WritebackSession credentials{*session.supabase_url, *session.access_token};
    switch (co_await write_kept_reply(ctx, **found, credentials)) {
      case ReplyWritten::Done: ctx.reply_failures = 0; continue;
      case ReplyWritten::WaitForToken: ctx.state->refuse_access_token(*session.access_token, Channel::Ai); co_return;
      case ReplyWritten::Retry:
      case ReplyWritten::DatabaseFailed: back_off(); co_return;
    }
  }
}

// Stores what `owed` needs (for a delivered AI row with a reply, the delete
// and the kept reply), then writes kept replies back. An error leaves the
// database as it was for the row.
core::Task<OutboxResult<void>> carry_out(DrainContext& ctx, const Owed& owed, std::int64_t now) {
  OutboxResult<void> stored;
  switch (owed.step) {
    case Owed::Step::Outcome:
      stored = co_await apply_delivery_outcome(*ctx.state, *owed.row, *owed.outcome, now,
                                               owed.reply ? &*owed.reply : nullptr);
      break;
    case Owed::Step::TransportFailure:
      stored = co_await apply_transport_failure(*ctx.state, *owed.row, *owed.failure, now, ctx.retry_scale_pct);
      break;
    case Owed::Step::Release: stored = co_await release_claimed_row(*ctx.state, owed.row->id); break;
  }
  if (!stored) co_return stored;
  // A reply just kept goes out at once (behind any earlier one of the conversation).
  if (owed.reply) co_await write_kept_replies(ctx);
  co_return OutboxResult<void>();
}

// What a pass did, and how it ended.
struct PassResult {
  std::size_t handled = 0;
  // From the last claim, the one that found nothing due: the next due time
  // of the session account's rows.
  std::optional<std::int64_t> next_due;
  // The oldest row did not reach the service: the pass stopped there.
  bool unreachable = false;
  // The database ended the pass (a failed claim, or an owed outcome).
  bool failed = false;
};

// Time left of a kept reply's back-off, when one is running.
std::optional<std::chrono::steady_clock::duration> reply_wait(const DrainContext& ctx) {
  if (!ctx.reply_retry_at) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  return *ctx.reply_retry_at > now ? *ctx.reply_retry_at - now : std::chrono::steady_clock::duration::zero();
}

core::Task<PassResult> run_pass(DrainContext& ctx) {
  PassResult result;
  if (ctx.owed) {
    if (!co_await carry_out(ctx, *ctx.owed, platform::now_ms())) {
      result.failed = true;
      co_return result;
    }
    ctx.owed.reset();
  }
  co_await write_kept_replies(ctx);
  for (;;) {
    const std::int64_t now = platform::now_ms();
    const std::uint64_t wakes_before_claim = ctx.state->wake_count();
    auto claimed = co_await claim_next_row(*ctx.state, ctx.channel, ctx.conversation_id, now);
    if (!claimed) {
      // Not "nothing due": the rows stay, and the drain tries again later.
      core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                       fmt::format("[outbox] claim failed: {}", claimed.error().display()));
      result.failed = true;
      break;
    }
    if (!claimed->row) {
      result.next_due = claimed->next_due;
      break;
    }
    Owed owed;
    owed.row = std::make_shared<const ClaimedRow>(std::move(*claimed->row));
    const ClaimedRow& row = *owed.row;

    if (!ctx.conversation_hash) ctx.conversation_hash = hash_id(ctx.conversation_id);
    core::log::info(kDrainTraceTarget, "draining row",
                    {{"channel", std::string(channel_text(ctx.channel))},
                     {"conversation_id_hash", *ctx.conversation_hash},
                     {"row_id", row.id},
                     {"attempts", std::to_string(row.attempts)}});

    // A row is only ever sent with the credentials of the person who
    // enqueued it: a switch since the claim puts it back for them.
    bool stop = false;
    const std::optional<Person> sender = ctx.state->session_person();
    if (!sender || !belongs_to(Person{row.account_id, row.user_id}, *sender)) {
      stop = true;
    } else {
      auto delivered = co_await ctx.transport->deliver(row.payload, row.id, row.idempotency_fingerprint);
      if (delivered) {
        ctx.unreachable = 0;
        DeliveryOutcome outcome =
            scaled_outcome(classify_response(delivered->status, delivered->conflict, attempt_count(row.attempts),
                                             row.channel, delivered->retry_after_secs),
                           ctx.retry_scale_pct);
        if (auto* client = std::get_if<DeliveryOutcome::ClientError>(&outcome.value)) {
          client->reason = delivered->refusal;
        }
        const bool duplicate = outcome.is<DeliveryOutcome::Duplicate>();
        const bool delivered_ok = outcome.is<DeliveryOutcome::Delivered>() || duplicate;
        owed.step = Owed::Step::Outcome;
        owed.outcome = outcome;
        if (delivered_ok && row.metadata && ctx.writeback) {
          if (delivered->body) {
            owed.reply = reply_to_keep(ctx, row, *delivered->body, sender->user_id, now);
          } else if (duplicate) {
            // Its answer went to a request that never got it back: the
            // question is kept (with the row's delete) and written alone.
            owed.reply = question_to_keep(ctx, row, sender->user_id, now);
          }
        }
        if (duplicate && ctx.channel == Channel::Ai) {
          core::log::plain(
              core::log::Level::Warn, kDrainLogTarget,
              fmt::format("[outbox] AI request {} was answered before; its reply was not received", row.id));
        }
        // The token was refused (the row goes back as it was): the page's
        // next token brings it, and the rest of the key, back.
        if (outcome.is<DeliveryOutcome::TokenRefused>()) stop = true;
      } else if (delivered.error().kind == DeliveryFailureKind::Unreachable) {
        // Nothing reached the service: no attempt is used, and no later row
        // of the conversation goes before this one.
        result.unreachable = true;
        stop = true;
      } else if (delivered.error().error.kind() == OutboxErrorKind::NoSessionContext) {
        // The context is being set or cleared, or its token was refused: the
        // next context's wake-up brings the row back.
        stop = true;
      } else {
        // The request may have reached the service, or a fault that trying
        // again soon does not mend (TLS, a request that cannot be formed):
        // an attempt, so that the copies a late answer leaves stay bounded
        // and a fault ends the row visibly.
        if (delivered.error().kind == DeliveryFailureKind::Reached) ctx.unreachable = 0;
        owed.step = Owed::Step::TransportFailure;
        owed.failure = std::move(delivered.error().error);
      }
    }

    if (!co_await carry_out(ctx, owed, now)) {
      // Kept, and stored before anything else of the key is claimed.
      ctx.owed = std::move(owed);
      result.failed = true;
      break;
    }
    if (stop) {
      // A wake-up (a new context, the connection back) that came while the
      // row was in flight may have swept past its conversation: the row was
      // not pending then. The drain then passes again at once.
      if (ctx.state->wake_count() != wakes_before_claim) ctx.signal->notify();
      break;
    }

    ++result.handled;
    if (result.handled % kDrainYieldEvery == 0) {
      note_drain_yield(*ctx.registry);
      auto executor = co_await core::asio::this_coro::executor;
      co_await core::asio::post(executor, core::asio::use_awaitable);
    }
  }
  co_return result;
}

std::chrono::milliseconds millis(std::uint64_t ms) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max())));
}

// Reads the signed-in person's conversations with pending rows or kept
// replies and starts or wakes each one's drain.
core::Task<void> sweep_pending(std::shared_ptr<DrainRegistry> registry, std::shared_ptr<OutboxState> state,
                               std::shared_ptr<TransportRegistry> transports) {
  auto person = state->session_person();
  if (!person) co_return;
  auto step = [person = std::move(*person)](Connection& conn) -> OutboxResult<std::vector<PendingPair>> {
    return select_pending_pairs_of_person(conn, person);
  };
  auto pairs = co_await with_pooled_connection(*state, std::move(step));
  if (!pairs) {
    core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                     fmt::format("[outbox] wake-up sweep failed: {}", pairs.error().display()));
    co_return;
  }
  for (const PendingPair& pair : *pairs) {
    auto channel = channel_from_text(pair.channel);
    if (!channel) continue;
    wake_drain(registry, state, *transports, *channel, pair.conversation_id);
  }
  note_drain_sweep(*registry);
}

}  // namespace

void install_drain_wakeups(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                           const std::shared_ptr<TransportRegistry>& transports) {
  state->add_wake_listener([weak_registry = std::weak_ptr<DrainRegistry>(registry),
                            weak_state = std::weak_ptr<OutboxState>(state),
                            weak_transports = std::weak_ptr<TransportRegistry>(transports)](OutboxWake) {
    auto registry = weak_registry.lock();
    auto state = weak_state.lock();
    auto transports = weak_transports.lock();
    if (!registry || !state || !transports || !state->ready_pool()) return;
    core::Runtime& runtime = registry->runtime();
    runtime.spawn(sweep_pending(std::move(registry), std::move(state), std::move(transports)));
  });
}

core::Task<void> outbox_drain_loop(std::string conversation_id, Channel channel, std::shared_ptr<OutboxState> state,
                                   std::shared_ptr<OutboxTransport> transport, std::shared_ptr<core::WakeSignal> signal,
                                   std::shared_ptr<DrainRegistry> registry, std::shared_ptr<AiWriteback> writeback) {
  DrainContext ctx;
  ctx.conversation_id = std::move(conversation_id);
  ctx.channel = channel;
  ctx.state = std::move(state);
  ctx.transport = std::move(transport);
  ctx.writeback = std::move(writeback);
  ctx.registry = registry;
  ctx.signal = signal;
  ctx.retry_scale_pct = registry->options().retry_scale_pct;
  const DrainKey key{ctx.channel, ctx.conversation_id};
  const auto idle_time = registry->options().idle_time;

  const auto& fixed_backoff = registry->options().fixed_backoff;
  auto backoff = [&](std::uint64_t schedule_ms) {
    return fixed_backoff ? *fixed_backoff : millis(scaled_delay(schedule_ms, ctx.retry_scale_pct));
  };
  // Waits for `limit`, or less when a kept reply's back-off ends sooner; a
  // wake-up (a context, the connection back, a new row) ends that back-off.
  auto wait = [&](std::chrono::steady_clock::duration limit) -> core::Task<bool> {
    if (auto reply = reply_wait(ctx); reply && *reply < limit) limit = *reply;
    const bool woken = co_await signal->wait_for(limit);
    if (woken) ctx.reply_retry_at.reset();
    co_return woken;
  };

  for (;;) {
    PassResult pass = co_await run_pass(ctx);

    // The database ended the pass: try again after a back-off (1 s, doubled
    // up to 60 s), or at a wake-up. Never at once.
    if (pass.failed) {
      note_drain_wait(*registry, false);
      ctx.failed_passes = std::min<std::uint32_t>(ctx.failed_passes + 1, 32);
      (void)co_await wait(backoff(backoff_ms(ctx.failed_passes)));
      continue;
    }
    ctx.failed_passes = 0;

    // The service was not reached: its own capped back-off, cut short by a
    // wake-up (the connection back, a new row of the key).
    if (pass.unreachable) {
      note_drain_wait(*registry, true);
      ctx.unreachable = std::min<std::uint32_t>(ctx.unreachable + 1, 32);
      (void)co_await wait(backoff(unreachable_wait_ms(ctx.unreachable)));
      continue;
    }

    // Rows waiting for their retry time keep the drain until that time has
    // come (or a wake-up), then it passes again.
    if (pass.next_due) {
      const std::int64_t wait_ms = *pass.next_due - platform::now_ms();
      if (wait_ms > 0) (void)co_await wait(std::chrono::milliseconds(wait_ms));
      continue;
    }

    // A kept reply waiting for its back-off keeps the drain too.
    if (auto reply = reply_wait(ctx)) {
      (void)co_await wait(*reply);
      continue;
    }

    // Nothing the session can send or write back is left; rows and replies
    // that wait for a session context are swept up when one is set. Idle for
    // the whole time: end, unless a kick came in time (its stored wake-up
    // keeps the drain, and the next pass takes its row).
    if (co_await signal->wait_for(idle_time)) continue;
    if (end_drain_if_idle(*registry, key, *signal)) co_return;
    (void)co_await signal->wait_for(std::chrono::steady_clock::duration::zero());
  }
}

}  // namespace heathstall::outbox
