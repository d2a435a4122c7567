#include "outbox/drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "outbox/pool.hpp"
#include "outbox/telemetry.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace heathstall::outbox {
namespace {

constexpr std::string_view kDrainTraceTarget = "outbox.drain";
constexpr std::string_view kRetryableText = "retryable upstream failure";
constexpr std::string_view kFingerprintMismatchText = "fingerprint_mismatch: retried payload differs from original";
constexpr std::string_view kMaxAttemptsText = "max_attempts_exceeded";
// A due row that the last pass could not take is looked at again after this.
constexpr auto kStalledRetryWait = std::chrono::milliseconds(50);

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint32_t next_attempt(std::int64_t attempts) {
  const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<std::uint32_t>::max()));
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

std::uint64_t backoff_ms(std::uint32_t n) {
  if (n >= 7) return kBackoffCapMs;  // 500 * 2^7 is beyond the cap already
  return std::min<std::uint64_t>(kBackoffBaseMs << n, kBackoffCapMs);
}

// One statement by row id, through the pool's writer (the drain's task waits
// without holding a thread; one change, so no savepoint of its own);
// committed when it returns. `sql` is a literal.
core::Task<OutboxResult<void>> run_by_id(const OutboxState& state, std::string_view sql, std::string id,
                                         std::optional<std::int64_t> int2, std::optional<std::string> text) {
  auto step = [sql, id = std::move(id), int2, text = std::move(text)](Connection& conn) -> OutboxResult<void> {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
    auto fail = [](const SqlError& e) { return std::unexpected(from_sql_error(e)); };
    if (auto b = stmt->bind_text(1, id); !b) return fail(b.error());
    int next = 2;
    if (int2) {
      if (auto b = stmt->bind_int64(next++, *int2); !b) return fail(b.error());
    }
    if (text) {
      if (auto b = stmt->bind_text(next++, *text); !b) return fail(b.error());
    }
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
  };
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
  auto marked = co_await mark_failed_terminal(state, row.id, text);
  if (!marked) co_return marked;
  state.emit("outbox://failed", failed_event(row, reason, text));
  co_return OutboxResult<void>();
}

core::Task<OutboxResult<void>> retry_later(const OutboxState& state, const ClaimedRow& row, std::uint64_t delay_ms,
                                           const std::string& text, std::int64_t now) {
  auto next_at = co_await schedule_retry(state, row.id, row.enqueued_at, delay_ms, text, now);
  if (!next_at) co_return std::unexpected(std::move(next_at).error());
  state.emit("outbox://retrying", retrying_event(row, *next_at, text));
  co_return OutboxResult<void>();
}

}  // namespace

