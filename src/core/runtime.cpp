#include "core/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/log.hpp"

namespace heathstall::core {
namespace {

thread_local Runtime* tl_runtime = nullptr;

}  // namespace

struct RuntimeAccess {
  static bool stopping(const Runtime& rt) { return rt.stopping_.load(std::memory_order_acquire); }
};

namespace detail {

asio::thread_pool* current_blocking_pool() {
  return tl_runtime == nullptr ? nullptr : &tl_runtime->blocking_pool();
}

CurrentRuntimeScope::CurrentRuntimeScope(Runtime* rt) : previous_(tl_runtime) { tl_runtime = rt; }
CurrentRuntimeScope::~CurrentRuntimeScope() { tl_runtime = previous_; }

bool runtime_stopping() { return tl_runtime == nullptr || RuntimeAccess::stopping(*tl_runtime); }

std::string describe_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
  return "no exception";
}

}  // namespace detail

namespace detail {

ForeignCompletions::ForeignCompletions(asio::execution_context& context)
    : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

void ForeignCompletions::shutdown() {
  std::unordered_map<std::uint64_t, std::unique_ptr<Slot>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->down = true;
    dropped.swap(shared_->waiting);
  }
  // `dropped` ends here, outside the lock: the waiting callers end with it
  // while the context still exists.
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (!shared_) return;
  auto shared = shared_;
  asio::dispatch(shared->strand, [shared] { shared->signal.emit(asio::cancellation_type::all); });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  const unsigned n = options.workers == 0 ? 1 : options.workers;
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      tl_runtime = this;
      io_.run();
      tl_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return tl_runtime; }

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    stopping_.store(true, std::memory_order_release);
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  });
}

TaskHandle Runtime::spawn(Task<void> task) {
  auto shared = std::make_shared<TaskHandle::Shared>(asio::make_strand(io_));
  TaskHandle handle;
  handle.shared_ = shared;
  asio::co_spawn(shared->strand, std::move(task),
                 asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr e) {
                   if (e) {
                     log::plain(log::Level::Error, "runtime task ended with an exception: " + detail::describe_exception(e));
                   }
                   shared->finished.store(true, std::memory_order_release);
                 }));
  return handle;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct WakeSignal::Waiter {
  std::optional<asio::any_completion_handler<void(bool)>> handler;  // empty once completed
  asio::any_io_executor executor;                                     // the waiting coroutine's executor
  std::weak_ptr<asio::steady_timer> timer;
};

void WakeSignal::notify() {
  std::unique_lock lock(mu_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = waiters_.front().lock();
    waiters_.pop_front();
    if (!w || !w->handler) continue;
    auto handler = std::move(*w->handler);
    w->handler.reset();
    lock.unlock();
    // The wait's timer is of no use now; cancelling it ends its operation (and
    // with it the waiter) on the timer's own executor.
    asio::post(w->executor, [h = std::move(handler), timer = w->timer]() mutable {
      if (auto t = timer.lock()) t->cancel();
      std::move(h)(true);
    });
    return;
  }
  stored_ = true;
}

bool WakeSignal::has_stored_wakeup() const {
  std::lock_guard lock(mu_);
  return stored_;
}

Task<void> WakeSignal::wait() { co_await wait_impl(std::nullopt); }

Task<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration limit) { co_return co_await wait_impl(limit); }

Task<bool> WakeSignal::wait_impl(std::optional<std::chrono::steady_clock::duration> limit) {
  {
    std::lock_guard lock(mu_);
    if (stored_) {
      stored_ = false;
      co_return true;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  // Named local, not a temporary inside the co_await (g++ 12 destroys those twice).
  auto initiation = [self, ex, limit](auto handler) {
        // Once the waiter is registered and the lock released, a notify on
        // another thread can resume the coroutine, which destroys this lambda
        // with its frame: from there on only locals may be used.
        const std::shared_ptr<WakeSignal> me = self;
        std::unique_lock lock(me->mu_);
        if (me->stored_) {
          // A notify slipped in between the check above and this registration.
          me->stored_ = false;
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
          return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->handler.emplace(std::move(handler));
        waiter->executor = ex;
        // A wait without a limit still has a timer, one that never fires: its
        // operation is what owns the waiter, so that a runtime destroyed with
        // the coroutine still waiting destroys the coroutine too.
        auto timer = limit ? std::make_shared<asio::steady_timer>(ex, *limit)
                           : std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        waiter->timer = timer;
        me->waiters_.push_back(waiter);
        // The entry is completed under the lock by whichever comes first, the
        // notify or the time-out, so both can never complete the same waiter,
        // and a notify after the time-out is stored. The wait starts before
        // the lock is released: a notify cancels the timer from another
        // thread, and a timer must not be used by two threads at once.
        timer->async_wait([me, waiter, timer](const boost::system::error_code&) {
          std::unique_lock lk(me->mu_);
          if (!waiter->handler) return;  // notified first
          auto h = std::move(*waiter->handler);
          waiter->handler.reset();
          std::erase_if(me->waiters_, [&](const std::weak_ptr<Waiter>& entry) {
            return !entry.owner_before(waiter) && !waiter.owner_before(entry);
          });
          lk.unlock();
          asio::post(waiter->executor, [h = std::move(h)]() mutable { std::move(h)(false); });
        });
        lock.unlock();
      };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

}  // namespace heathstall::core
