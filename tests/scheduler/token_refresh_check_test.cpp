// The token check against an in-memory credential store and a clock the test
// sets: the outcomes of one run, their log lines, the refresh request, and
// that no token ever reaches a log line or the event.
#include "scheduler/jobs/token_refresh_check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace heathstall::scheduler::jobs::token_refresh_check {
namespace {

using core::log::Level;
using namespace std::chrono_literals;

// The fixed now, in seconds, that every case's expiry is measured against.
constexpr std::int64_t kNow = 1'700'000'000;

struct Emitted {
  std::string name;
  core::Json payload;
};

class RecordingEmitter final : public core::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    std::lock_guard lock(mu);
    // A failing emitter records nothing, so a run against a closed bus leaves events empty.
    if (fail) return std::unexpected("the event bus is closed");
    events.push_back({std::string(event), payload});
    return {};
  }
  std::mutex mu;
  std::vector<Emitted> events;
  bool fail = false;
};

struct Line {
  Level level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    core::log::set_filter_for_test(*core::log::Filter::parse("heathstall_desktop_lib=trace"), false);
    core::log::set_structured_sink([this](Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(line)});
    });
    // Both sinks feed one list, so a line is caught whichever sink the logger uses.
    core::log::set_plain_sink([this](Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(line)});
    });
  }
  ~LogCapture() {
    core::log::set_structured_sink({});
    core::log::set_plain_sink({});
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

std::string record(const std::string& expiry) {
  // The expiry is pasted in as raw text, so cases can put fractions, strings or overflowing
  // numbers there. Both tokens carry SECRET, so any leak into a log line or error text shows up.
  return R"({"access_token":"SECRET-ACCESS-1f3a","refresh_token":"SECRET-REFRESH-9c2d","expires_at_unix_seconds":)" +
         expiry + R"(,"token_type":"bearer","scope":"openid"})";
}

struct Case {
  const char* name;
  std::optional<std::string> stored;  // nullopt: no item
  Level level;
  std::string message;
  std::optional<std::int64_t> remaining;  // the remaining_secs field, when the line has one
  bool event;
};

// ctest lists a case by its name (the default print is the record's raw bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TokenCheckTest : public ::testing::TestWithParam<Case> {};

// One run of check_token_expiry must write exactly one line on kTarget. That line carries
// remaining_secs only when an expiry was read, adds error= on warnings and never includes SECRET.
// The run emits at most one event, and that event has a null payload.
TEST_P(TokenCheckTest, OneRunLogsItsOutcomeAndAsksForRefreshBelowTheWindow) {
  const Case& c = GetParam();
  LogCapture capture;
  RecordingEmitter events;
  platform::MemoryCredentialStore store;
  if (c.stored) {
    // The record lives at kTokenService and kTokenAccount, the item the check reads.
    ASSERT_TRUE(store.write(kTokenService, kTokenAccount, *c.stored, "tokens"));
  }
  // Part of a second past kNow: the fraction is dropped.
  platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow) + 999ms));

  // The store, the clock and the emitter are all passed in, so each case supplies its own.
  check_token_expiry(events, store, clock);

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << c.name;
  EXPECT_EQ(lines[0].level, c.level);
  EXPECT_EQ(lines[0].target, kTarget);
  EXPECT_NE(lines[0].text.find(": " + c.message), std::string::npos) << lines[0].text;
  if (c.remaining) {
    EXPECT_TRUE(lines[0].text.ends_with(" remaining_secs=" + std::to_string(*c.remaining))) << lines[0].text;
  } else {
    EXPECT_EQ(lines[0].text.find("remaining_secs"), std::string::npos);
  }
  if (c.level == Level::Warn) {
    EXPECT_NE(lines[0].text.find(" error="), std::string::npos) << lines[0].text;
  }
  EXPECT_EQ(lines[0].text.find("SECRET"), std::string::npos) << lines[0].text;

  ASSERT_EQ(events.events.size(), c.event ? 1u : 0u);
  if (c.event) {
    EXPECT_EQ(events.events[0].name, "scheduler://token-refresh-needed");
    EXPECT_TRUE(events.events[0].payload.is_null());
  }
}

