#include "outbox/drain.hpp"

#include <fmt/format.h>

#include <algorithm>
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
// A due row that the last pass could not take is looked at again after this.
constexpr auto kStalledRetryWait = std::chrono::milliseconds(50);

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
core::Task<OutboxResult<Claim>> claim_next_row(const OutboxState& state, Channel channel,
                                               std::string_view conversation_id, std::int64_t now) {
  auto step = [channel, conversation = std::string(conversation_id), now](Connection& conn) {
    return claim_due_row(conn, channel, conversation, now);
  };
  co_return co_await with_writer_connection(state, std::move(step), StepChanges::One);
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
                                                      const DeliveryOutcome& outcome, std::int64_t now) {
  if (outcome.is<DeliveryOutcome::Delivered>() || outcome.is<DeliveryOutcome::Duplicate>()) {
    auto step = [id = row.id](Connection& conn) { return delete_row(conn, id); };
    HS_CO_CHECK(co_await write_one(state, std::move(step)));
    state.emit("outbox://delivered", core::Json{{"id", row.id}, {"channel", row.channel}});
    co_return OutboxResult<void>();
  }
  if (outcome.is<DeliveryOutcome::FingerprintMismatch>()) {
    const std::string text(kFingerprintMismatchText);
    co_return co_await fail_terminal(state, row, "fingerprint_mismatch", text);
  }
  if (const auto* client = outcome.get_if<DeliveryOutcome::ClientError>()) {
    const std::string text = fmt::format("http_{}", client->status);
    co_return co_await fail_terminal(state, row, "client_error", text);
  }
  if (outcome.is<DeliveryOutcome::MaxAttemptsExceeded>()) {
    const std::string text(kMaxAttemptsText);
    co_return co_await fail_terminal(state, row, "max_attempts_exceeded", text);
  }
  const auto& retry = std::get<DeliveryOutcome::Retry>(outcome.value);
  const std::string text(kRetryableText);
  co_return co_await retry_later(state, row, retry.delay_ms, text, now);
}

core::Task<OutboxResult<void>> apply_transport_failure(const OutboxState& state, const ClaimedRow& row,
                                                       const VdkOutboxError& error, std::int64_t now) {
  const std::string text = fmt::format("transport error: {}", error.display());
  const DeliveryOutcome outcome = classify_transport_failure(row.attempts, row.channel);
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

struct DrainContext {
  std::string conversation_id;
  Channel channel;
  std::shared_ptr<OutboxState> state;
  std::shared_ptr<OutboxTransport> transport;
  std::shared_ptr<AiWriteback> writeback;
  std::shared_ptr<DrainRegistry> registry;
  std::optional<std::string> conversation_hash;
};

core::Task<void> write_back_reply(const DrainContext& ctx, const ClaimedRow& row, const std::string& body) {
  auto metadata = read_ai_metadata(*row.metadata);
  if (!metadata) co_return;
  auto text = ai_reply_text(metadata->provider, body);
  if (!text) {
    core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                     fmt::format("[outbox] AI response parse failed for {}: {}", row.id, text.error().display()));
    co_return;
  }
  auto written = co_await ctx.writeback->write_back(*metadata, *text);
  if (!written) {
    core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                     fmt::format("[outbox] AI write-back failed for {}: {}", row.id, written.error().display()));
  }
}

// What a pass did, and what its last claim, the one that found nothing due,
// answered: the key's next due time (none when it has no pending row).
// A pass that a failing claim or outcome ended has no such answer.
struct PassResult {
  std::size_t handled = 0;
  std::optional<std::int64_t> next_due;
  bool failed = false;
};

// After a failed pass only: the key's next due time, read on a pooled
// connection (none when that read fails too).
core::Task<std::optional<std::int64_t>> next_due_after_failure(const DrainContext& ctx) {
  auto step = [channel = ctx.channel, conversation = ctx.conversation_id](Connection& conn) {
    return earliest_not_before(conn, channel, conversation);
  };
  auto earliest = co_await with_pooled_connection(*ctx.state, std::move(step));
  co_return earliest ? *earliest : std::nullopt;
}

