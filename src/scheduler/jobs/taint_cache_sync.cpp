/*
 * Registers a repeating job named taint_cache_sync with period kPeriod, and each run writes one
 * debug line. create_job passes make_repeating_job's result through and logs registration only
 * when it succeeded.
 */
#include "scheduler/jobs/taint_cache_sync.hpp"

#include "core/log.hpp"

namespace heathstall::scheduler::jobs::taint_cache_sync {
namespace {

core::Task<void> run() {
  core::log::debug(kTarget, "taint cache sync — not yet implemented");
  co_return;
}

}  // namespace

std::expected<RepeatingJob, SchedulerError> create_job(const SchedulerOptions& options) {
  auto job = make_repeating_job(
      "taint_cache_sync", kPeriod, [](JobId, Scheduler&) { return run(); }, options);
  if (job) core::log::info(kTarget, "taint_cache_sync job registered (every 15m)");
  return job;
}

}  // namespace heathstall::scheduler::jobs::taint_cache_sync
