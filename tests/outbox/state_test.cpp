/*
 * Tests OutboxState: the session context set and cleared through the outbox commands, the refusal
 * of blank values, the disabled status text, the per-pair throttling of backpressure warnings on a
 * manual clock, the swapping of event emitters, and channel parsing. Each test gets a fresh
 * runtime, clock and state from the fixture. SetUp installs the manual clock before any test code
 * runs, and TearDown removes it and then shuts the runtime down. Commands are coroutines that
 * block_on drives to completion on the fixture's runtime.
 */
#include "outbox/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/runtime.hpp"
#include "outbox/commands.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {
namespace {

using namespace std::chrono_literals;

class StateTest : public ::testing::Test {
 protected:
  // Installing the clock here makes should_warn_backpressure read time from clock_, so the tests
  // move time only through clock_->advance.
  void SetUp() override { platform::set_clock(clock_); }
  void TearDown() override {
    // Clearing the process-wide clock keeps this fixture's manual clock from leaking into later
    // tests.
    platform::set_clock(nullptr);
    rt_.shutdown();
  }

  // Arguments go in the order account, token, data plane URL, Supabase URL, and the command's
  // result is returned unchanged.
  OutboxResult<core::Json> set_context(std::string a, std::string t, std::string d, std::string s) {
    return rt_.block_on(vdk_set_session_context(state_, std::move(a), std::move(t), std::move(d), std::move(s)));
  }

  core::Runtime rt_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  // The state starts disabled with a storage error text, and the session-context tests below still
  // pass on it, so context handling does not need a ready pool.
  std::shared_ptr<OutboxState> state_ =
      std::make_shared<OutboxState>(OutboxStatus::disabled("outbox SQLite error: file is not a database"));
};

// Each case puts its first blank value in a different field, and the message names only that first
// field. The second case is blank in both account and token, yet the expected message names the
// account. Blank covers spaces, U+3000, U+00A0, tab and newline, and the empty string.
TEST_F(StateTest, SetSessionContextRefusesTheFirstBlankValueAndKeepsTheEarlierContext) {
  ASSERT_TRUE(set_context("acc", "tok", "https://dp", "https://sb"));
  struct Case {
    std::string a, t, d, s, message;
  };
  for (const auto& c : {Case{"   ", "t2", "d2", "s2", "account_id must be non-empty"},
                        Case{"\u3000", " ", "d2", "s2", "account_id must be non-empty"},
                        Case{"a2", "\t\n", "d2", "s2", "access_token must be non-empty"},
                        Case{"a2", "t2", "", "s2", "data_plane_url must be non-empty"},
                        Case{"a2", "t2", "d2", "\u00a0", "supabase_url must be non-empty"}}) {
    SCOPED_TRACE(c.message);
    auto r = set_context(c.a, c.t, c.d, c.s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), (core::Json{{"kind", "InvalidArgument"}, {"detail", c.message}}));
    // The earlier context survives every refusal, so validation must finish before any of the four
    // fields is written.
    EXPECT_TRUE(state_->check_account("acc"));
    EXPECT_EQ(state_->access_token(), "tok");
    EXPECT_EQ(state_->data_plane_url(), "https://dp");
    EXPECT_EQ(state_->supabase_url(), "https://sb");
  }
}

TEST_F(StateTest, ValuesAreStoredUntrimmedAndClearRemovesAllFour) {
  auto r = set_context(" acc ", " tok", "https://dp/ ", "https://sb/");
  ASSERT_TRUE(r);
  // A successful set answers JSON null, not an object.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(state_->access_token(), " tok");
  EXPECT_EQ(state_->data_plane_url(), "https://dp/ ");
  EXPECT_TRUE(state_->check_account(" acc "));
  // The account check compares exactly, with no trimming. The error reports both the presented and
  // the expected value.
  auto mismatch = state_->check_account("acc");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_json(),
            (core::Json{{"kind", "AccountMismatch"}, {"detail", {{"presented", "acc"}, {"expected", " acc "}}}}));

  // Clearing an already cleared context still succeeds with null.
  for (int i = 0; i < 2; ++i) {  // clearing twice is fine
    auto cleared = rt_.block_on(vdk_clear_session_context(state_));
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
  }
  auto none = state_->check_account(" acc ");
  ASSERT_FALSE(none);
  // After a clear, the check reports NoSessionContext rather than AccountMismatch, because no
  // account remains to compare with.
  EXPECT_EQ(none.error().to_json(), (core::Json{{"kind", "NoSessionContext"}}));
  EXPECT_FALSE(state_->access_token());
  EXPECT_FALSE(state_->data_plane_url());
  EXPECT_FALSE(state_->supabase_url());
}

