// The background scheduler: a small repeating-job scheduler on the runtime
// and the set-up that registers the program's three background jobs.
//
// Threading: a Scheduler may be used from any thread; its check runs as a task
// of the runtime every `tick` (500 ms), and every due job run is started as a
// task of its own that the scheduler neither waits for nor looks at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "log_targets.hpp"
#include "platform/clock.hpp"

namespace heathstall::scheduler {

inline constexpr std::string_view kTarget = log_targets::kScheduler;
inline constexpr std::string_view kRootTarget = log_targets::kLib;

struct SchedulerError {
  std::string message;
};

using JobId = std::uint64_t;
class Scheduler;

// Builds one run of a job. Called with the job's identifier and the scheduler;
// the returned task is run to completion as a task of its own. Write it as a
// plain function that returns the task of a coroutine taking its inputs by
// value: a lambda coroutine with captures would refer to the job's copy of
// them, which a run may outlive.
using JobBody = std::function<core::Task<void>(JobId, Scheduler&)>;

// A job run once per period, the first time one period after it was built.
struct RepeatingJob {
  std::string name;
  std::chrono::seconds period{0};
  JobBody body;
  std::chrono::steady_clock::time_point built;  // on the scheduler's clock
};

struct SchedulerOptions {
  // The time source (monotonic time is used); null means the process clock.
  std::shared_ptr<const platform::Clock> clock;
  // How often the scheduler looks for due jobs.
  std::chrono::milliseconds tick{500};
  // Tests: make creating the scheduler fail, or adding the job with this
  // index (0 for the first).
  bool fail_create = false;
  std::optional<std::size_t> fail_add_at;
};

// Builds a repeating job whose period counts from now on the given clock.
std::expected<RepeatingJob, SchedulerError> make_repeating_job(std::string name, std::chrono::seconds period,
                                                               JobBody body, const SchedulerOptions& options);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  static std::expected<std::shared_ptr<Scheduler>, SchedulerError> create(core::Runtime& runtime,
                                                                          SchedulerOptions options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::expected<JobId, SchedulerError> add(RepeatingJob job);

  // Starts the check task. Jobs run only once the scheduler is started.
  std::expected<void, SchedulerError> start();

  // Ends the check task; runs already started go on to their end.
  void stop();

  // One check: starts every job whose due time has come. The check task calls
  // it every tick; tests may call it directly.
  void tick();

  // How many runs have been started so far (for tests and diagnostics).
  std::uint64_t runs_started() const;

 private:
  Scheduler(core::Runtime& runtime, SchedulerOptions options);
  std::chrono::steady_clock::time_point now() const;
  static core::Task<void> check_loop(std::shared_ptr<Scheduler> self);

  struct Entry {
    JobId id;
    RepeatingJob job;
    std::chrono::steady_clock::time_point next_due;
  };

  core::Runtime& runtime_;
  SchedulerOptions options_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t adds_ = 0;
  JobId next_id_ = 1;
  bool started_ = false;
  bool stopped_ = false;
  std::uint64_t runs_started_ = 0;
  core::TaskHandle check_task_;
};

// Builds the scheduler, registers the three jobs in their order (writing each
// job's registration line), starts it and writes "background scheduler
// started". The first failure is returned and leaves the later steps undone.
// Must run on a task of `runtime`. `events` must outlive the scheduler's runs.
core::Task<std::expected<std::shared_ptr<Scheduler>, SchedulerError>> start_background_scheduler(
    core::Runtime& runtime, core::EventEmitter& events, SchedulerOptions options = {});

// What the setup hook keeps of the scheduler (it may drop it: the scheduler
// goes on by itself). Dropping the handle does not stop anything.
class SchedulerHandle {
 public:
  SchedulerHandle() = default;
  // Stops the scheduler, or keeps a set-up still running from starting it.
  void stop() const;
  // Whether the set-up task has ended (successfully or not).
  bool setup_finished() const { return setup_.is_finished(); }
  // The scheduler once the set-up succeeded (null before, or after a failure).
  std::shared_ptr<Scheduler> scheduler() const;

  // Shared between the handle and the set-up task.
  struct Shared {
    std::mutex mu;
    std::shared_ptr<Scheduler> scheduler;
    bool stopped = false;
  };

 private:
  friend SchedulerHandle start_scheduler(core::Runtime&, core::EventEmitter&, SchedulerOptions);
  std::shared_ptr<Shared> shared_;
  core::TaskHandle setup_;
};

// Starts the set-up as one task on `runtime` and returns at once; a failure is
// logged as ERROR "failed to start background scheduler" with `error`.
SchedulerHandle start_scheduler(core::Runtime& runtime, core::EventEmitter& events, SchedulerOptions options = {});

}  // namespace heathstall::scheduler
