// The repeating-job scheduler on a real runtime with a clock the test moves,
// and the set-up of the three background jobs with its log lines.
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "scheduler/jobs/offline_queue_flush.hpp"
#include "scheduler/jobs/taint_cache_sync.hpp"
#include "scheduler/jobs/token_refresh_check.hpp"
#include "support/wait.hpp"

namespace heathstall::scheduler {
namespace {

using core::log::Level;
using namespace std::chrono_literals;

// Waits for `done` (a guard against a hang, not a speed check).
bool eventually(const std::function<bool()>& done) { return test::wait_until(done, 30s); }

// One captured log line: its level, its target and the formatted text, which carries a prefix
// ended by ": " before the message.
struct Line {
  Level level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    // The trace filter lets the jobs' lower-level lines through, so the counts below can include
    // them.
    core::log::set_filter_for_test(*core::log::Filter::parse("heathstall_desktop_lib=trace"), false);
    // The sink can be called from runtime threads while the test reads, so every push and every
    // read holds mu_.
    core::log::set_structured_sink([this](Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(line)});
    });
  }
  // Clearing the sink before the capture is destroyed stops later log calls from reaching a dead
  // object.
  ~LogCapture() { core::log::set_structured_sink({}); }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts the lines whose text contains message anywhere, working on a copy taken under the lock.
  std::size_t count(std::string_view message) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text.find(message) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Stands in for the event bus and only counts emits; the background tests expect zero.
class NullEmitter final : public core::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, const core::Json&) override {
    ++emitted;
    return {};
  }
  std::atomic<int> emitted{0};
};

// Counts runs started and finished; a run can be held until released.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::shared_ptr<core::WakeSignal> release;
};

// Each run bumps started at once and bumps finished only after release fires, when a release is
// set. This lets the test tell a held run from one that has ended.
core::Task<void> probe_run(std::shared_ptr<Probe> probe) {
  ++probe->started;
  if (probe->release) co_await probe->release->wait();
  ++probe->finished;
}

