/*
 * Wraps the kernel's getrandom call in SystemRandom. The process-wide source lives in one
 * replaceable slot that starts out holding a SystemRandom. random_source and set_random_source
 * both go through that slot, so a replacement is seen by every later caller.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/replaceable.hpp"

namespace heathstall::platform {

std::expected<void, std::string> SystemRandom::fill(std::span<std::byte> out) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at offset `done`. An empty
  // span returns success without a call.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call only retries. Any other error ends the fill, and bytes already written
      // are left in place.
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

core::Replaceable<RandomSource>& slot() {
  static core::Replaceable<RandomSource> s(std::make_shared<SystemRandom>());
  return s;
}

}  // namespace

RandomSource& random_source() { return slot().get(); }

void set_random_source(std::shared_ptr<RandomSource> source) { slot().set(std::move(source)); }

}  // namespace heathstall::platform
