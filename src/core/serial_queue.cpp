#include "core/serial_queue.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace heathstall::core {

struct SerialQueue::State : std::enable_shared_from_this<State> {
  explicit State(boost::asio::thread_pool& p) : pool(p) {}

  // Takes the next job; empty when there is none (and the pump then ends).
  std::function<void()> take() {
    std::lock_guard lock(mu);
    if (jobs.empty()) {
      pump_posted = false;
      return {};
    }
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  // Runs jobs until none is left. Each job runs under `running`, so the pump
  // and finish() never run two at once and keep the order of the posts.
  void drain() {
    for (;;) {
      std::lock_guard run(running);
      std::function<void()> job = take();
      if (!job) return;
      job();
    }
  }

  boost::asio::thread_pool& pool;
  std::mutex running;  // held while a job runs
  std::mutex mu;       // guards the fields below
  std::deque<std::function<void()>> jobs;
  bool pump_posted = false;
  bool finished = false;
};

SerialQueue::SerialQueue(boost::asio::thread_pool& pool) : state_(std::make_shared<State>(pool)) {}

SerialQueue::~SerialQueue() { finish(); }

void SerialQueue::post(std::function<void()> job) {
  bool inline_run = false;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (state_->finished) {
      inline_run = true;
    } else if (!state_->pump_posted) {
      state_->pump_posted = true;
      boost::asio::post(state_->pool, [state = state_] { state->drain(); });
    }
  }
  if (inline_run) state_->drain();
}

void SerialQueue::finish() {
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
  }
  state_->drain();
}

}  // namespace heathstall::core