JobBody probe_body(std::shared_ptr<Probe> probe) {
  // Ignores the job id and the scheduler, and hands the scheduler a fresh task for each run.
  return [probe](JobId, Scheduler&) { return probe_run(probe); };
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Shutting the runtime down after each test ends any runs still in flight before the probes and
  // captures go away.
  void TearDown() override { runtime_.shutdown(); }

  SchedulerOptions manual_options() {
    SchedulerOptions o;
    o.clock = clock_;
    // A one-hour check interval keeps the scheduler's own check from firing during a test, so only
    // explicit tick() calls start runs.
    o.tick = std::chrono::hours(1);  // the test calls tick() itself
    return o;
  }

  core::Runtime runtime_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

// Due times count in whole periods from when make_repeating_job built the job. Built at 0 with a
// 30 s period, a first tick at 45 s starts one run for the missed 30 s, and the next due time is
// 60 s, not 75 s.
TEST_F(SchedulerTest, RunsEachJobOncePerPeriodFromWhenItWasBuiltAndOnlyOnceStarted) {
  auto options = manual_options();
  auto scheduler = Scheduler::create(runtime_, options).value();
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(scheduler->add(make_repeating_job("probe", 30s, probe_body(probe), options).value()));

  clock_->advance(45s);
  // Ticks before start() start nothing, even though the job is already due.
  scheduler->tick();  // not started yet
  EXPECT_EQ(scheduler->runs_started(), 0u);

  ASSERT_TRUE(scheduler->start());
  EXPECT_FALSE(scheduler->start());  // once only
  scheduler->tick();                 // 45 s after the job was built: one run for the missed due time
  EXPECT_EQ(scheduler->runs_started(), 1u);
  ASSERT_TRUE(eventually([&] { return probe->finished == 1; }));

  clock_->advance(14s);  // 59 s: the next due time is 60 s
  scheduler->tick();
  EXPECT_EQ(scheduler->runs_started(), 1u);
  clock_->advance(1s);
  scheduler->tick();
  scheduler->tick();  // a second look at the same moment starts nothing more
  EXPECT_EQ(scheduler->runs_started(), 2u);
  ASSERT_TRUE(eventually([&] { return probe->finished == 2; }));
}

// With a 30 s period, the first run is due at exactly 30 s: 29.999 s starts nothing, and 1 ms more
// starts one run.
TEST_F(SchedulerTest, NothingRunsBeforeTheFirstPeriod) {
  auto options = manual_options();
  auto scheduler = Scheduler::create(runtime_, options).value();
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(scheduler->add(make_repeating_job("probe", 30s, probe_body(probe), options).value()));
  ASSERT_TRUE(scheduler->start());
  scheduler->tick();
  clock_->advance(29'999ms);
  scheduler->tick();
  EXPECT_EQ(scheduler->runs_started(), 0u);
  clock_->advance(1ms);
  scheduler->tick();
  EXPECT_EQ(scheduler->runs_started(), 1u);
  ASSERT_TRUE(eventually([&] { return probe->finished == 1; }));
  EXPECT_EQ(probe->started, 1);
}

// Runs of one job may overlap. The slow job's first run is still held when its second run starts,
// and the quick job keeps to its own schedule meanwhile.
TEST_F(SchedulerTest, ASlowRunDelaysNeitherOtherJobsNorItsOwnNextRun) {
  auto options = manual_options();
  auto scheduler = Scheduler::create(runtime_, options).value();
  auto slow = std::make_shared<Probe>();
  slow->release = core::WakeSignal::create();
  auto quick = std::make_shared<Probe>();
  ASSERT_TRUE(scheduler->add(make_repeating_job("slow", 10s, probe_body(slow), options).value()));
  ASSERT_TRUE(scheduler->add(make_repeating_job("quick", 10s, probe_body(quick), options).value()));
  ASSERT_TRUE(scheduler->start());

  clock_->advance(10s);
  scheduler->tick();
  ASSERT_TRUE(eventually([&] { return quick->finished == 1 && slow->started == 1; }));
  EXPECT_EQ(slow->finished, 0);

  clock_->advance(10s);
  scheduler->tick();  // the slow job's first run still holds
  ASSERT_TRUE(eventually([&] { return quick->finished == 2 && slow->started == 2; }));
  EXPECT_EQ(slow->finished, 0);
  // Both held runs wait on the same signal, and the test expects two notifies to let both of them
  // finish.
  slow->release->notify();
  slow->release->notify();
  ASSERT_TRUE(eventually([&] { return slow->finished == 2; }));
}

TEST_F(SchedulerTest, ARunThatFailsLeavesTheJobScheduled) {
  auto options = manual_options();
  auto scheduler = Scheduler::create(runtime_, options).value();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto body = [runs](JobId, Scheduler&) {
    // The co_return makes the lambda a coroutine, so the throw happens when the scheduler runs the
    // task, not when the body is called.
    return [](std::shared_ptr<std::atomic<int>> n) -> core::Task<void> {
      ++*n;
      throw std::runtime_error("job failed");
      co_return;
    }(runs);
  };
  ASSERT_TRUE(scheduler->add(make_repeating_job("failing", 5s, body, options).value()));
  ASSERT_TRUE(scheduler->start());
  // Each 5 s period starts a new run even though the previous one threw: three periods give three
  // runs.
  for (int i = 1; i <= 3; ++i) {
    clock_->advance(5s);
    scheduler->tick();
    ASSERT_TRUE(eventually([&] { return *runs == i; }));
  }
}

TEST_F(SchedulerTest, ItsOwnCheckFindsDueJobsAndStopEndsIt) {
  SchedulerOptions options;
  options.clock = clock_;
  // A 1 ms check interval lets the scheduler find due jobs by itself, with no tick() from the
  // test.
  options.tick = 1ms;
  auto scheduler = Scheduler::create(runtime_, options).value();
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(scheduler->add(make_repeating_job("probe", 1s, probe_body(probe), options).value()));
  ASSERT_TRUE(scheduler->start());
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return probe->finished == 1; }));
  // After stop, neither explicit ticks nor an elapsed period start a run, and add() refuses new
  // jobs.
  scheduler->stop();
  scheduler->tick();
  clock_->advance(1s);
  scheduler->tick();
  EXPECT_EQ(scheduler->runs_started(), 1u);
  EXPECT_FALSE(scheduler->add(make_repeating_job("late", 1s, probe_body(probe), options).value()));
}

