/*
 * Runs repeating jobs on the runtime. make_repeating_job checks a job and stamps its build time,
 * and Scheduler::add stores it due one period after that time. start spawns check_loop, which
 * sleeps one tick and then calls tick, and tick spawns a task for every due job. One mutex guards
 * the entries, counters, flags and check handle, and stop sets the stopped flag and cancels the
 * check task. start_scheduler runs start_background_scheduler as a set-up task and hands its
 * result to SchedulerHandle through the Shared block.
 */
#include "scheduler/scheduler.hpp"

#include <utility>

#include "core/log.hpp"
#include "scheduler/jobs/offline_queue_flush.hpp"
#include "scheduler/jobs/taint_cache_sync.hpp"
#include "scheduler/jobs/token_refresh_check.hpp"

namespace heathstall::scheduler {
namespace {

std::chrono::steady_clock::time_point monotonic(const SchedulerOptions& options) {
  // A null clock option falls back to the process clock, read afresh at every call.
  return options.clock ? options.clock->monotonic_now() : platform::clock().monotonic_now();
}

}  // namespace

std::expected<RepeatingJob, SchedulerError> make_repeating_job(std::string name, std::chrono::seconds period,
                                                               JobBody body, const SchedulerOptions& options) {
  // A zero or negative period is refused, because tick's catch-up loop adds the period until the
  // due time passes the present.
  if (period.count() <= 0) return std::unexpected(SchedulerError{"job " + name + ": the period must be at least 1 s"});
  if (!body) return std::unexpected(SchedulerError{"job " + name + ": no body"});
  return RepeatingJob{std::move(name), period, std::move(body), monotonic(options)};
}

Scheduler::Scheduler(core::Runtime& runtime, SchedulerOptions options)
    : runtime_(runtime), options_(std::move(options)) {}

Scheduler::~Scheduler() = default;

std::expected<std::shared_ptr<Scheduler>, SchedulerError> Scheduler::create(core::Runtime& runtime,
                                                                            SchedulerOptions options) {
  if (options.fail_create) return std::unexpected(SchedulerError{"the scheduler could not be created"});
  if (options.tick.count() <= 0) return std::unexpected(SchedulerError{"the check interval must be positive"});
  // The constructor is private, so the object is built with new inside a shared_ptr. start relies
  // on that ownership through shared_from_this.
  return std::shared_ptr<Scheduler>(new Scheduler(runtime, std::move(options)));
}

std::chrono::steady_clock::time_point Scheduler::now() const { return monotonic(options_); }

std::expected<JobId, SchedulerError> Scheduler::add(RepeatingJob job) {
  std::lock_guard lock(mu_);
  // The add counter advances on every call, failed or not, so fail_add_at counts attempts. With
  // fail_add_at set to 1, the second call fails.
  const std::size_t index = adds_++;
  if (options_.fail_add_at && *options_.fail_add_at == index) {
    return std::unexpected(SchedulerError{"job " + job.name + " could not be added"});
  }
  // Adding is refused after stop but allowed after start; a job added to a running scheduler joins
  // the next tick.
  if (stopped_) return std::unexpected(SchedulerError{"job " + job.name + ": the scheduler is stopped"});
  if (job.period.count() <= 0 || !job.body) {
    return std::unexpected(SchedulerError{"job " + job.name + ": not a repeating job"});
  }
  // Identifiers start at 1 and are never reused within one scheduler.
  const JobId id = next_id_++;
  // The first run counts from the job's build time, not from this add. A job built 10 s before
  // being added with a 30 s period is due 20 s after the add.
  const auto due = job.built + job.period;
  entries_.push_back(Entry{id, std::move(job), due});
  return id;
}

std::expected<void, SchedulerError> Scheduler::start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::unexpected(SchedulerError{"the scheduler is stopped"});
    if (started_) return std::unexpected(SchedulerError{"the scheduler is already running"});
    // started_ is set under the lock before spawning, so a second concurrent start is refused even
    // before the check task exists.
    started_ = true;
  }
  auto task = check_loop(shared_from_this());
  core::TaskHandle handle = runtime_.spawn(std::move(task));
  std::lock_guard lock(mu_);
  check_task_ = handle;
  // A stop between the spawn and this point found an empty handle to cancel. Cancelling here
  // covers that case.
  if (stopped_) check_task_.cancel();
  return {};
}

void Scheduler::stop() {
  core::TaskHandle task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The handle is copied under the lock and cancelled outside it. If start has not stored its
    // handle yet, start cancels it itself after seeing stopped_.
    task = check_task_;
  }
  task.cancel();
}

core::Task<void> Scheduler::check_loop(std::shared_ptr<Scheduler> self) {
  const auto interval = self->options_.tick;
  for (;;) {
    // The loop sleeps first, so the first check comes one tick after start. `self` keeps the
    // scheduler alive for as long as the loop lives.
    co_await core::sleep_for(interval);
    {
      std::lock_guard lock(self->mu_);
      // The flag check ends the loop even when the cancel has not taken effect.
      if (self->stopped_) co_return;
    }
    self->tick();
  }
}

