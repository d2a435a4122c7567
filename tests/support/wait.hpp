// Waiting in tests for something another thread brings about.
//
// Threading: `wait_until` polls `done` on the calling thread; `done` must be
// safe to call there while the other threads run.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace heathstall::test {

// Polls `done` until it holds (true) or `limit` passes (false). The limit
// guards against a hang; it is not a speed check.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace heathstall::test
