/*
 * Table-driven tests of the outbox's delivery policy: classify_response maps a status, a conflict
 * tag, the attempts so far, the channel and a Retry-After value to an outcome;
 * classify_transport_failure picks an outcome when no status came back; retry_not_before turns a
 * delay into a due time in milliseconds. Each outcome is reduced to a short text by describe, so a
 * whole table is checked with one EXPECT_EQ per row and the failing row's inputs are streamed
 * after it.
 */
#include "outbox/policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace heathstall::outbox::test {
namespace {

// One input row of classify_response; retry_after is in seconds, as the cases read 120 as 120000
// ms.
struct ClassifyCase {
  std::uint16_t status;
  std::optional<std::string> conflict;
  std::uint32_t attempts;
  std::string channel;
  std::optional<std::uint64_t> retry_after;
  std::string expected;  // "delivered", "duplicate", "mismatch", "client:{s}", "max", "retry:{ms}", "token"
};

// Retry is the last kind tested, so it takes whatever matched none of the tags above it.
std::string describe(const DeliveryOutcome& o) {
  if (o.is<DeliveryOutcome::Delivered>()) return "delivered";
  if (o.is<DeliveryOutcome::Duplicate>()) return "duplicate";
  if (o.is<DeliveryOutcome::FingerprintMismatch>()) return "mismatch";
  if (auto* c = o.get_if<DeliveryOutcome::ClientError>()) return "client:" + std::to_string(c->status);
  if (o.is<DeliveryOutcome::MaxAttemptsExceeded>()) return "max";
  if (o.is<DeliveryOutcome::TokenRefused>()) return "token";
  return "retry:" + std::to_string(o.get_if<DeliveryOutcome::Retry>()->delay_ms);
}

// In the expected outcomes, the back-off doubles from 1000 ms per attempt and stays at 60000 from
// attempt 6 on. im gives up at 11 attempts and ai at 7, while chat and any unknown channel never
// retry. A 401 is token at any attempt count. A Retry-After wins only when longer than the
// back-off (1 s at attempt 6 still gives 60000), and the largest value saturates rather than
// overflowing.
TEST(ClassifyResponse, EveryStatusClassAndConflictTag) {
  const std::vector<ClassifyCase> cases = {
      {200, {}, 0, "ai", {}, "delivered"},
      {201, {}, 0, "im", {}, "delivered"},
      {204, {}, 0, "chat", {}, "delivered"},
      {299, {}, 0, "im", {}, "delivered"},
      {400, {}, 0, "im", {}, "client:400"},
      {401, {}, 0, "im", {}, "token"},
      {401, {}, 11, "im", {}, "token"},
      {401, {}, 0, "chat", {}, "token"},
      {403, {}, 0, "im", {}, "client:403"},
      {413, {}, 0, "im", {}, "client:413"},
      {422, {}, 0, "im", {}, "client:422"},
      {404, {}, 0, "im", {}, "client:404"},
      {402, {}, 0, "im", {}, "client:402"},
      {302, {}, 0, "im", {}, "client:302"},
      {101, {}, 0, "im", {}, "client:101"},
      {600, {}, 0, "im", {}, "client:600"},
      {409, std::string("conflict=duplicate"), 0, "ai", {}, "duplicate"},
      {409, std::string("conflict=fingerprint_mismatch"), 0, "ai", {}, "mismatch"},
      {409, {}, 0, "ai", {}, "client:409"},
      {409, std::string("conflict=other"), 0, "ai", {}, "client:409"},
      {503, {}, 0, "im", {}, "retry:1000"},
      {500, {}, 1, "im", {}, "retry:2000"},
      {599, {}, 2, "im", {}, "retry:4000"},
      {408, {}, 3, "im", {}, "retry:8000"},
      {425, {}, 4, "im", {}, "retry:16000"},
      {429, {}, 5, "im", {}, "retry:32000"},
      {503, {}, 6, "im", {}, "retry:60000"},
      {503, {}, 10, "im", {}, "retry:60000"},
      {503, {}, 11, "im", {}, "max"},
      {503, {}, 6, "ai", {}, "retry:60000"},
      {503, {}, 7, "ai", {}, "max"},
      {503, {}, 0, "chat", {}, "max"},
      {503, {}, 0, "other", {}, "max"},
      {503, {}, 0, "im", 120, "retry:120000"},
      {503, {}, 6, "im", 1, "retry:60000"},
      {503, {}, 0, "im", std::numeric_limits<std::uint64_t>::max(), "retry:18446744073709551615"},
      {503, {}, std::numeric_limits<std::uint32_t>::max(), "im", {}, "max"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_response(c.status, c.conflict, c.attempts, c.channel, c.retry_after)), c.expected)
        << "status " << c.status << " attempts " << c.attempts << " channel " << c.channel;
  }
}

// Attempts are signed here: a negative count backs off like zero, and the int64 maximum is past
// every channel's limit.
TEST(ClassifyTransportFailure, RetriesWithTheBackoffUntilTheChannelsLimit) {
  struct Case {
    std::int64_t attempts;
    std::string channel;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "im", "retry:1000"},   {-5, "im", "retry:1000"}, {5, "im", "retry:32000"},
      {10, "im", "retry:60000"}, {11, "im", "max"},        {6, "ai", "retry:60000"},
      {7, "ai", "max"},          {0, "chat", "max"},       {std::numeric_limits<std::int64_t>::max(), "im", "max"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(classify_transport_failure(c.attempts, c.channel)), c.expected)
        << "attempts " << c.attempts << " channel " << c.channel;
  }
}

TEST(RetryNotBefore, JitterWithinTheDelayAndNeverPastAnHourAfterTheEnqueue) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::int64_t enqueued_at;
    std::int64_t now;
    std::uint64_t delay_ms;
    std::optional<std::uint64_t> random;
    std::int64_t expected;
  };
  // Jitter is random % (delay + 1): 7 gives 1007, and 501 wraps to 0, giving 1000. The hour cap:
  // 3599000 + 59999 would be 3658999, which is clamped to 3600000, one hour after the enqueue at
  // 0.
  const std::vector<Case> cases = {
      {0, 1'000, 0, 12345, 1'000},  // no delay: due now
      {0, 1'000, 500, 7, 1'007},    // random modulo delay + 1
      {0, 1'000, 500, 501, 1'000},
      {0, 1'000, 500, std::nullopt, 1'500},       // no random number: the whole delay
      {0, 3'599'000, 60'000, 59'999, 3'600'000},  // an hour after the enqueue at most
      {kMax - 1, kMax - 1, kMaxU, kMaxU, kMax},   // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_not_before(c.enqueued_at, c.now, c.delay_ms, c.random), c.expected)
        << "now " << c.now << " delay " << c.delay_ms;
  }
}

}  // namespace
}  // namespace heathstall::outbox::test
