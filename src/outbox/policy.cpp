/*
 * Turns a delivery's answer, or a delivery with no answer, into an outcome and a due time. Both
 * classifiers count the next attempt, compare it with the channel's limit and take that attempt's
 * back-off. scaled_outcome may then shorten the delay, and retry_not_before turns it into a
 * jittered due time. Arithmetic that could overflow saturates.
 */
#include "outbox/policy.hpp"

#include <algorithm>
#include <limits>

#include "outbox/transport.hpp"

namespace heathstall::outbox {
namespace {

// A sum past the int64 range sticks at the end that b's sign points to.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A product past uint64 gives its maximum, as a huge Retry-After in seconds times 1000 would.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

std::uint32_t attempt_limit(std::string_view channel_text) {
  if (channel_text == "ai") return 8;
  if (channel_text == "im") return 12;
  return 0;
}

std::uint32_t attempt_count(std::int64_t attempts) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(attempts, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t next_attempt(std::int64_t attempts) {
  const std::uint32_t count = attempt_count(attempts);
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

std::uint64_t backoff_ms(std::uint32_t n) {
  // Besides the cap, this return keeps a large n from shifting past 64 bits. Example: n=3 gives
  // 500<<3 = 4,000 ms.
  if (n >= 7) return kBackoffCapMs;  // 500 * 2^7 is beyond the cap already
  return std::min<std::uint64_t>(kBackoffBaseMs << n, kBackoffCapMs);
}

DeliveryOutcome classify_response(std::uint16_t status, const std::optional<std::string>& conflict,
                                  std::uint32_t attempts, std::string_view channel_text,
                                  std::optional<std::uint64_t> retry_after_secs) {
  if (status >= 200 && status <= 299) return {DeliveryOutcome::Delivered{}};
  if (status == 401) return {DeliveryOutcome::TokenRefused{}};
  if (status == 400 || status == 403 || status == 413 || status == 422) {
    return {DeliveryOutcome::ClientError{status, std::nullopt}};
  }
  if (status == 409) {
    if (conflict == kConflictFingerprintMismatch) return {DeliveryOutcome::FingerprintMismatch{}};
    if (conflict == kConflictDuplicate) return {DeliveryOutcome::Duplicate{}};
    return {DeliveryOutcome::ClientError{status, std::nullopt}};
  }
  const bool retryable = (status >= 500 && status <= 599) || status == 408 || status == 425 || status == 429;
  if (!retryable) return {DeliveryOutcome::ClientError{status, std::nullopt}};
  // The attempt being decided is the stored count plus one. Example: "ai" with 7 stored gives n=8,
  // which reaches the limit 8 and ends the row. Any other channel has limit 0, so a retryable
  // answer ends it at once.
  const std::uint32_t n = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  if (n >= attempt_limit(channel_text)) return {DeliveryOutcome::MaxAttemptsExceeded{}};
  std::uint64_t delay = backoff_ms(n);
  // Retry-After only lengthens the wait: 2 s against a back-off of 4,000 ms stays 4,000 ms.
  if (retry_after_secs) delay = std::max(delay, saturating_mul(*retry_after_secs, 1000));
  return {DeliveryOutcome::Retry{delay}};
}

DeliveryOutcome classify_transport_failure(std::int64_t attempts, std::string_view channel_text) {
  const std::uint32_t n = next_attempt(attempts);
  if (n >= attempt_limit(channel_text)) return {DeliveryOutcome::MaxAttemptsExceeded{}};
  return {DeliveryOutcome::Retry{backoff_ms(n)}};
}

std::uint64_t scaled_delay(std::uint64_t delay_ms, std::uint32_t percent) {
  if (delay_ms == 0 || percent >= 100) return delay_ms;
  // A percent of 0 counts as 1.
  const std::uint64_t pct = std::max<std::uint32_t>(percent, 1);
  // delay / 100 * pct + (delay % 100) * pct / 100 keeps the product in range.
  const std::uint64_t scaled = delay_ms / 100 * pct + delay_ms % 100 * pct / 100;
  // Example: 1,234 ms at 10% gives 12*10 + 34*10/100 = 123 ms, and 50 ms at 1% gives 0, raised to
  // 1.
  return std::max<std::uint64_t>(scaled, 1);
}

DeliveryOutcome scaled_outcome(DeliveryOutcome outcome, std::uint32_t percent) {
  if (auto* retry = std::get_if<DeliveryOutcome::Retry>(&outcome.value)) {
    retry->delay_ms = scaled_delay(retry->delay_ms, percent);
  }
  return outcome;
}

// Zero tries counts as one: 1,000 ms, then 2,000 ms for two.
std::uint64_t unreachable_wait_ms(std::uint32_t tries) { return backoff_ms(std::max<std::uint32_t>(tries, 1)); }

std::int64_t retry_not_before(std::int64_t enqueued_at, std::int64_t now, std::uint64_t delay_ms,
                              std::optional<std::uint64_t> random) {
  std::uint64_t jitter = 0;
  if (delay_ms != 0) {
    // With the delay at its maximum, delay_ms + 1 would wrap to 0 and the modulo would divide by
    // zero, so the raw number is used.
    jitter = random ? (delay_ms == std::numeric_limits<std::uint64_t>::max() ? *random : *random % (delay_ms + 1))
                    : delay_ms;
  }
  const auto jitter_signed =
      static_cast<std::int64_t>(std::min<std::uint64_t>(jitter, std::numeric_limits<std::int64_t>::max()));
  // Once now is past the enqueue-plus-one-hour cap, the cap lies in the past, so the row is due at
  // once.
  return std::min(saturating_add(enqueued_at, kRetryCapAfterEnqueueMs), saturating_add(now, jitter_signed));
}

}  // namespace heathstall::outbox