void Scheduler::tick() {
  std::vector<core::Task<void>> due;
  {
    std::lock_guard lock(mu_);
    // Called before start or after stop, tick starts nothing.
    if (!started_ || stopped_) return;
    const auto t = now();
    for (auto& e : entries_) {
      if (t < e.next_due) continue;
      // The next due time counts from this one; periods missed while the
      // process was held up are not made up for.
      while (e.next_due <= t) e.next_due += e.job.period;
      // The body only builds the run's task here; the tasks are spawned after the lock is
      // released.
      due.push_back(e.job.body(e.id, *this));
      ++runs_started_;
    }
  }
  // The scheduler keeps no handle to these runs, so stop cannot cancel them.
  for (auto& run : due) runtime_.spawn(std::move(run));
}

std::uint64_t Scheduler::runs_started() const {
  std::lock_guard lock(mu_);
  return runs_started_;
}

core::Task<std::expected<std::shared_ptr<Scheduler>, SchedulerError>> start_background_scheduler(
    core::Runtime& runtime, core::EventEmitter& events, SchedulerOptions options) {
  using Out = std::expected<std::shared_ptr<Scheduler>, SchedulerError>;
  // Jobs are created and added in a fixed order: token check, queue flush, taint sync. Their add
  // indices 0, 1 and 2 are what fail_add_at selects.
  auto created = Scheduler::create(runtime, options);
  // Each failure returns at once. The scheduler built so far is dropped without ever being
  // started.
  if (!created) co_return Out(std::unexpect, created.error());
  std::shared_ptr<Scheduler> scheduler = std::move(*created);

  auto token_check = jobs::token_refresh_check::create_job(events, options);
  if (!token_check) co_return Out(std::unexpect, token_check.error());
  if (auto added = scheduler->add(std::move(*token_check)); !added) co_return Out(std::unexpect, added.error());

  auto flush = jobs::offline_queue_flush::create_job(options);
  if (!flush) co_return Out(std::unexpect, flush.error());
  if (auto added = scheduler->add(std::move(*flush)); !added) co_return Out(std::unexpect, added.error());

  auto taint = jobs::taint_cache_sync::create_job(options);
  if (!taint) co_return Out(std::unexpect, taint.error());
  if (auto added = scheduler->add(std::move(*taint)); !added) co_return Out(std::unexpect, added.error());

  if (auto started = scheduler->start(); !started) co_return Out(std::unexpect, started.error());
  core::log::info(kTarget, "background scheduler started");
  co_return scheduler;
}

namespace {

core::Task<void> set_up(core::Runtime* runtime, core::EventEmitter* events, SchedulerOptions options,
                        std::shared_ptr<SchedulerHandle::Shared> shared);

}  // namespace

void SchedulerHandle::stop() const {
  // A default-constructed handle has no shared block, so stop does nothing.
  if (!shared_) return;
  std::shared_ptr<Scheduler> scheduler;
  {
    std::lock_guard lock(shared_->mu);
    // The flag and the scheduler pointer share set_up's lock. Either this call sees the published
    // scheduler and stops it, or set_up later sees the flag and stops it itself.
    shared_->stopped = true;
    scheduler = shared_->scheduler;
  }
  if (scheduler) scheduler->stop();
}

std::shared_ptr<Scheduler> SchedulerHandle::scheduler() const {
  if (!shared_) return nullptr;
  std::lock_guard lock(shared_->mu);
  return shared_->scheduler;
}

SchedulerHandle start_scheduler(core::Runtime& runtime, core::EventEmitter& events, SchedulerOptions options) {
  SchedulerHandle handle;
  handle.shared_ = std::make_shared<SchedulerHandle::Shared>();
  auto task = set_up(&runtime, &events, std::move(options), handle.shared_);
  // The handle is returned before the set-up has run, and scheduler() stays null until it
  // succeeds.
  handle.setup_ = runtime.spawn(std::move(task));
  return handle;
}

namespace {

core::Task<void> set_up(core::Runtime* runtime, core::EventEmitter* events, SchedulerOptions options,
                        std::shared_ptr<SchedulerHandle::Shared> shared) {
  // g++ 12 destroys temporaries of a co_await expression twice: build the
  // task (and its by-value arguments) outside of it.
  auto setup = start_background_scheduler(*runtime, *events, std::move(options));
  auto started = co_await std::move(setup);
  // A failure is only logged, and shared->scheduler stays null for the handle.
  if (!started) {
    core::log::error(kRootTarget, "failed to start background scheduler", {{"error", started.error().message}});
    co_return;
  }
  bool stopped = false;
  {
    std::lock_guard lock(shared->mu);
    stopped = shared->stopped;
    shared->scheduler = *started;
  }
  // The stop happens after the lock is released, because Scheduler::stop takes the scheduler's own
  // mutex.
  if (stopped) (*started)->stop();
}

}  // namespace

}  // namespace heathstall::scheduler