std::size_t DrainKeyHash::operator()(const DrainKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.conversation_id);
  return h ^ (static_cast<std::size_t>(key.channel) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::uint32_t attempt_limit(std::string_view channel_text) {
  if (channel_text == "ai") return 8;
  if (channel_text == "im") return 12;
  return 0;
}

namespace {

// Runs inside the writer's transaction, which holds the write lock from its
// start: no other write comes between the select and the update, and readers
// see both or neither.
OutboxResult<std::optional<ClaimedRow>> claim_in(Connection& conn, Channel channel, std::string_view conversation_id,
                                                 std::int64_t now) {
  std::optional<ClaimedRow> row;
  {
    auto stmt = conn.prepare_cached(
        "SELECT id, channel, account_id, payload, enqueued_at, attempts, idempotency_fingerprint, metadata FROM outbox "
        "WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending' AND not_before <= ?3 "
        "ORDER BY enqueued_at, id LIMIT 1");
    if (stmt && stmt->bind_text(1, channel_text(channel)) && stmt->bind_text(2, conversation_id) &&
        stmt->bind_int64(3, now)) {
      auto has_row = stmt->step();
      if (has_row && *has_row) {
        ClaimedRow claimed;
        claimed.id = stmt->column_text(0);
        claimed.channel = stmt->column_text(1);
        claimed.account_id = stmt->column_text(2);
        claimed.payload = stmt->column_blob(3);
        claimed.enqueued_at = stmt->column_int64(4);
        claimed.attempts = stmt->column_int64(5);
        claimed.idempotency_fingerprint = stmt->column_optional_text(6);
        claimed.metadata = stmt->column_optional_text(7);
        row = std::move(claimed);
      }
    }
  }
  if (row) {
    auto update = conn.prepare_cached("UPDATE outbox SET state = 'in_flight' WHERE id = ?1");
    if (!update) return std::unexpected(from_sql_error(update.error()));
    if (auto b = update->bind_text(1, row->id); !b) return std::unexpected(from_sql_error(b.error()));
    if (auto r = update->run(); !r) return std::unexpected(from_sql_error(r.error()));
  }
  return row;
}

}  // namespace

// The select and the update run as one step of the writer, in its
// transaction, so that no other write of the pool comes between them and the
// claim never waits on the engine's lock. The update is the step's one change
// and its last statement: no savepoint of its own.
core::Task<OutboxResult<std::optional<ClaimedRow>>> claim_next_row(const OutboxState& state, Channel channel,
                                                                   std::string_view conversation_id,
                                                                   std::int64_t now) {
  auto step = [channel, conversation = std::string(conversation_id), now](Connection& conn) {
    return claim_in(conn, channel, conversation, now);
  };
  co_return co_await with_writer_connection(state, std::move(step), StepChanges::One);
}

DeliveryOutcome classify_response(std::uint16_t status, const std::optional<std::string>& conflict,
                                  std::uint32_t attempts, std::string_view channel_text,
                                  std::optional<std::uint64_t> retry_after_secs) {
  if (status >= 200 && status <= 299) return {DeliveryOutcome::Delivered{}};
  if (status == 400 || status == 401 || status == 403 || status == 413 || status == 422) {
    return {DeliveryOutcome::ClientError{status}};
  }
  if (status == 409) {
    if (conflict == kConflictFingerprintMismatch) return {DeliveryOutcome::FingerprintMismatch{}};
    if (conflict == kConflictDuplicate) return {DeliveryOutcome::Duplicate{}};
    return {DeliveryOutcome::ClientError{status}};
  }
  const bool retryable = (status >= 500 && status <= 599) || status == 408 || status == 425 || status == 429;
  if (!retryable) return {DeliveryOutcome::ClientError{status}};
  const std::uint32_t n = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  if (n >= attempt_limit(channel_text)) return {DeliveryOutcome::MaxAttemptsExceeded{}};
  std::uint64_t delay = backoff_ms(n);
  if (retry_after_secs) delay = std::max(delay, saturating_mul(*retry_after_secs, 1000));
  return {DeliveryOutcome::Retry{delay}};
}

core::Task<OutboxResult<std::int64_t>> schedule_retry(const OutboxState& state, std::string_view id,
                                                      std::int64_t enqueued_at, std::uint64_t delay_ms,
                                                      std::string_view last_error, std::int64_t now) {
  std::uint64_t jitter = 0;
  if (delay_ms != 0) {
    std::uint64_t r = 0;
    auto filled = platform::random_source().fill(std::as_writable_bytes(std::span(&r, 1)));
    jitter = filled ? (delay_ms == std::numeric_limits<std::uint64_t>::max() ? r : r % (delay_ms + 1)) : delay_ms;
  }
  const auto jitter_signed = static_cast<std::int64_t>(std::min<std::uint64_t>(jitter, std::numeric_limits<std::int64_t>::max()));
  const std::int64_t not_before =
      std::min(saturating_add(enqueued_at, kRetryCapAfterEnqueueMs), saturating_add(now, jitter_signed));
  std::string row_id(id);
  std::optional<std::string> stored = core::utf8_prefix(last_error, kLastErrorMaxChars);
  auto r = co_await run_by_id(
      state,
      "UPDATE outbox SET state = 'pending', attempts = attempts + 1, not_before = ?2, last_error = ?3 WHERE id = ?1",
      std::move(row_id), not_before, std::move(stored));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return not_before;
}

core::Task<OutboxResult<void>> mark_failed_terminal(const OutboxState& state, std::string_view id,
                                                    std::string_view last_error) {
  std::string row_id(id);
  std::optional<std::string> stored = core::utf8_prefix(last_error, kLastErrorMaxChars);
  co_return co_await run_by_id(state, "UPDATE outbox SET state = 'failed_terminal', last_error = ?2 WHERE id = ?1",
                               std::move(row_id), std::nullopt, std::move(stored));
}

core::Task<OutboxResult<void>> apply_delivery_outcome(const OutboxState& state, const ClaimedRow& row,
                                                      const DeliveryOutcome& outcome, std::int64_t now) {
  if (outcome.is<DeliveryOutcome::Delivered>() || outcome.is<DeliveryOutcome::Duplicate>()) {
    std::string row_id = row.id;
    std::optional<std::string> no_text;  // named: no temporaries inside a co_await expression (g++ 12)
    auto deleted = co_await run_by_id(state, "DELETE FROM outbox WHERE id = ?1", std::move(row_id), std::nullopt,
                                      std::move(no_text));
    if (!deleted) co_return deleted;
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
  const std::uint32_t n = next_attempt(row.attempts);
  if (n >= attempt_limit(row.channel)) co_return co_await fail_terminal(state, row, "transport_error", text);
  co_return co_await retry_later(state, row, backoff_ms(n), text, now);
}

core::Task<OutboxResult<std::optional<std::int64_t>>> earliest_pending_not_before(const OutboxState& state,
                                                                                  Channel channel,
                                                                                  std::string_view conversation_id) {
  auto step = [channel, conversation = std::string(conversation_id)](
                  Connection& conn) -> OutboxResult<std::optional<std::int64_t>> {
    auto stmt = conn.prepare_cached(
        "SELECT MIN(not_before) FROM outbox WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending'");
    if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
    if (auto b = stmt->bind_text(1, channel_text(channel)); !b) return std::unexpected(from_sql_error(b.error()));
    if (auto b = stmt->bind_text(2, conversation); !b) return std::unexpected(from_sql_error(b.error()));
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(from_sql_error(has_row.error()));
    if (!*has_row || stmt->column_type(0) == ColumnType::Null) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt->column_int64(0));
  };
  co_return co_await with_pooled_connection(state, std::move(step));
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

struct PassResult {
  std::size_t handled = 0;
};

core::Task<PassResult> run_pass(DrainContext& ctx) {
  PassResult result;
  for (;;) {
    const std::int64_t now = platform::now_ms();
    auto claimed = co_await claim_next_row(*ctx.state, ctx.channel, ctx.conversation_id, now);
    if (!claimed) {
      // Not "nothing due": the rows stay, and the next wake-up tries again.
      core::log::plain(core::log::Level::Warn, kDrainLogTarget,
                       fmt::format("[outbox] claim failed: {}", claimed.error().display()));
      break;
    }
    if (!*claimed) break;
    auto row = std::make_shared<const ClaimedRow>(std::move(**claimed));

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
      const auto attempts =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(row->attempts, 0, std::numeric_limits<std::uint32_t>::max()));
      DeliveryOutcome outcome =
          classify_response(response->status, response->conflict, attempts, row->channel, response->retry_after_secs);
      delivered_ok = outcome.is<DeliveryOutcome::Delivered>() || outcome.is<DeliveryOutcome::Duplicate>();
      applied = co_await apply_delivery_outcome(*ctx.state, *row, outcome, now);
    }
    if (!applied) break;  // the row stays in flight until recovery returns it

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
                                   std::shared_ptr<OutboxTransport> transport,
                                   std::shared_ptr<core::WakeSignal> signal, std::shared_ptr<DrainRegistry> registry,
                                   std::shared_ptr<AiWriteback> writeback) {
  DrainContext ctx{std::move(conversation_id), channel, std::move(state), std::move(transport), std::move(writeback),
                   registry, std::nullopt};
  const DrainKey key{ctx.channel, ctx.conversation_id};
  const auto idle_time = registry->options().idle_time;

  for (;;) {
    PassResult pass = co_await run_pass(ctx);

    // Wait for a wake-up; a drain whose key still has rows waiting for their
    // retry time stays until that time has come.
    const auto idle_end = std::chrono::steady_clock::now() + idle_time;
    bool next_pass = false;
    while (!next_pass) {
      auto earliest = co_await earliest_pending_not_before(*ctx.state, ctx.channel, ctx.conversation_id);
      std::optional<std::int64_t> owed = earliest ? *earliest : std::nullopt;

      std::chrono::steady_clock::duration limit{};
      if (owed) {
        const std::int64_t wait_ms = *owed - platform::now_ms();
        if (wait_ms <= 0 && pass.handled > 0) break;  // due already: claim it now
        limit = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0)),
                                                              wait_ms <= 0 ? kStalledRetryWait
                                                                           : std::chrono::steady_clock::duration::zero());
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (now >= idle_end) {
          if (end_drain_if_idle(*registry, key, *signal)) co_return;
          // A kick arrived in time: the wait below consumes its stored wake-up at once.
          limit = std::chrono::steady_clock::duration::zero();
        } else {
          limit = idle_end - now;
        }
      }
      const bool woken = co_await signal->wait_for(limit);
      if (woken || owed) next_pass = true;
    }
  }
}

}  // namespace heathstall::outbox