// Both a zero period and an empty JobBody are refused.
TEST(RepeatingJob, RefusesAPeriodBelowOneSecondOrNoBody) {
  SchedulerOptions options;
  EXPECT_FALSE(make_repeating_job(
      "zero", 0s, [](JobId, Scheduler&) -> core::Task<void> { co_return; }, options));
  EXPECT_FALSE(make_repeating_job("none", 1s, JobBody{}, options));
}

// ---- the set-up of the background jobs

class BackgroundSetupTest : public SchedulerTest {
 protected:
  void SetUp() override {
    // By default each set-up test runs against an empty memory store, so the token check finds no
    // token. The earlier store is put back in TearDown.
    previous_store_ = platform::credential_store();
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  }
  void TearDown() override {
    // The handle is stopped and the runtime shut down before the old store returns, so a run still
    // in flight cannot read it.
    handle_.stop();
    SchedulerTest::TearDown();
    platform::set_credential_store(previous_store_);
  }
  void start(SchedulerOptions options) {
    // Set-up may finish after start_scheduler returns, so every test waits for setup_finished
    // before looking at the logs or the scheduler.
    handle_ = start_scheduler(runtime_, events_, std::move(options));
    ASSERT_TRUE(eventually([&] { return handle_.setup_finished(); }));
  }

  std::shared_ptr<platform::CredentialStore> previous_store_;
  NullEmitter events_;
  LogCapture capture_;
  SchedulerHandle handle_;
};

// With the store empty, each token check writes this line once, so its count equals the number of
// token runs.
constexpr const char* kNoToken = "token_refresh_check: no token in keychain (not signed in)";

TEST_F(BackgroundSetupTest, RegistersTheThreeJobsInOrderThenStarts) {
  start(manual_options());
  auto scheduler = handle_.scheduler();
  ASSERT_NE(scheduler, nullptr);
  const std::vector<std::pair<std::string, std::string>> expected{
      {std::string(jobs::token_refresh_check::kTarget), "token_refresh_check job registered (every 30s, 300s window)"},
      {std::string(jobs::offline_queue_flush::kTarget), "offline_queue_flush job registered (every 5m)"},
      {std::string(jobs::taint_cache_sync::kTarget), "taint_cache_sync job registered (every 15m)"},
      {"heathstall_desktop_lib::scheduler", "background scheduler started"},
  };
  auto lines = capture_.lines();
  // Set-up writes exactly four Info lines: three registrations in job order, then the start line,
  // with nothing in between.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].level, Level::Info);
    EXPECT_EQ(lines[i].target, expected[i].first);
    EXPECT_TRUE(lines[i].text.ends_with(": " + expected[i].second)) << lines[i].text;
  }

  // The periods: 30 s, 300 s, 900 s, each first one period after start.
  clock_->advance(29s);
  scheduler->tick();
  EXPECT_EQ(scheduler->runs_started(), 0u);
  clock_->advance(1s);
  for (std::size_t t = 30; t <= 900; t += 30) {
    scheduler->tick();
    ASSERT_TRUE(eventually([&] {
      // At t = 300 s the three counts must be 10, 1 and 0; at t = 900 s they must be 30, 3 and 1.
      return capture_.count(kNoToken) == t / 30 &&
             capture_.count("offline queue flush — not yet implemented") == t / 300 &&
             capture_.count("taint cache sync — not yet implemented") == t / 900;
    })) << "at "
        << t << " s";
    clock_->advance(30s);
  }
  // With no token stored, no refresh is ever requested, so nothing is emitted.
  EXPECT_EQ(events_.emitted, 0);
}

// With fail_create the scheduler is never built: there is no scheduler on the handle, no
// registration line, and only one Error line on the root target.
TEST_F(BackgroundSetupTest, ACreationFailureWritesOnlyTheErrorLine) {
  auto options = manual_options();
  options.fail_create = true;
  start(options);
  EXPECT_EQ(handle_.scheduler(), nullptr);
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].target, "heathstall_desktop_lib");
  EXPECT_NE(lines[0].text.find(": failed to start background scheduler error="), std::string::npos) << lines[0].text;
}

