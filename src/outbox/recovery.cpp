#include "outbox/recovery.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "outbox/pool.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {
namespace {

struct ExpiredRow {
  std::string id;
  std::string channel;
  std::string conversation_id;
};

OutboxResult<std::uint64_t> run_with_time(Connection& conn, std::string_view sql, std::int64_t value) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
  if (auto b = stmt->bind_int64(1, value); !b) return std::unexpected(from_sql_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(from_sql_error(r.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
}

}  // namespace

OutboxResult<std::uint64_t> reset_in_flight(OutboxPool& pool) {
  return pool.write([](Connection& conn) -> OutboxResult<std::uint64_t> {
    if (auto r = conn.execute_batch("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'"); !r) {
      return std::unexpected(from_sql_error(r.error()));
    }
    return static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
  });
}

OutboxResult<ReaperCounts> reaper_pass(OutboxPool& pool, const OutboxState& state) {
  const std::int64_t now = platform::now_ms();
  const std::int64_t cutoff = now - kStuckThresholdMs;
  std::vector<ExpiredRow> expired_rows;
  // The three statements are one step of the writer: the events below go out
  // only once the deletions they announce are committed.
  auto counted = pool.write([&](Connection& conn) -> OutboxResult<ReaperCounts> {
    expired_rows.clear();
    {
      auto stmt = conn.prepare(
          "SELECT id, channel, conversation_id FROM outbox WHERE state IN ('pending', 'failed_terminal') AND "
          "expires_at <= ?1");
      if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
      if (auto b = stmt->bind_int64(1, now); !b) return std::unexpected(from_sql_error(b.error()));
      for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(from_sql_error(has_row.error()));
        if (!*has_row) break;
        expired_rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
      }
    }
    ReaperCounts counts;
    auto deleted = run_with_time(
        conn, "DELETE FROM outbox WHERE state IN ('pending', 'failed_terminal') AND expires_at <= ?1", now);
    if (!deleted) return std::unexpected(std::move(deleted).error());
    counts.expired = *deleted;
    auto reset = run_with_time(
        conn, "UPDATE outbox SET state = 'pending' WHERE state = 'in_flight' AND not_before <= ?1", cutoff);
    if (!reset) return std::unexpected(std::move(reset).error());
    counts.stuck_reset = *reset;
    return counts;
  });
  if (!counted) return counted;

  for (const auto& row : expired_rows) {
    state.emit("outbox://expired",
               core::Json{{"id", row.id}, {"channel", row.channel}, {"conversation_id", row.conversation_id}});
  }
  return counted;
}

core::Task<void> outbox_reaper_loop(std::shared_ptr<OutboxPool> pool, std::shared_ptr<OutboxState> state,
                                    std::chrono::steady_clock::duration period) {
  core::asio::steady_timer timer(co_await core::asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    boost::system::error_code ec;
    co_await timer.async_wait(core::asio::redirect_error(core::asio::use_awaitable, ec));
    if (ec == core::asio::error::operation_aborted) co_return;
    // Ticks keep their fixed rate; one missed while a pass ran is taken at once.
    next_tick += period;

    auto job = [pool, state]() { return reaper_pass(*pool, *state); };
    auto result = co_await core::run_blocking(std::move(job));
    if (!result) {
      core::log::plain(core::log::Level::Warn, fmt::format("[outbox] reaper join failed: {}", result.error().message));
    } else if (!*result) {
      core::log::plain(core::log::Level::Warn, fmt::format("[outbox] reaper pass failed: {}", result->error().display()));
    } else if ((*result)->expired > 0 || (*result)->stuck_reset > 0) {
      core::log::plain(core::log::Level::Debug,
                       fmt::format("[outbox] reaper expired={} stuck_reset={}", (*result)->expired, (*result)->stuck_reset));
    }
  }
}

}  // namespace heathstall::outbox
