/*
 * Keeps the process-wide clock in a replaceable slot that starts as the system clock, and turns
 * its wall time into epoch milliseconds or seconds.
 */
#include "platform/clock.hpp"

#include "core/replaceable.hpp"

namespace heathstall::platform {
namespace {

core::Replaceable<const Clock>& slot() {
  static core::Replaceable<const Clock> s(std::make_shared<const SystemClock>());
  return s;
}

}  // namespace

const Clock& clock() { return slot().get(); }

void set_clock(std::shared_ptr<const Clock> clock) { slot().set(std::move(clock)); }

std::int64_t now_ms() {
  const auto since_epoch = clock().wall_now().time_since_epoch();
  // A wall time before the epoch gives 0 here, while now_unix_seconds floors instead and goes
  // negative: 1 ns before the epoch gives -1.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_unix_seconds() {
  return std::chrono::floor<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
}

}  // namespace heathstall::platform
