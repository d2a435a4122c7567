#include "platform/clock.hpp"

#include <mutex>
#include <vector>

namespace heathstall::platform {
namespace {

// The active clock is read on every time query, so it sits behind an atomic
// pointer. Replaced clocks are kept alive: a caller may still hold the
// reference that clock() returned.
struct ClockSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<const Clock>> owned;
  std::atomic<const Clock*> current{nullptr};
};

ClockSlot& slot() {
  static ClockSlot s;
  return s;
}

const SystemClock kSystemClock;

}  // namespace

const Clock& clock() {
  const Clock* c = slot().current.load(std::memory_order_acquire);
  return c != nullptr ? *c : kSystemClock;
}

void set_clock(std::shared_ptr<const Clock> clock) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  const Clock* raw = clock.get();
  if (clock) s.owned.push_back(std::move(clock));
  s.current.store(raw, std::memory_order_release);
}

std::int64_t now_ms() {
  const auto since_epoch = clock().wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_unix_seconds() {
  return std::chrono::floor<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
}

}  // namespace heathstall::platform