TEST_F(BackgroundSetupTest, AFailureToAddTheSecondJobLeavesNoJobRunning) {
  SchedulerOptions options;
  options.clock = clock_;
  options.tick = 1ms;  // a started scheduler would look at once
  // Set-up stops at the second job. The two registration lines written so far stay, and one Error
  // line takes the place of the start line.
  options.fail_add_at = 1;
  start(options);
  EXPECT_EQ(handle_.scheduler(), nullptr);
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].text.ends_with("token_refresh_check job registered (every 30s, 300s window)"));
  EXPECT_TRUE(lines[1].text.ends_with("offline_queue_flush job registered (every 5m)"));
  EXPECT_EQ(lines[2].level, Level::Error);
  EXPECT_EQ(lines[2].target, "heathstall_desktop_lib");
  EXPECT_NE(lines[2].text.find("failed to start background scheduler error="), std::string::npos);

  // Against a started scheduler with the same check interval, which does run
  // the token check once its period has passed.
  NullEmitter other;
  SchedulerOptions working;
  working.clock = clock_;
  working.tick = 1ms;
  // A control scheduler with the same 1 ms interval on the same clock shows that a due token job
  // does run, so the single count below comes from it alone.
  auto control = start_scheduler(runtime_, other, working);
  ASSERT_TRUE(eventually([&] { return control.setup_finished(); }));
  // 31 s passes the first 30 s period of the token jobs in both set-ups.
  clock_->advance(31s);
  ASSERT_TRUE(eventually([&] { return capture_.count(kNoToken) == 1; }));
  control.stop();
  // The failed set-up's first job was due as well but never ran.
  EXPECT_EQ(capture_.count(kNoToken), 1u);
}

TEST_F(BackgroundSetupTest, AFailingTokenCheckIsDroppedAndTheNextPeriodChecksAgain) {
  // A store whose read throws instead of returning an error, and which counts its reads, so the
  // test can see that each period still calls it.
  class ThrowingStore final : public platform::CredentialStore {
   public:
    std::expected<std::string, platform::CredentialError> read(const std::string&, const std::string&) override {
      ++reads;
      throw std::runtime_error("SECRET store exploded");
    }
    std::expected<void, platform::CredentialError> write(const std::string&, const std::string&, const std::string&,
                                                         const std::string&) override {
      return {};
    }
    std::expected<void, platform::CredentialError> remove(const std::string&, const std::string&) override {
      return {};
    }
    std::atomic<int> reads{0};
  };
  auto store = std::make_shared<ThrowingStore>();
  platform::set_credential_store(store);
  start(manual_options());
  auto scheduler = handle_.scheduler();
  ASSERT_NE(scheduler, nullptr);
  // Runs that throw must add no log line at all, so the thrown text never appears in the log.
  const std::size_t before = capture_.lines().size();
  for (int i = 1; i <= 2; ++i) {
    clock_->advance(30s);
    scheduler->tick();
    ASSERT_TRUE(eventually([&] { return store->reads == i; }));
  }
  runtime_.shutdown();  // lets every started run end
  EXPECT_EQ(capture_.lines().size(), before);
}

// The default filter keeps Info from the token job and the scheduler and Error from the root, but
// hides Debug from all three jobs, including the no-token line.
TEST(SchedulerLogFilter, TheDefaultFilterShowsInfoAndErrorButNotTheJobsDebugLines) {
  const auto filter = core::log::Filter::default_filter();
  EXPECT_TRUE(filter.allows(jobs::token_refresh_check::kTarget, Level::Info));
  EXPECT_TRUE(filter.allows(kTarget, Level::Info));
  EXPECT_TRUE(filter.allows(kRootTarget, Level::Error));
  EXPECT_FALSE(filter.allows(jobs::offline_queue_flush::kTarget, Level::Debug));
  EXPECT_FALSE(filter.allows(jobs::taint_cache_sync::kTarget, Level::Debug));
  EXPECT_FALSE(filter.allows(jobs::token_refresh_check::kTarget, Level::Debug));
}

}  // namespace
}  // namespace heathstall::scheduler
