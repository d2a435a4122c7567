/*
 * Checks the stored sign-in token's expiry on a schedule. Each run hands check_token_expiry to the
 * blocking pool. That function reads the record from the credential store and extracts only the
 * expiry through parse_stored_tokens. It then overwrites the record text and compares the expiry
 * with the wall clock, emitting the refresh event when fewer than kRefreshWindowSecs remain.
 * create_job keeps the event emitter by pointer, so the emitter must outlive every run.
 */
#include "scheduler/jobs/token_refresh_check.hpp"

#include <limits>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"

namespace heathstall::scheduler::jobs::token_refresh_check {
namespace {

constexpr std::string_view kExpiryKey = "expires_at_unix_seconds";

std::int64_t unix_seconds(const platform::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // Wall time before the epoch counts as 0 rather than a negative number of seconds.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

core::Task<void> run(core::EventEmitter* events) {
  auto store = platform::credential_store();
  // The check copies the emitter pointer and the store into the lambda, and looks up the process
  // clock only when it runs.
  auto check = [events, store] { check_token_expiry(*events, *store, platform::clock()); };
  // A check that ended abnormally is dropped; the next period brings the next one.
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto blocking = core::run_blocking(std::move(check));
  (void)co_await std::move(blocking);
}

}  // namespace

std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text) {
  int expiry_keys = 0;
  // Counts the expiry key among the top-level object's keys while parsing. The parsed object would
  // keep only one value for a repeated key, so a duplicate could not be seen afterwards.
  const core::Json::parser_callback_t count = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    if (event == core::Json::parse_event_t::key && depth == 1 && parsed.get_ref<const std::string&>() == kExpiryKey) {
      ++expiry_keys;
    }
    // Returning true keeps every element, so the callback never changes the parse result.
    return true;
  };
  auto parsed = core::parse(text, count);
  // The reader's own text quotes the record around a fault (and so possibly a token).
  if (!parsed) return std::unexpected(core::error_without_input(std::move(parsed).error()));
  const core::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("invalid type: " + core::type_name(doc) + ", expected an object");
  if (expiry_keys == 0) return std::unexpected("missing field `expires_at_unix_seconds`");
  if (expiry_keys > 1) return std::unexpected("duplicate field `expires_at_unix_seconds`");
  const core::Json& value = doc[std::string(kExpiryKey)];
  // A non-negative integer may be held as unsigned, which is why the second test accepts it up to
  // INT64_MAX. For example, 9223372036854775808 (2^63) is rejected there.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return StoredTokens{value.get<std::int64_t>()};
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return StoredTokens{static_cast<std::int64_t>(value.get<std::uint64_t>())};
  }
  // A fraction such as 1.5, or an out-of-range number, gets the generic message. Non-numbers get
  // their type name, so the value itself never appears in the text.
  return std::unexpected(
      "invalid value for `expires_at_unix_seconds`: expected a signed 64-bit integer, found " +
      (value.is_number() ? std::string("a number outside that range or with a fraction") : core::type_name(value)));
}

void check_token_expiry(core::EventEmitter& events, platform::CredentialStore& store, const platform::Clock& clock) {
  auto text = store.read(kTokenService, kTokenAccount);
  if (!text) {
    // A missing record means nobody is signed in and is only a debug line. Any other read failure
    // is a warning with the store's message.
    if (text.error().kind == platform::CredentialErrorKind::NotFound) {
      core::log::debug(kTarget, "token_refresh_check: no token in keychain (not signed in)");
    } else {
      core::log::warn(kTarget, "token_refresh_check: keychain read failed", {{"error", text.error().message}});
    }
    return;
  }
  auto tokens = parse_stored_tokens(*text);
  // The record holds the tokens themselves: drop it before anything is logged.
  text->assign(text->size(), '\0');
  text->clear();
  if (!tokens) {
    core::log::warn(kTarget, "token_refresh_check: failed to parse token JSON", {{"error", tokens.error()}});
    return;
  }
  std::int64_t remaining = 0;
  // The subtraction can only overflow for a hugely negative expiry. It is then clamped to
  // INT64_MIN, which still falls inside the window. Example: an expiry of 1000 at a time of 900
  // leaves 100, which is below 300, so a refresh is requested.
  if (__builtin_sub_overflow(tokens->expires_at_unix_seconds, unix_seconds(clock), &remaining)) {
    remaining = std::numeric_limits<std::int64_t>::min();
  }
  // An expiry already past gives a negative remainder and also requests a refresh, again on every
  // run until the record changes.
  if (remaining < kRefreshWindowSecs) {
    core::log::info(kTarget, "token_refresh_check: token expiry imminent, refresh requested",
                    {{"remaining_secs", std::to_string(remaining)}});
    // The event carries a null payload. A failed emit is only logged, and the next period tries
    // again.
    if (auto sent = events.emit(kTokenRefreshNeededEvent, core::Json(nullptr)); !sent) {
      core::log::warn(kTarget, "token_refresh_check: failed to emit event", {{"error", sent.error()}});
    }
    return;
  }
  core::log::debug(kTarget, "token_refresh_check: token OK", {{"remaining_secs", std::to_string(remaining)}});
}

std::expected<RepeatingJob, SchedulerError> create_job(core::EventEmitter& events, const SchedulerOptions& options) {
  // Only this pointer is copied into the job and into each run, so the emitter must stay alive as
  // long as the scheduler runs the job.
  core::EventEmitter* target = &events;
  auto job = make_repeating_job(
      "token_refresh_check", kPeriod, [target](JobId, Scheduler&) { return run(target); }, options);
  if (job) core::log::info(kTarget, "token_refresh_check job registered (every 30s, 300s window)");
  return job;
}

}  // namespace heathstall::scheduler::jobs::token_refresh_check
