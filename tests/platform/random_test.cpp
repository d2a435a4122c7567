#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace heathstall::platform {
namespace {

bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(SystemRandom, FillsEveryByteOfSmallAndLargeBuffers) {
  SystemRandom random;
  EXPECT_TRUE(random.fill({}).has_value());

  std::vector<std::byte> a(16), b(16);
  ASSERT_TRUE(random.fill(a).has_value());
  ASSERT_TRUE(random.fill(b).has_value());
  EXPECT_NE(a, b);

  // Larger than one getrandom call returns (32 MiB - 1), so the loop must go on
  // after a short read; the tail would stay zero otherwise.
  std::vector<std::byte> big(33 * 1024 * 1024);
  ASSERT_TRUE(random.fill(big).has_value());
  EXPECT_FALSE(all_zero(std::span(big).last(4096)));
}

TEST(RandomSource, ProcessWideSourceCanBeReplaced) {
  auto failing = std::make_shared<FailingRandom>("no entropy");
  set_random_source(failing);
  std::vector<std::byte> out(4);
  const auto r = random_source().fill(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no entropy");
  set_random_source(nullptr);
  EXPECT_TRUE(random_source().fill(out).has_value());
  EXPECT_NE(dynamic_cast<SystemRandom*>(&random_source()), nullptr);
}

}  // namespace
}  // namespace heathstall::platform