// Every malformed record ends here, at Warn, with no remaining_secs and no event. That covers a
// missing, fractional, exponent, string, null or repeated expiry, one past the largest 64-bit
// integer, a trailing value or NUL after the object, a non-object, and text cut off or broken
// after a token.
const std::string kParse = "token_refresh_check: failed to parse token JSON";
// Written at Debug when 300 s or more remain, as with kNow + 300 or kNow + 3600. An expiry key
// inside a nested object is ignored; only the top-level one counts.
const std::string kOk = "token_refresh_check: token OK";
// Written at Info with one refresh event when fewer than 300 s remain: kNow + 299 gives 299, kNow
// gives 0 and kNow - 3600 gives -3600. Whitespace around the object is accepted.
const std::string kSoon = "token_refresh_check: token expiry imminent, refresh requested";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TokenCheckTest,
    ::testing::Values(
        Case{"no record", std::nullopt, Level::Debug, "token_refresh_check: no token in keychain (not signed in)",
             std::nullopt, false},
        Case{"300 s ahead", record(std::to_string(kNow + 300)), Level::Debug, kOk, 300, false},
        Case{"299 s ahead", record(std::to_string(kNow + 299)), Level::Info, kSoon, 299, true},
        Case{"expires now", record(std::to_string(kNow)), Level::Info, kSoon, 0, true},
        Case{"expired", record(std::to_string(kNow - 3600)), Level::Info, kSoon, -3600, true},
        Case{"far ahead", record(std::to_string(kNow + 3600)), Level::Debug, kOk, 3600, false},
        Case{"only the expiry", " \n{\"expires_at_unix_seconds\": " + std::to_string(kNow + 10) + "}\t", Level::Info,
             kSoon, 10, true},
        Case{"expiry first, nested extras",
             "{\"expires_at_unix_seconds\":" + std::to_string(kNow + 500) +
                 ",\"access_token\":\"SECRET-A\",\"extra\":{\"expires_at_unix_seconds\":1,\"k\":[1,2,{\"x\":null}]}}",
             Level::Debug, kOk, 500, false},
        Case{"missing expiry", R"({"access_token":"SECRET-A","refresh_token":"SECRET-R"})", Level::Warn, kParse,
             std::nullopt, false},
        Case{"fractional expiry", record(std::to_string(kNow) + ".5"), Level::Warn, kParse, std::nullopt, false},
        Case{"exponent expiry", record("1.7e9"), Level::Warn, kParse, std::nullopt, false},
        Case{"string expiry", record("\"" + std::to_string(kNow) + "\""), Level::Warn, kParse, std::nullopt, false},
        Case{"null expiry", record("null"), Level::Warn, kParse, std::nullopt, false},
        Case{"beyond 64 bits", record("9223372036854775808"), Level::Warn, kParse, std::nullopt, false},
        Case{"repeated expiry",
             "{\"expires_at_unix_seconds\":" + std::to_string(kNow + 900) +
                 ",\"expires_at_unix_seconds\":" + std::to_string(kNow) + "}",
             Level::Warn, kParse, std::nullopt, false},
        Case{"trailing value", record(std::to_string(kNow)) + " {\"access_token\":\"SECRET-B\"}", Level::Warn, kParse,
             std::nullopt, false},
        Case{"not an object", "[" + std::to_string(kNow) + "]", Level::Warn, kParse, std::nullopt, false},
        Case{"cut-off token", R"({"access_token":"SECRET-ACCESS-unterminated)", Level::Warn, kParse, std::nullopt,
             false},
        Case{"broken after a token", R"({"access_token":"SECRET-ACCESS-x", oops})", Level::Warn, kParse, std::nullopt,
             false},
        Case{"overflowing expiry", record("1e999"), Level::Warn, kParse, std::nullopt, false},
        Case{"NUL after the record", record(std::to_string(kNow + 3600)) + std::string(1, '\0') + "SECRET-C",
             Level::Warn, kParse, std::nullopt, false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Test names may hold only letters, digits and underscores, so "300 s ahead" becomes
      // 300_s_ahead.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The reader's own texts quote the record around a fault; the check's never do.
TEST(TokenCheck, ParseErrorsNeverQuoteTheRecord) {
  // Each fault sits next to or inside a quoted value, and the second field is text that must not
  // appear in the error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"expires_at_unix_seconds":1e999})", "1e999"},
      {R"({"access_token":"SECRET-A", oops})", "SECRET-A"},
      {R"({"access_token":"SECRET-A")", "SECRET"},
  };
  for (const auto& [text, quoted] : cases) {
    // The error text must say something, yet include none of the quoted part.
    const auto parsed = parse_stored_tokens(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().find(quoted), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().empty());
  }
}

