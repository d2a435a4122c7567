// The sign-in token check: every 30 s, reads the expiry of the token record
// that the front end keeps in the credential store and asks the front end to
// refresh its tokens when fewer than 300 s remain. It only reads the record,
// never writes it, and never logs or passes on a token.
//
// Threading: the job runs as a task of the runtime (scheduler/scheduler.hpp)
// and does the check itself on the blocking pool; `parse_stored_tokens` is
// pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/event_emitter.hpp"
#include "identity.hpp"
#include "log_targets.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "scheduler/scheduler.hpp"

namespace heathstall::scheduler::jobs::token_refresh_check {

inline constexpr std::string_view kTarget = log_targets::kTokenRefreshCheck;
inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr std::int64_t kRefreshWindowSecs = 300;

// The credential item of the token record: the item the credential commands
// store for the page's key "heathstall_oauth_tokens".
inline constexpr const char* kTokenService = identity::kIdentifier.data();  // a literal: NUL-terminated
inline constexpr const char* kTokenAccount = "supabase_heathstall_oauth_tokens";

inline constexpr std::string_view kTokenRefreshNeededEvent = "scheduler://token-refresh-needed";

// The part of the token record that the check reads.
struct StoredTokens {
  std::int64_t expires_at_unix_seconds = 0;
};

// Reads the record: one object whose key "expires_at_unix_seconds" stands
// once with an integer in the signed 64-bit range; other keys are skipped.
// The error text never quotes the record.
std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text);

// One run of the check. Blocking: run it on the blocking pool.
void check_token_expiry(core::EventEmitter& events, platform::CredentialStore& store, const platform::Clock& clock);

// The repeating job (30 s); writes its registration line.
std::expected<RepeatingJob, SchedulerError> create_job(core::EventEmitter& events, const SchedulerOptions& options);

}  // namespace heathstall::scheduler::jobs::token_refresh_check
