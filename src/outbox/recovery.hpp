// Start-up recovery and the reaper: rows a previous process left in flight go
// back to pending before any drain runs; once a minute expired rows are
// deleted (and announced) and rows stuck in flight for ten minutes are
// returned to pending.
//
// Threading: `reset_in_flight` and `reaper_pass` block on the database (the
// start-up path, or the blocking pool); `outbox_reaper_loop` is a task that
// runs each pass on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

class OutboxPool;

inline constexpr std::int64_t kStuckThresholdMs = 600'000;
inline constexpr std::chrono::seconds kReaperPeriod{60};

// Returns every in-flight row to pending (the store's requeue_in_flight_rows,
// as a step of the writer); the number of rows changed. Errors: Pool, Sql.
OutboxResult<std::uint64_t> reset_in_flight(OutboxPool& pool);

struct ReaperCounts {
  std::uint64_t expired = 0;
  std::uint64_t stuck_reset = 0;
  std::uint64_t expired_replies = 0;  // kept AI replies past their own expiry (7 days after their keeping)
  friend bool operator==(const ReaperCounts&, const ReaperCounts&) = default;
};

// One pass at platform::now_ms(): deletes expired pending and failed rows,
// emitting "outbox://expired" for each of the signed-in person's, resets stuck
// in-flight rows, and deletes kept AI replies past their expiry.
OutboxResult<ReaperCounts> reaper_pass(OutboxPool& pool, const OutboxState& state);

// Runs reaper_pass at once and then every `period`, forever.
core::Task<void> outbox_reaper_loop(std::shared_ptr<OutboxPool> pool, std::shared_ptr<OutboxState> state,
                                    std::chrono::steady_clock::duration period = kReaperPeriod);

}  // namespace heathstall::outbox
