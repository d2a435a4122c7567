// Tests that run their own executable again as a child process.
//
// The parent test starts /proc/self/exe with --gtest_filter naming the child's
// entry point and a marker variable in the child's environment. The entry
// point is a TEST whose first line is HS_CHILD_PROCESS_ONLY(variable): it runs
// only in a process whose environment holds the variable and is skipped
// everywhere else (a plain run of the suite).
//
// Threading: `wait_for_child` blocks the calling thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "support/wait.hpp"

// Marks a child-process entry point: skipped unless `variable` is set.
#define HS_CHILD_PROCESS_ONLY(variable) \
  if (std::getenv(variable) == nullptr) GTEST_SKIP() << "runs only as a child process started by its parent test"

namespace heathstall::test {

// Whether this process is a child started with `variable` set.
inline bool is_child_process(const char* variable) { return std::getenv(variable) != nullptr; }

// Waits for the child `pid` to end and answers its wait status. A child still
// running after `limit` is killed and reaped, and the answer is nullopt. The
// limit guards against a hang; it is not a speed check.
inline std::optional<int> wait_for_child(pid_t pid,
                                         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  int status = 0;
  if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, limit)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace heathstall::test
