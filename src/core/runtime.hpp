// The asynchronous runtime that carries every command task, drain, monitor and
// scheduled job.
//
// Threading:
// - `Runtime` owns one io_context run by a small pool of worker threads, and a
//   separate blocking pool for database, credential-store and large file work.
// - Every task started with `spawn` runs on a strand of its own, so a task's
//   code never runs on two threads at once and its cancellation is delivered
//   on that strand.
// - Code running on a worker must never block: blocking work goes through
//   `run_blocking`, which runs the function on the blocking pool and resumes
//   the caller on its own executor.
// - `WakeSignal::notify` may be called from any thread.
// - `await_completion` hands work to a thread of someone else's (the outbox
//   pool's writer) without holding a worker or a blocking thread while it
//   waits: the `Completion` it gives out may be finished from any thread, and
//   the caller resumes on its own executor.
// - The io_context is built with a concurrency hint of 1. Asio then keeps the
//   work a handler starts (posts, timers and socket completions it reaps) on
//   the thread that runs it, instead of waking another worker before every
//   handler. A chain of round trips (a request, its answer, the next request)
//   therefore stays on one thread with no hand-off between workers. Work
//   posted from outside the runtime (the GTK thread, the blocking pool) still
//   wakes an idle worker. Every io_context call stays thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace heathstall::core {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// A blocking task that threw, or that could not run because the runtime was
// shutting down.
struct JoinError {
  std::string message;
};

// Tells whether a spawned task has finished, and can ask it to stop.
// Copyable; all copies refer to the same task.
class TaskHandle {
 public:
  TaskHandle() = default;

  bool is_finished() const { return shared_ == nullptr || shared_->finished.load(std::memory_order_acquire); }

  // Requests cancellation: the task's current (and next) asynchronous wait
  // completes with operation_aborted. Safe from any thread.
  void cancel() const;

 private:
  friend class Runtime;
  struct Shared {
    std::atomic<bool> finished{false};
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    explicit Shared(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  };
  std::shared_ptr<Shared> shared_;
};

class Runtime {
 public:
  struct Options {
    unsigned workers = 4;
    unsigned blocking_threads = 8;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts `task` on a strand of its own. An exception escaping the task is
  // logged and swallowed; the handle reports the task finished either way.
  TaskHandle spawn(Task<void> task);

  // Starts a task built by `make` (called on the task's strand), for tasks
  // that capture state by value in a lambda coroutine.
  template <class F>
  TaskHandle spawn_fn(F make) {
    return spawn([](F f) -> Task<void> { co_await f(); }(std::move(make)));
  }

  // Runs `task` to completion and returns its value. Only for threads that are
  // not workers of this runtime (start-up, tests).
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the workers and the blocking pool and joins them. Idempotent.
  void shutdown();

  // The runtime whose worker or blocking thread calls this, or nullptr.
  static Runtime* current();

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::once_flag shutdown_once_;
  std::atomic<bool> stopping_{false};

  friend struct RuntimeAccess;
};

namespace detail {
// The blocking pool of the runtime the caller runs on; nullptr off-runtime.
asio::thread_pool* current_blocking_pool();
bool runtime_stopping();
// Marks the calling thread as running for `rt` until the guard ends, so that
// code on the blocking pool can find its runtime as well.
class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* rt);
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* previous_;
};
std::string describe_exception(std::exception_ptr e);
}  // namespace detail

// Runs `fn` on the blocking pool and resumes on the caller's executor with its
// result. A function that throws, or that never runs because the runtime is
// shutting down, yields a JoinError.
template <class F>
auto run_blocking(F fn) -> Task<std::expected<std::invoke_result_t<F>, JoinError>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, JoinError>;
  Runtime* rt = Runtime::current();
  asio::thread_pool* pool = detail::current_blocking_pool();
  if (pool == nullptr || detail::runtime_stopping()) {
    co_return Out(std::unexpect, JoinError{"blocking task was cancelled: runtime is not running"});
  }
  // g++ 12 destroys temporaries of a co_await expression twice: keep the
  // initiation in a named local and hand it over as an xvalue.
  auto initiation = [rt, pool, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*pool, [rt, fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          detail::CurrentRuntimeScope scope(rt);
          Out out = [&]() -> Out {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                return Out();
              } else {
                return Out(fn());
              }
            } catch (...) {
              return Out(std::unexpect, JoinError{"blocking task failed: " + detail::describe_exception(std::current_exception())});
            }
          }();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable { std::move(handler)(std::move(out)); });
        });
      };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

namespace detail {

// The completions of one execution context (the runtime's io_context) that
// threads outside it have still to finish. A service of that context: when
// the context ends, the callers still waiting are destroyed with it (as any
// pending operation is), while it still exists; finishing one later does
// nothing.
class ForeignCompletions final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  struct Slot {
    virtual ~Slot() = default;
  };
  struct Shared {
    std::mutex mu;
    bool down = false;  // the context has ended
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Slot>> waiting;
  };

