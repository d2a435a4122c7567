/*
 * Checks that hash_id is deterministic and tells ids apart, that it gives fixed results for two
 * known inputs, and that every output is 16 lowercase hex characters, including for empty,
 * non-ASCII and long inputs.
 */
#include "outbox/telemetry.hpp"

#include <gtest/gtest.h>

namespace heathstall::outbox {
namespace {

TEST(HashId, IsTheSaltedSha256PrefixInLowercaseHex) {
  // SHA-256("nul-pep") and SHA-256("nul-pep" "conv-1"), first 8 bytes.
  EXPECT_EQ(hash_id(""), "4e15ca2eedcd09bb");
  EXPECT_EQ(hash_id("conv-1"), "0ae52323ee90b3b5");
  EXPECT_EQ(hash_id("conv-1"), hash_id("conv-1"));
  EXPECT_NE(hash_id("conv-1"), hash_id("conv-2"));
  for (const char* id : {"", "a", "u1:u2", "Zürich-😀", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto h = hash_id(id);
    ASSERT_EQ(h.size(), 16u) << id;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace heathstall::outbox
