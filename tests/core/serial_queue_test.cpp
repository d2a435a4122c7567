/*
 * Checks SerialQueue, which runs posted jobs one at a time, in posting order, on a shared thread
 * pool. The queue does not end before its jobs do: finish() or its destructor runs whatever is
 * still pending. Once the pool no longer runs work, finish() runs the backlog on the calling
 * thread, and later posts run inline. Each test joins the pool only after the queue is gone.
 */
#include "core/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace heathstall::core {
namespace {

// The queue's destructor finishes all 100 jobs, so seen can be read afterwards without locking,
// and in order.
TEST(SerialQueue, RunsJobsInOrderAndFinishesThemBeforeItEnds) {
  boost::asio::thread_pool pool(4);
  std::vector<int> seen;
  {
    SerialQueue q(pool);
    for (int i = 0; i < 100; ++i) q.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  pool.join();
}

// Jobs from different posters may interleave, so only each poster's own order is checked.
TEST(SerialQueue, JobsPostedFromManyThreadsNeverOverlapAndKeepEachPostersOrder) {
  boost::asio::thread_pool pool(4);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kThreads);  // only touched by the queue's jobs
  {
    SerialQueue q(pool);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          q.post([&, t, i] {
            // fetch_add returns nonzero only if another job is still between its increment and
            // decrement, which would mean two jobs overlapped.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen[static_cast<std::size_t>(t)].push_back(i);
            running.fetch_sub(1);
          });
        }
      });
    }
    // All posting ends here; the jobs still queued finish when q is destroyed at the closing
    // brace.
    for (auto& p : posters) p.join();
  }
  EXPECT_FALSE(overlapped.load());
  for (int t = 0; t < kThreads; ++t) {
    const auto& s = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i) << t;
  }
  pool.join();
}

// A job posted when the pool no longer runs anything (the program is ending)
// still runs: at the latest when the queue finishes.
TEST(SerialQueue, JobsStillRunWhenThePoolHasStopped) {
  // A stopped and joined pool runs nothing posted to it, so only the queue itself can run these
  // jobs.
  boost::asio::thread_pool pool(1);
  pool.stop();
  pool.join();
  std::vector<int> seen;
  {
    SerialQueue q(pool);
    q.post([&] { seen.push_back(1); });
    q.post([&] { seen.push_back(2); });
    // Runs both pending jobs on this thread before returning, in posting order.
    q.finish();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    q.post([&] { seen.push_back(3); });  // after finish: runs at once, here
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace heathstall::core