// A store failure writes one Warn with the store's message and ends the run. An emit failure comes
// after the Info refresh line, as a second Warn with the emitter's message.
TEST(TokenCheck, StoreAndBusFailuresAreWarningsWithTheirError) {
  LogCapture capture;
  RecordingEmitter events;
  platform::MemoryCredentialStore store;
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};

  store.fail_with(platform::CredentialError{platform::CredentialErrorKind::Unavailable, "no secret service"});
  check_token_expiry(events, store, clock);
  // Clearing the injected failure lets the next run read normally.
  store.fail_with(std::nullopt);

  ASSERT_TRUE(store.write(kTokenService, kTokenAccount, record(std::to_string(kNow + 1)), "tokens"));
  // The next run finds 1 s left, which is below the window, so it tries to emit and the emitter
  // refuses.
  events.fail = true;
  check_token_expiry(events, store, clock);

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_TRUE(lines[0].text.ends_with(": token_refresh_check: keychain read failed error=no secret service"))
      << lines[0].text;
  EXPECT_EQ(lines[1].level, Level::Info);
  EXPECT_TRUE(lines[1].text.ends_with(kSoon + " remaining_secs=1"));
  EXPECT_EQ(lines[2].level, Level::Warn);
  EXPECT_TRUE(lines[2].text.ends_with(": token_refresh_check: failed to emit event error=the event bus is closed"))
      << lines[2].text;
  // Neither run leaves an event: the first never got that far, and the second was refused.
  EXPECT_TRUE(events.events.empty());
}

TEST(TokenCheck, ReadsOnlyTheCredentialCommandsItemAndNeverWritesIt) {
  LogCapture capture;
  RecordingEmitter events;
  platform::MemoryCredentialStore store;
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // The page's key without the credential commands' prefix is not the record.
  ASSERT_TRUE(store.write("uk.heathstall.desktop", "heathstall_oauth_tokens", record(std::to_string(kNow)), "x"));
  // The run finds nothing, so no refresh event is raised even though that item expires now.
  check_token_expiry(events, store, clock);
  EXPECT_TRUE(events.events.empty());

  const std::string stored = record(std::to_string(kNow));
  // The prefixed account is the one the check reads, and an expiry of kNow leaves 0 s, which is
  // below the window.
  ASSERT_TRUE(store.write("uk.heathstall.desktop", "supabase_heathstall_oauth_tokens", stored, "x"));
  check_token_expiry(events, store, clock);
  check_token_expiry(events, store, clock);
  EXPECT_EQ(events.events.size(), 2u);  // every run asks again
  // The item is byte for byte as written, so the check does not rewrite it.
  EXPECT_EQ(store.read("uk.heathstall.desktop", "supabase_heathstall_oauth_tokens").value(), stored);
}

TEST(TokenCheck, ClockBeforeTheEpochCountsAsZero) {
  LogCapture capture;
  RecordingEmitter events;
  platform::MemoryCredentialStore store;
  // The clock stands 5000 s before the epoch, and its seconds are taken as 0. An expiry of 299
  // therefore leaves 299 s, not 5299 s, and a refresh is requested.
  platform::ManualClock clock(std::chrono::system_clock::time_point(-std::chrono::seconds(5000)));
  ASSERT_TRUE(store.write(kTokenService, kTokenAccount, record("299"), "tokens"));
  check_token_expiry(events, store, clock);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.ends_with(kSoon + " remaining_secs=299")) << lines[0].text;
}

}  // namespace
}  // namespace heathstall::scheduler::jobs::token_refresh_check
