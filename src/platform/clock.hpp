// Wall clock and monotonic clock behind one interface so that time-driven code
// (back-pressure window, retry times, scheduler, token check) can be tested
// with a clock the test moves.
//
// Threading: every function may be called from any thread; the clocks are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace heathstall::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)))
      : wall_ns_(wall_start.time_since_epoch().count()), mono_ns_(0) {}

  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_ns_.load()));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono_ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) {
    wall_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    mono_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_;
};

// The system's clocks with the wall clock moved by a fixed offset: a machine
// whose clock is ahead of (or behind) the rest of the world. Thread-safe.
class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(std::chrono::system_clock::duration offset) : offset_(offset) {}
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now() + offset_; }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }

 private:
  const std::chrono::system_clock::duration offset_;
};

// The process-wide clock (SystemClock unless replaced).
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> clock);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_ms();
// Wall-clock whole seconds since the Unix epoch (may be negative before it).
std::int64_t now_unix_seconds();

}  // namespace heathstall::platform