core::Task<PassResult> run_pass(DrainContext& ctx) {
  PassResult result;
  for (;;) {
    const std::int64_t now = platform::now_ms();
    auto claimed = co_await claim_next_row(*ctx.state, ctx.channel, ctx.conversation_id, now);
    if (!claimed) {
      // Not "nothing due": the rows stay, and the next wake-up tries again.
      core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                       fmt::format("[outbox] claim failed: {}", claimed.error().display()));
      result.failed = true;
      break;
    }
    if (!claimed->row) {
      result.next_due = claimed->next_due;
      break;
    }
    auto row = std::make_shared<const ClaimedRow>(std::move(*claimed->row));

    if (!ctx.conversation_hash) ctx.conversation_hash = hash_id(ctx.conversation_id);
    core::log::info(kDrainTraceTarget, "draining row",
                    {{"channel", std::string(channel_text(ctx.channel))},
                     {"conversation_id_hash", *ctx.conversation_hash},
                     {"row_id", row->id},
                     {"attempts", std::to_string(row->attempts)}});

    std::optional<TransportResponse> response;
    std::optional<VdkOutboxError> failure;
    // A row is only ever sent with the credentials of the account that enqueued it.
    if (auto account = ctx.state->check_account(row->account_id); !account) {
      failure = std::move(account).error();
    } else {
      auto delivered = co_await ctx.transport->deliver(row->payload, row->id, row->idempotency_fingerprint);
      if (delivered) {
        response = std::move(*delivered);
      } else {
        failure = std::move(delivered).error();
      }
    }

    OutboxResult<void> applied;
    bool delivered_ok = false;
    if (failure) {
      applied = co_await apply_transport_failure(*ctx.state, *row, *failure, now);
    } else {
      DeliveryOutcome outcome = classify_response(response->status, response->conflict, attempt_count(row->attempts),
                                                  row->channel, response->retry_after_secs);
      delivered_ok = outcome.is<DeliveryOutcome::Delivered>() || outcome.is<DeliveryOutcome::Duplicate>();
      applied = co_await apply_delivery_outcome(*ctx.state, *row, outcome, now);
    }
    if (!applied) {  // the row stays in flight until recovery returns it
      result.failed = true;
      break;
    }

    if (delivered_ok && response->body && row->metadata && ctx.writeback) {
      co_await write_back_reply(ctx, *row, *response->body);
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

}  // namespace

core::Task<void> outbox_drain_loop(std::string conversation_id, Channel channel, std::shared_ptr<OutboxState> state,
                                   std::shared_ptr<OutboxTransport> transport, std::shared_ptr<core::WakeSignal> signal,
                                   std::shared_ptr<DrainRegistry> registry, std::shared_ptr<AiWriteback> writeback) {
  DrainContext ctx{std::move(conversation_id), channel,  std::move(state), std::move(transport),
                   std::move(writeback),       registry, std::nullopt};
  const DrainKey key{ctx.channel, ctx.conversation_id};
  const auto idle_time = registry->options().idle_time;

  for (;;) {
    PassResult pass = co_await run_pass(ctx);
    if (pass.failed) pass.next_due = co_await next_due_after_failure(ctx);

    // Wait for a wake-up; a drain whose key still has rows waiting for their
    // retry time stays until that time has come, then passes again.
    std::chrono::steady_clock::duration limit{};
    if (pass.next_due) {
      const std::int64_t wait_ms = *pass.next_due - platform::now_ms();
      if (wait_ms <= 0 && pass.handled > 0) continue;  // due already: claim it now
      limit = std::max<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0)),
          wait_ms <= 0 ? kStalledRetryWait : std::chrono::steady_clock::duration::zero());
      (void)co_await signal->wait_for(limit);
      continue;
    }
    if (co_await signal->wait_for(idle_time)) continue;
    // Idle for the whole time: end, unless a kick came in time (its stored
    // wake-up keeps the drain, and the next pass takes its row).
    if (end_drain_if_idle(*registry, key, *signal)) co_return;
    (void)co_await signal->wait_for(std::chrono::steady_clock::duration::zero());
  }
}

}  // namespace heathstall::outbox
