/*
 * Recovers and cleans up the outbox table. reset_in_flight requeues in-flight rows in one writer
 * step. reaper_pass runs its selects, deletions and requeue in one writer step, and only once
 * pool.write has succeeded does it emit an event for each expired row of the signed-in person.
 * outbox_reaper_loop drives reaper_pass on a fixed-rate steady timer and runs each pass through
 * core::run_blocking. It logs failures and non-zero counts, and it ends only when the timer wait
 * is aborted.
 */
#include "outbox/recovery.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "outbox/pool.hpp"
#include "outbox/store.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {

OutboxResult<std::uint64_t> reset_in_flight(OutboxPool& pool) {
  return pool.write([](Connection& conn) { return requeue_in_flight_rows(conn); });
}

OutboxResult<ReaperCounts> reaper_pass(OutboxPool& pool, const OutboxState& state) {
  const std::int64_t now = platform::now_ms();
  // Example: with now at 1,000,000 ms, the cutoff is 400,000 ms, ten minutes earlier, and it is
  // passed to requeue_stuck_rows.
  const std::int64_t cutoff = now - kStuckThresholdMs;
  std::vector<ExpiredRow> expired_rows;
  // The three statements are one step of the writer: the events below go out
  // only once the deletions they announce are committed.
  auto counted = pool.write([&](Connection& conn) -> OutboxResult<ReaperCounts> {
    // The vector is cleared on each entry to the closure, so a repeated call of it by the writer
    // never keeps rows from an earlier call.
    expired_rows.clear();
    HS_TRY(selected, select_expired_waiting_rows(conn, now));
    expired_rows = std::move(*selected);
    HS_TRY(deleted, delete_expired_waiting_rows(conn, now));
    HS_TRY(reset, requeue_stuck_rows(conn, cutoff));
    // Kept AI replies whose own expiry has come go too.
    HS_TRY(replies, delete_expired_replies(conn, now));
    return ReaperCounts{*deleted, *reset, *replies};
  });
  // On any failure nothing is emitted, even if the vector already holds rows selected in the
  // failed step.
  if (!counted) return counted;

  // The page hears of the signed-in person's rows only.
  const auto person = state.session_person();
  for (const auto& row : expired_rows) {
    // With nobody signed in, no row is announced, but every expired row is still deleted.
    if (!person || !belongs_to(row.person, *person)) continue;
    state.emit("outbox://expired",
               core::Json{{"id", row.id}, {"channel", row.channel}, {"conversation_id", row.conversation_id}});
  }
  return counted;
}

core::Task<void> outbox_reaper_loop(std::shared_ptr<OutboxPool> pool, std::shared_ptr<OutboxState> state,
                                    std::chrono::steady_clock::duration period) {
  core::asio::steady_timer timer(co_await core::asio::this_coro::executor);
  // The first deadline is the present moment, so the first pass runs immediately.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    boost::system::error_code ec;
    co_await timer.async_wait(core::asio::redirect_error(core::asio::use_awaitable, ec));
    // Only cancellation ends the loop; any other wait error falls through and a pass still runs.
    if (ec == core::asio::error::operation_aborted) co_return;
    // Ticks keep their fixed rate; one missed while a pass ran is taken at once.
    next_tick += period;

    auto job = [pool, state]() { return reaper_pass(*pool, *state); };
    // The result has two layers: the outer one is the join of the blocking job, and the inner one
    // is the OutboxResult of the pass.
    auto result = co_await core::run_blocking(std::move(job));
    if (!result) {
      core::log::plain(core::log::Level::Warn, fmt::format("[outbox] reaper join failed: {}", result.error().message));
    } else if (!*result) {
      core::log::plain(core::log::Level::Warn,
                       fmt::format("[outbox] reaper pass failed: {}", result->error().display()));
    } else {
      // Pass results where every count is zero are not logged.
      if ((*result)->expired > 0 || (*result)->stuck_reset > 0) {
        core::log::plain(core::log::Level::Debug, fmt::format("[outbox] reaper expired={} stuck_reset={}",
                                                              (*result)->expired, (*result)->stuck_reset));
      }
      if ((*result)->expired_replies > 0) {
        core::log::plain(core::log::Level::Debug,
                         fmt::format("[outbox] reaper expired_replies={}", (*result)->expired_replies));
      }
    }
  }
}

}  // namespace heathstall::outbox
