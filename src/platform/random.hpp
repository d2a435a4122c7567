// The operating system's cryptographic random source (getrandom).
//
// Threading: every function may be called from any thread; `fill` blocks only
// until the kernel's pool is initialised, at boot.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace heathstall::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or fails with the system's error text.
  virtual std::expected<void, std::string> fill(std::span<std::byte> out) = 0;
};

class SystemRandom final : public RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::byte> out) override;
};

// A source that always fails with the given text (tests of failure paths).
class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(std::string message) : message_(std::move(message)) {}
  std::expected<void, std::string> fill(std::span<std::byte>) override { return std::unexpected(message_); }

 private:
  std::string message_;
};

// The process-wide source (SystemRandom unless replaced).
RandomSource& random_source();
void set_random_source(std::shared_ptr<RandomSource> source);

}  // namespace heathstall::platform
