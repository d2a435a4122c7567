// Placeholder job: every 900 s writes one debug line and changes nothing.
//
// Threading: the job runs as a task of the runtime (scheduler/scheduler.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "log_targets.hpp"
#include "scheduler/scheduler.hpp"

namespace heathstall::scheduler::jobs::taint_cache_sync {

inline constexpr std::string_view kTarget = log_targets::kTaintCacheSync;
inline constexpr std::chrono::seconds kPeriod{900};

// The repeating job; writes its registration line.
std::expected<RepeatingJob, SchedulerError> create_job(const SchedulerOptions& options);

}  // namespace heathstall::scheduler::jobs::taint_cache_sync
