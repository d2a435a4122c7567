// Jobs that run one after another, in the order they were posted, on the
// runtime's blocking pool (as Chromium's sequenced task runners run on its
// thread pool): for work that blocks and must not overlap, such as a
// facility's files and key derivation, without a thread of its own.
//
// `finish()` (also run by the destructor) runs the jobs still waiting on the
// calling thread, after the one a pool thread may be running: a job posted
// just before the program ends (a store's save) is never dropped, even when
// the pool has stopped by then.
//
// Threading: `post` may be called from any thread; jobs never run two at a
// time. `finish` runs on its caller's thread.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace heathstall::core {

class SerialQueue {
 public:
  explicit SerialQueue(boost::asio::thread_pool& pool);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job);

  // Runs the waiting jobs here; later posts run here too, at once.
  void finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace heathstall::core
