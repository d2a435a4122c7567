/*
 * Checks the process-wide clock helpers. A ManualClock installed with set_clock drives now_ms,
 * now_unix_seconds and clock(), and set_clock(nullptr) puts a SystemClock back. The manual clock
 * moves its wall and monotonic readings together, and only on advance or set_wall.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace heathstall::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

struct ClockCase {
  std::chrono::nanoseconds since_epoch;
  std::int64_t ms;
  std::int64_t seconds;
};

TEST(Clock, WallMillisecondsAndSecondsAroundTheEpoch) {
  auto manual = std::make_shared<ManualClock>();
  set_clock(manual);
  // Milliseconds are truncated and held at 0 before the epoch, while seconds are floored: -1500 ms
  // gives 0 ms and -2 s, and 1 999 999 999 ns gives 1999 ms and 1 s.
  const std::vector<ClockCase> cases = {
      {std::chrono::nanoseconds(0), 0, 0},
      {milliseconds(1'700'000'000'123), 1'700'000'000'123, 1'700'000'000},
      {std::chrono::nanoseconds(1'999'999'999), 1'999, 1},  // millis are truncated, never rounded up
      {milliseconds(-1), 0, -1},                            // before the epoch: 0 ms
      {milliseconds(-1'500), 0, -2},
  };
  for (const auto& c : cases) {
    manual->set_wall(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(c.since_epoch)));
    EXPECT_EQ(now_ms(), c.ms) << c.since_epoch.count();
    EXPECT_EQ(now_unix_seconds(), c.seconds) << c.since_epoch.count();
  }
  // Reset here so that later tests see the system clock.
  set_clock(nullptr);
}

TEST(Clock, ManualClockMovesBothClocksOnlyWhenTold) {
  auto manual = std::make_shared<ManualClock>();
  set_clock(manual);
  const auto wall = clock().wall_now();
  const auto mono = clock().monotonic_now();
  EXPECT_EQ(clock().wall_now(), wall);
  manual->advance(std::chrono::seconds(5));
  EXPECT_EQ(clock().wall_now() - wall, std::chrono::seconds(5));
  EXPECT_EQ(clock().monotonic_now() - mono, std::chrono::seconds(5));
  // A fresh ManualClock starts at 1 700 000 000 s, so 5 s later now_ms reads that value plus 5000.
  EXPECT_EQ(now_ms(), 1'700'000'005'000);
  set_clock(nullptr);

  // Back on the system clock.
  EXPECT_GT(now_unix_seconds(), 1'700'000'000);
  EXPECT_NE(dynamic_cast<const SystemClock*>(&clock()), nullptr);
}

}  // namespace
}  // namespace heathstall::platform
