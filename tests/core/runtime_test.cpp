/*
 * Checks the coroutine Runtime and its helpers. block_on drives one task to its result, while
 * spawn and spawn_fn start tasks and return TaskHandles that report when they finish. run_blocking
 * moves a function onto another thread and resumes on the runtime. await_completion hands a
 * Completion to outside code and resumes on the caller's strand when that code completes, fails or
 * drops it. WakeSignal holds at most one stored wake-up, and its waits own timers that must end
 * with the wait or with the runtime.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace heathstall::core {
namespace {

using namespace std::chrono_literals;

// The function must run on a thread other than the awaiting one. After the co_await, a non-null
// Runtime::current() shows the task resumed on a runtime thread; the value 41 + 1 comes back as
// 42.
TEST(RunBlocking, ReturnsValueAndResumesOnRuntime) {
  Runtime rt;
  auto result = rt.block_on([]() -> Task<std::expected<int, JoinError>> {
    auto caller = std::this_thread::get_id();
    auto r = co_await run_blocking([caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 41 + 1;
    });
    EXPECT_NE(Runtime::current(), nullptr);
    co_return r;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

// An exception thrown by the function turns into a JoinError whose message includes the
// exception's what() text.
TEST(RunBlocking, ThrowingTaskIsJoinFailure) {
  Runtime rt;
  auto result = rt.block_on([]() -> Task<std::expected<void, JoinError>> {
    co_return co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("disk on fire"), std::string::npos);
}

TEST(RunBlocking, OffRuntimeIsJoinFailure) {
  Runtime rt;
  // A coroutine driven by a foreign io_context has no runtime to run on.
  asio::io_context foreign;
  // use_future lets the test read the coroutine's expected once foreign.run() has drained the
  // foreign context.
  auto fut = asio::co_spawn(foreign, run_blocking([] { return 1; }), asio::use_future);
  foreign.run();
  auto r = fut.get();
  EXPECT_FALSE(r.has_value());
}

// ---- await_completion: work finished by a thread outside the runtime ----

// A thread outside the runtime that finishes the completions handed to it, in
// order (as the outbox pool's writer does).
template <class T>
class ForeignWorker {
 public:
  // thread_ is declared last among the members, so the mutex, condition variable and queue already
  // exist when loop() starts running on the new thread.
  ForeignWorker() : thread_([this] { loop(); }) {}
  // stopping_ is set under the lock before the notify, so loop() cannot test the predicate and
  // then miss the wake-up. Work already queued still runs before join returns.
  ~ForeignWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Queues `make`, whose value completes `done`; a nullopt drops it unfinished.
  void hand(Completion<T> done, std::function<std::optional<T>()> make) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(done), std::move(make));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Returns only when the queue is empty, so stopping never skips queued work. The lock is
  // released while make and complete run, so hand can keep queueing meanwhile. When make gives
  // nullopt, done goes out of scope uncompleted, which is what a dropped completion means.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [done, make] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto value = make()) done.complete(std::move(*value));
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Each item pairs a completion with the function that produces its value.
  std::deque<std::pair<Completion<T>, std::function<std::optional<T>()>>> queue_;
  std::thread thread_;
};

// 50 tasks each await 20 completions, so 1000 correct resumptions are expected. Each value t*100+i
// is unique; for example, task 3's eighth wait expects 307. A resumption counts only if it
// happened off the worker thread, on this runtime and inside the strand the task started on.
TEST(AwaitCompletion, ResumesOnTheCallersStrandWithTheForeignThreadsValue) {
  Runtime rt;
  ForeignWorker<int> worker;
  const auto worker_id = worker.id();
  std::atomic<int> resumed_right{0};
  constexpr int kTasks = 50;
  std::vector<TaskHandle> handles;
  for (int t = 0; t < kTasks; ++t) {
    handles.push_back(rt.spawn_fn([&, t]() -> Task<void> {
      auto strand = co_await asio::this_coro::executor;
      for (int i = 0; i < 20; ++i) {
        auto start = [&, t, i](Completion<int> done) {
          worker.hand(std::move(done), [worker_id, t, i]() -> std::optional<int> {
            EXPECT_EQ(std::this_thread::get_id(), worker_id);
            return t * 100 + i;
          });
        };
        auto got = co_await await_completion<int>(std::move(start));
        const bool on_runtime = Runtime::current() == &rt && std::this_thread::get_id() != worker_id;
        // Reads the strand through its concrete type, since the coroutine's executor is a
        // type-erased wrapper.
        const bool on_strand = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
        if (got && *got == t * 100 + i && on_runtime && on_strand) resumed_right.fetch_add(1);
      }
    }));
  }
  for (auto& h : handles) {
    // wait_until can time out, so the ASSERT that follows turns a hang into a failure.
    test::wait_until([&] { return h.is_finished(); });
    ASSERT_TRUE(h.is_finished());
  }
  EXPECT_EQ(resumed_right.load(), kTasks * 20);
}

// A completion destroyed without a value gives a fixed "abandoned" JoinError. fail() passes its
// own message through unchanged, even when it is called synchronously inside start.
TEST(AwaitCompletion, ADroppedCompletionIsAJoinError) {
  Runtime rt;
  ForeignWorker<std::string> worker;
  auto dropped = rt.block_on([&]() -> Task<std::expected<std::string, JoinError>> {
    auto start = [&](Completion<std::string> done) {
      worker.hand(std::move(done), []() -> std::optional<std::string> { return std::nullopt; });
    };
    co_return co_await await_completion<std::string>(std::move(start));
  }());
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message, "the awaited work was abandoned");

  auto failed = rt.block_on([]() -> Task<std::expected<std::string, JoinError>> {
    auto start = [](Completion<std::string> done) { done.fail("no writer"); };
    co_return co_await await_completion<std::string>(std::move(start));
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no writer");
}

TEST(AwaitCompletion, ACallerStillWaitingWhenTheRuntimeEndsIsDestroyedWithIt) {
  // The foreign thread finishes the completion only after the runtime is
  // gone: the waiting task was destroyed with the runtime, and the late
  // completion does nothing.
  struct Sentinel {
    // Counts its own destruction. The shared_ptr captured by the task lambda is released only when
    // the task's state is destroyed.
    explicit Sentinel(std::atomic<int>* counter) : destroyed(counter) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;
    ~Sentinel() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
  };
  std::atomic<int> destroyed{0};
  std::atomic<bool> resumed{false};
  std::mutex mu;
  // Keeps the completion alive after the runtime is gone, so the late complete() below reaches a
  // waiter that no longer exists.
  std::optional<Completion<int>> parked;
  {
    Runtime rt;
    rt.spawn_fn([&, sentinel = std::make_shared<Sentinel>(&destroyed)]() -> Task<void> {
      auto start = [&](Completion<int> done) {
        std::lock_guard lock(mu);
        parked.emplace(std::move(done));
      };
      (void)co_await await_completion<int>(std::move(start));
      resumed.store(true);
      (void)sentinel;
    });
    // Shutting down only after the completion is parked guarantees the task is mid-wait when the
    // runtime ends.
    test::wait_until([&] {
      std::lock_guard lock(mu);
      return parked.has_value();
    });
    rt.shutdown();
  }
  // One destruction shows the parked task was freed by shutdown, and the later complete(7) must
  // not resume it.
  EXPECT_EQ(destroyed.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_TRUE(parked.has_value());
  parked->complete(7);
  parked.reset();
  EXPECT_FALSE(resumed.load());
}

TEST(WakeSignal, StoresExactlyOneWakeup) {
  Runtime rt;
  auto signal = WakeSignal::create();
  // Three notifies with no waiter collapse into the single stored wake-up.
  signal->notify();
  signal->notify();
  signal->notify();
  EXPECT_TRUE(signal->has_stored_wakeup());
  // The first wait consumes the stored wake-up at once; the second times out.
  const bool first = rt.block_on(signal->wait_for(5s));
  const bool second = rt.block_on(signal->wait_for(50ms));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(signal->has_stored_wakeup());
}

// Waiting until the task is parked makes notify wake a waiter instead of being stored. Afterwards
// nothing is left stored.
TEST(WakeSignal, NotifyWakesWaiterWithoutStoring) {
  Runtime rt;
  auto signal = WakeSignal::create();
  std::atomic<bool> woke{false};
  auto handle = rt.spawn([](std::shared_ptr<WakeSignal> s, std::atomic<bool>* w) -> Task<void> {
    co_await s->wait();
    w->store(true);
  }(signal, &woke));
  // Parked: the task's copy of the signal and its timer's.
  ASSERT_TRUE(test::wait_until([&] { return signal.use_count() >= 3; }));
  EXPECT_FALSE(woke.load());
  signal->notify();
  test::wait_until([&] { return handle.is_finished(); });
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(signal->has_stored_wakeup());
}

// A notify after a wait has timed out finds no waiter and is stored, so the next wait returns true
// at once.
TEST(WakeSignal, NotifyAfterTimeoutIsKept) {
  Runtime rt;
  auto signal = WakeSignal::create();
  EXPECT_FALSE(rt.block_on(signal->wait_for(10ms)));
  signal->notify();
  EXPECT_TRUE(signal->has_stored_wakeup());
  EXPECT_TRUE(rt.block_on(signal->wait_for(10ms)));
}

TEST(WakeSignal, RacingNotifiesAndTimeoutsLoseNothing) {
  // Every notify is either consumed by a wait that returns true or stays
  // stored; at most one is stored at any time.
  Runtime rt;
  // Timeouts cycle through 0, 50, ... 300 microseconds (round % 7) so the notifying thread races
  // the deadline at different points. For example, round 8 waits 50 µs.
  for (int round = 0; round < 200; ++round) {
    auto signal = WakeSignal::create();
    std::thread notifier([&] { signal->notify(); });
    const bool woke = rt.block_on(signal->wait_for(std::chrono::microseconds(50 * (round % 7))));
    notifier.join();
    if (!woke) {
      ASSERT_TRUE(signal->has_stored_wakeup()) << "round " << round;
    } else {
      ASSERT_FALSE(signal->has_stored_wakeup()) << "round " << round;
    }
  }
}

TEST(WakeSignal, ATaskStillWaitingAtShutdownIsDestroyedWithItsSignal) {
  // A task that holds its own signal while it waits (as a drain does) must
  // not keep itself alive once the runtime is gone.
  struct Sentinel {
    explicit Sentinel(std::atomic<int>* counter) : destroyed(counter) {}
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;
    ~Sentinel() { destroyed->fetch_add(1); }
    std::atomic<int>* destroyed;
  };
  std::atomic<int> destroyed{0};
  // Weak pointers watch the signals without keeping them alive, so expired() later proves nothing
  // still owns them.
  std::weak_ptr<WakeSignal> forever_signal;
  std::weak_ptr<WakeSignal> limited_signal;
  {
    Runtime rt;
    auto wait = [](std::shared_ptr<WakeSignal> s, std::shared_ptr<Sentinel> sentinel, bool limited) -> Task<void> {
      if (limited) {
        co_await s->wait_for(1h);
      } else {
        co_await s->wait();
      }
      (void)sentinel;
    };
    auto a = WakeSignal::create();
    auto b = WakeSignal::create();
    forever_signal = a;
    limited_signal = b;
    rt.spawn(wait(std::move(a), std::make_shared<Sentinel>(&destroyed), false));
    rt.spawn(wait(std::move(b), std::make_shared<Sentinel>(&destroyed), true));
    // Both parked: each signal held by its task and its timer.
    ASSERT_TRUE(test::wait_until([&] { return forever_signal.use_count() >= 2 && limited_signal.use_count() >= 2; }));
    rt.shutdown();
  }
  // Both sentinels destroyed and both signals expired show that neither the unlimited wait nor the
  // one-hour wait kept its task, timer or signal alive past shutdown.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_TRUE(forever_signal.expired());
  EXPECT_TRUE(limited_signal.expired());
}

TEST(WakeSignal, ManyNotifiedWaitsLeaveNoTimersBehind) {
  // Each wait owns a timer until it ends; a notified wait's timer ends too,
  // also for a wait without a limit.
  Runtime rt;
  auto signal = WakeSignal::create();
  // Repeating 200 wait-and-notify cycles on one signal would leave extra owners behind if any
  // notified wait kept its timer.
  for (int i = 0; i < 200; ++i) {
    auto handle = rt.spawn([](std::shared_ptr<WakeSignal> s) -> Task<void> { co_await s->wait(); }(signal));
    // The task's copy and its timer's.
    ASSERT_TRUE(test::wait_until([&] { return signal.use_count() >= 3; })) << "wait " << i;
    signal->notify();
    test::wait_until([&] { return handle.is_finished(); });
    ASSERT_TRUE(handle.is_finished()) << "wait " << i;
  }
  // A count of 1, only the test's own pointer, means every task and timer has released the signal.
  test::wait_until([&] { return signal.use_count() == 1; });
  EXPECT_EQ(signal.use_count(), 1);
}

TEST(TaskHandle, ReportsFinishAndCancel) {
  Runtime rt;
  // redirect_error stores the cancellation in ec instead of throwing, so cancel() ends the task
  // normally.
  auto sleeper = rt.spawn([]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }());
  EXPECT_FALSE(sleeper.is_finished());
  sleeper.cancel();
  test::wait_until([&] { return sleeper.is_finished(); });
  EXPECT_TRUE(sleeper.is_finished());

  // A task that ends by throwing is still reported as finished.
  auto thrower = rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  test::wait_until([&] { return thrower.is_finished(); });
  EXPECT_TRUE(thrower.is_finished());
}

}  // namespace
}  // namespace heathstall::core
