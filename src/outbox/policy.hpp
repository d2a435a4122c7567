// The delivery policy, pure: how an answer of the service is classified, how
// many deliveries a channel allows, how long a retry waits (exponential
// back-off with full jitter, capped), and when a retried row is due.
//
// Threading: pure functions and constants; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace heathstall::outbox {

inline constexpr std::size_t kLastErrorMaxChars = 512;
inline constexpr std::int64_t kRetryCapAfterEnqueueMs = 3'600'000;
inline constexpr std::uint64_t kBackoffBaseMs = 500;
inline constexpr std::uint64_t kBackoffCapMs = 60'000;

struct DeliveryOutcome {
  struct Delivered {};
  struct Duplicate {};
  struct FingerprintMismatch {};
  struct ClientError {
    std::uint16_t status = 0;
    // What the service said of the refusal (TransportResponse::refusal), for the last error.
    std::optional<std::string> reason;
  };
  struct MaxAttemptsExceeded {};
  struct Retry {
    std::uint64_t delay_ms = 0;
  };
  // The service refused the access token (401): the row waits, unsent and
  // without using an attempt, for the page's next token. The service judges
  // a token's expiry by its own clock, which the local one may be far from.
  struct TokenRefused {};
  std::variant<Delivered, Duplicate, FingerprintMismatch, ClientError, MaxAttemptsExceeded, Retry, TokenRefused> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// Deliveries at most minus one: 8 for "ai", 12 for "im", 0 for any other text.
std::uint32_t attempt_limit(std::string_view channel_text);

// A stored attempt count as the policy counts it (clamped to 0..2^32-1).
std::uint32_t attempt_count(std::int64_t attempts);

// The attempt after `attempts` stored ones (saturating).
std::uint32_t next_attempt(std::int64_t attempts);

// The back-off of the n-th attempt: 500 ms * 2^n, at most 60 s.
std::uint64_t backoff_ms(std::uint32_t n);

// The decision about one answer; never fails. 401 is TokenRefused.
DeliveryOutcome classify_response(std::uint16_t status, const std::optional<std::string>& conflict,
                                  std::uint32_t attempts, std::string_view channel_text,
                                  std::optional<std::uint64_t> retry_after_secs);

// A delivery without an answer (or a failed account check) after `attempts`
// stored ones: MaxAttemptsExceeded at the channel's limit, else Retry with
// the back-off of the next attempt.
DeliveryOutcome classify_transport_failure(std::int64_t attempts, std::string_view channel_text);

// `delay_ms` shortened to `percent` of it (1..100; 100 leaves it as it is):
// the retry schedule of automated end-to-end runs. At least 1 ms of a
// delay that was not 0.
std::uint64_t scaled_delay(std::uint64_t delay_ms, std::uint32_t percent);

// The outcome with its retry delay scaled (other outcomes unchanged).
DeliveryOutcome scaled_outcome(DeliveryOutcome outcome, std::uint32_t percent);

// How long a conversation waits before it tries the service again after
// `tries` deliveries in a row that did not reach it (no attempt is counted for
// them): the back-off of the attempts, 1 s for the first, doubled up to 60 s.
// Any wake-up (the connection back, a new row) cuts the wait short.
std::uint64_t unreachable_wait_ms(std::uint32_t tries);

// When a retry after `delay_ms` is due: now plus a jitter drawn uniformly from
// 0..delay_ms out of `random` (the whole delay when no random number could be
// drawn), but never more than an hour after the row's enqueue.
std::int64_t retry_not_before(std::int64_t enqueued_at, std::int64_t now, std::uint64_t delay_ms,
                              std::optional<std::uint64_t> random);

}  // namespace heathstall::outbox