  explicit ForeignCompletions(asio::execution_context& context);
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override;
  std::shared_ptr<Shared> shared_;
};

template <class T>
struct ForeignSlot final : ForeignCompletions::Slot {
  using Result = std::expected<T, JoinError>;
  ForeignSlot(asio::any_completion_handler<void(Result)> h, asio::executor_work_guard<asio::any_io_executor> w)
      : handler(std::move(h)), work(std::move(w)) {}
  asio::any_completion_handler<void(Result)> handler;
  asio::executor_work_guard<asio::any_io_executor> work;
};

}  // namespace detail

// The far end of an `await_completion`: finishes the awaiting caller once,
// from any thread, by posting its result to the caller's executor. Move-only.
// One that ends unfinished finishes the caller with a JoinError.
template <class T>
class Completion {
 public:
  using Result = std::expected<T, JoinError>;

  Completion(std::shared_ptr<detail::ForeignCompletions::Shared> shared, std::uint64_t id)
      : shared_(std::move(shared)), id_(id) {}
  Completion(Completion&& other) noexcept : shared_(std::move(other.shared_)), id_(other.id_) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      abandon();
      shared_ = std::move(other.shared_);
      id_ = other.id_;
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { abandon(); }

  void complete(T value) { finish(Result(std::move(value))); }
  void fail(std::string reason) { finish(Result(std::unexpect, JoinError{std::move(reason)})); }

 private:
  void abandon() {
    if (shared_) fail("the awaited work was abandoned");
  }
  void finish(Result result) {
    auto shared = std::exchange(shared_, nullptr);
    if (!shared) return;
    std::unique_ptr<detail::ForeignCompletions::Slot> slot;  // ends after the lock
    std::lock_guard lock(shared->mu);
    auto it = shared->waiting.find(id_);
    if (it == shared->waiting.end()) return;  // the context has ended
    slot = std::move(it->second);
    shared->waiting.erase(it);
    // Posted under the lock: the context cannot end in between.
    auto& typed = static_cast<detail::ForeignSlot<T>&>(*slot);
    auto ex = typed.work.get_executor();
    asio::post(ex, [h = std::move(typed.handler), w = std::move(typed.work), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
      w.reset();
    });
  }

  std::shared_ptr<detail::ForeignCompletions::Shared> shared_;
  std::uint64_t id_ = 0;
};

// Calls `start` with a Completion<T> (at once, on the caller's thread) and
// waits, without holding any thread, until it is finished; resumes on the
// caller's executor with its value, or with a JoinError when it was dropped
// unfinished. `start` hands the Completion on (to a queue another thread
// works through) and returns.
template <class T, class Start>
auto await_completion(Start start) -> Task<std::expected<T, JoinError>> {
  using Out = std::expected<T, JoinError>;
  // g++ 12 destroys temporaries of a co_await expression twice: keep the
  // initiation in a named local and hand it over as an xvalue.
  auto initiation = [start = std::move(start)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto& context = asio::query(work.get_executor(), asio::execution::context_as<asio::execution_context&>);
    auto shared = asio::use_service<detail::ForeignCompletions>(context).shared();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(shared->mu);
      if (shared->down) {
        auto ex = work.get_executor();
        asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(Out(std::unexpect, JoinError{"the runtime is not running"}));
        });
        return;
      }
      id = ++shared->next_id;
      shared->waiting.emplace(id, std::make_unique<detail::ForeignSlot<T>>(
                                      asio::any_completion_handler<void(Out)>(std::move(handler)), std::move(work)));
    }
    try {
      start(Completion<T>(std::move(shared), id));
    } catch (...) {
      // The Completion ended with the call: the caller gets its JoinError.
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

// Sleeps on the caller's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A wake-up flag with at most one stored wake-up (like a binary semaphore):
// `notify` without a waiter is kept for the next `wait`; several notifies
// before a wait still give one wake-up. With several waiters, a notify wakes
// the one that has waited longest. Shared by pointer; thread-safe.
class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  static std::shared_ptr<WakeSignal> create() { return std::shared_ptr<WakeSignal>(new WakeSignal()); }

  void notify();

  // Completes when notified (or at once, consuming a stored wake-up).
  Task<void> wait();

  // As wait, with a time limit: true when woken, false when the time ran out.
  // A notify that loses the race with the time-out is stored, never dropped.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);

  // Whether a wake-up is stored (for tests and diagnostics).
  bool has_stored_wakeup() const;

 private:
  WakeSignal() = default;
  // A waiting coroutine. It is owned by the wait's timer operation, never by
  // the signal: a coroutine that holds its own signal while it waits would
  // otherwise keep itself alive, and a runtime shut down with it still
  // waiting could never destroy it.
  struct Waiter;
  mutable std::mutex mu_;
  bool stored_ = false;
  std::deque<std::weak_ptr<Waiter>> waiters_;

  Task<bool> wait_impl(std::optional<std::chrono::steady_clock::duration> limit);
};

}  // namespace heathstall::core