// An empty string or nullopt given to the token or URL setters reads back as absent, but an empty
// account stays a present account that matches "".
TEST_F(StateTest, SettersStoreEmptyTextAsAbsentExceptTheAccount) {
  state_->set_access_token("t");
  state_->set_access_token("");
  EXPECT_FALSE(state_->access_token());
  state_->set_data_plane_url(std::string());
  state_->set_supabase_url(std::nullopt);
  EXPECT_FALSE(state_->data_plane_url());
  EXPECT_FALSE(state_->supabase_url());
  state_->set_current_account("");
  EXPECT_TRUE(state_->check_account(""));
}

TEST_F(StateTest, DisabledOutboxAnswersItsTextEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto pool = state_->ready_pool();
    ASSERT_FALSE(pool);
    // The display text is the status text prefixed with "outbox disabled: ", and it is the same on
    // every call.
    EXPECT_EQ(pool.error().display(), "outbox disabled: outbox SQLite error: file is not a database");
  }
  EXPECT_TRUE(set_context("a", "t", "d", "s"));
}

// Each (channel, account) pair has its own window. Trace for ("im","a1"): at t=0 it warns; at 29 s
// and 29.999 s it stays quiet; at exactly 30 s it warns and restarts the window; at 40 s it is
// quiet, being 10 s into the new window.
TEST_F(StateTest, BackpressureWarnsOncePerPairEvery30Seconds) {
  EXPECT_TRUE(state_->should_warn_backpressure("im", "a1"));
  clock_->advance(29s);
  EXPECT_FALSE(state_->should_warn_backpressure("im", "a1"));
  EXPECT_TRUE(state_->should_warn_backpressure("ai", "a1"));
  EXPECT_TRUE(state_->should_warn_backpressure("im", "a2"));
  clock_->advance(999ms);
  EXPECT_FALSE(state_->should_warn_backpressure("im", "a1"));  // 29.999 s: not yet 30 whole seconds
  clock_->advance(1ms);
  EXPECT_TRUE(state_->should_warn_backpressure("im", "a1"));  // the window restarts here
  clock_->advance(10s);
  EXPECT_FALSE(state_->should_warn_backpressure("im", "a1"));
  // Clearing the session does not reset the windows.
  state_->clear_session();
  EXPECT_FALSE(state_->should_warn_backpressure("im", "a1"));
}

// A barrier releases both threads together. Exactly one true over 200 rounds shows that checking
// and recording the window happen as one step.
TEST_F(StateTest, TwoConcurrentFirstCallsGiveExactlyOneTrue) {
  for (int round = 0; round < 200; ++round) {
    // A new state in each round makes both calls the first for the pair.
    OutboxState state(OutboxStatus::disabled("x"));
    std::atomic<int> granted{0};
    std::barrier start(2);
    auto call = [&] {
      start.arrive_and_wait();
      if (state.should_warn_backpressure("chat", "acc")) ++granted;
    };
    std::thread a(call), b(call);
    a.join();
    b.join();
    ASSERT_EQ(granted.load(), 1) << "round " << round;
  }
}

// Records every event in order and always reports success.
struct RecordingEmitter final : core::EventEmitter {
  std::vector<std::pair<std::string, core::Json>> events;
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    events.emplace_back(event, payload);
    return {};
  }
};

// An event emitted before any emitter is installed is dropped. set_emitter replaces the previous
// emitter, so each later event reaches only the newest one.
TEST_F(StateTest, EmitDropsEventsUntilAnEmitterIsInstalled) {
  state_->emit("outbox://enqueued", core::Json{{"id", "early"}});
  auto first = std::make_shared<RecordingEmitter>();
  state_->set_emitter(first);
  state_->emit("outbox://enqueued", core::Json{{"id", "r1"}});
  auto second = std::make_shared<RecordingEmitter>();
  state_->set_emitter(second);
  state_->emit("outbox://delivered", core::Json{{"id", "r1"}});
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].first, "outbox://enqueued");
  EXPECT_EQ(first->events[0].second["id"], "r1");
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].first, "outbox://delivered");
}

// Matching is exact and case-sensitive with no trimming. The error quotes the input as given,
// including the empty string.
TEST(ParseChannel, AcceptsExactlyTheThreeTexts) {
  EXPECT_EQ(*parse_channel("ai"), Channel::Ai);
  EXPECT_EQ(*parse_channel("im"), Channel::Im);
  EXPECT_EQ(*parse_channel("chat"), Channel::Chat);
  for (const char* bad : {"AI", " ai", "", "sms"}) {
    auto r = parse_channel(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              std::string("outbox invalid argument: channel must be 'ai', 'im' or 'chat', got '") + bad + "'");
  }
}

}  // namespace
}  // namespace heathstall::outbox
