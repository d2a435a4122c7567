#include "platform/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace heathstall::platform {

std::expected<void, std::string> SystemRandom::fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Replaced sources stay alive: a caller may still hold the reference that
// random_source() returned.
struct RandomSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<RandomSource>> owned;
  std::atomic<RandomSource*> current{nullptr};
};

RandomSlot& slot() {
  static RandomSlot s;
  return s;
}

}  // namespace

RandomSource& random_source() {
  static SystemRandom system_random;
  RandomSource* r = slot().current.load(std::memory_order_acquire);
  return r != nullptr ? *r : system_random;
}

void set_random_source(std::shared_ptr<RandomSource> source) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  RandomSource* raw = source.get();
  if (source) s.owned.push_back(std::move(source));
  s.current.store(raw, std::memory_order_release);
}

}  // namespace heathstall::platform
