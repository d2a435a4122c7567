#include "outbox/ulid.hpp"

#include <cstddef>
#include <mutex>
#include <span>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace heathstall::outbox {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

struct Generator {
  std::mutex mu;
  std::uint64_t last_time = 0;
  std::array<std::uint8_t, 10> last_random{};
  bool started = false;
};

Generator& generator() {
  static Generator g;
  return g;
}

// Adds one to the 80-bit big-endian number; false on overflow (it wraps to 0).
bool increment(std::array<std::uint8_t, 10>& value) {
  for (std::size_t i = value.size(); i-- > 0;) {
    if (++value[i] != 0) return true;
  }
  return false;
}

std::array<std::uint8_t, 10> fresh_random(const std::array<std::uint8_t, 10>& fallback) {
  std::array<std::uint8_t, 10> out{};
  auto filled = platform::random_source().fill(std::as_writable_bytes(std::span(out)));
  if (!filled) {
    // Without the system source the id stays unique through the sequence alone.
    out = fallback;
    increment(out);
  }
  return out;
}

}  // namespace

std::string ulid_text(std::uint64_t time_ms, const std::array<std::uint8_t, 10>& random) {
  std::string out(kUlidLength, '0');
  time_ms &= kMaxTime;
  // 10 characters of time (50 bits, the top two always zero).
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[time_ms & 31];
    time_ms >>= 5;
  }
  // 16 characters of randomness: 80 bits, 5 at a time from the most significant.
  for (std::size_t c = 0; c < 16; ++c) {
    unsigned value = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      std::size_t bit = c * 5 + b;
      unsigned byte = random[bit / 8];
      value = (value << 1) | ((byte >> (7 - bit % 8)) & 1u);
    }
    out[10 + c] = kCrockford[value];
  }
  return out;
}

std::string new_ulid() {
  auto now = static_cast<std::uint64_t>(platform::now_ms());
  if (now > kMaxTime) now = kMaxTime;
  auto& g = generator();
  std::lock_guard lock(g.mu);
  if (!g.started || now > g.last_time) {
    g.last_time = now;
    g.last_random = fresh_random(g.last_random);
    g.started = true;
  } else if (!increment(g.last_random)) {
    // The random part is used up for this millisecond: move on to the next
    // one, keeping the id ahead of every earlier one.
    if (g.last_time < kMaxTime) ++g.last_time;
    g.last_random = fresh_random(g.last_random);
  }
  return ulid_text(g.last_time, g.last_random);
}

}  // namespace heathstall::outbox
