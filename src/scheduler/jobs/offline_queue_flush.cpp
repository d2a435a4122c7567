/*
 * Registers a repeating job named offline_queue_flush with period kPeriod, and each run only
 * writes one debug line. create_job returns make_repeating_job's result unchanged and logs the
 * registration line only on success.
 */
#include "scheduler/jobs/offline_queue_flush.hpp"

#include "core/log.hpp"

namespace heathstall::scheduler::jobs::offline_queue_flush {
namespace {

core::Task<void> run() {
  core::log::debug(kTarget, "offline queue flush — not yet implemented");
  co_return;
}

}  // namespace

std::expected<RepeatingJob, SchedulerError> create_job(const SchedulerOptions& options) {
  auto job = make_repeating_job(
      "offline_queue_flush", kPeriod, [](JobId, Scheduler&) { return run(); }, options);
  if (job) core::log::info(kTarget, "offline_queue_flush job registered (every 5m)");
  return job;
}

}  // namespace heathstall::scheduler::jobs::offline_queue_flush
