// Placeholder job: every 300 s writes one debug line and changes nothing.
//
// Threading: the job runs as a task of the runtime (scheduler/scheduler.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "log_targets.hpp"
#include "scheduler/scheduler.hpp"

namespace heathstall::scheduler::jobs::offline_queue_flush {

inline constexpr std::string_view kTarget = log_targets::kOfflineQueueFlush;
inline constexpr std::chrono::seconds kPeriod{300};

// The repeating job; writes its registration line.
std::expected<RepeatingJob, SchedulerError> create_job(const SchedulerOptions& options);

}  // namespace heathstall::scheduler::jobs::offline_queue_flush
