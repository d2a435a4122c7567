// The six queue commands through the production router, with their JSON
// arguments as the page sends them, against a real encrypted outbox file.
// What the commands themselves do is proven in tests/outbox; here: that each
// name reaches its command with its managed objects and "args" structure, that
// answers and errors come back as the page reads them, and the rejections of
// bad arguments and of missing managed objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "lib/router.hpp"
#include "outbox/drain.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;
using core::Json;
using shell::invalid_args;
using shell::state_not_managed;

// The bound on every wait in this file, for answers and polled conditions alike.
constexpr auto kPatience = 30s;

// An answer as the page sees it; defaulted equality lets whole answers be compared in one
// expectation.
struct Answer {
  bool resolved = false;
  Json value;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The printed form gtest shows when an Answer comparison fails.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.resolved ? "resolved " : "rejected ") << a.value.dump();
}

class OneAnswer final : public shell::Responder {
 public:
  void resolve(const Json& value) override { record(true, value); }
  void reject(const Json& error) override { record(false, error); }
  Answer wait() {
    std::unique_lock lock(mu_);
    // A timeout becomes a "never answered" rejection here, so callers always get an Answer.
    if (!cv_.wait_for(lock, kPatience, [&] { return answer_.has_value(); })) return {false, Json("never answered")};
    return *answer_;
  }

 private:
  void record(bool resolved, const Json& value) {
    {
      std::lock_guard lock(mu_);
      // Assignment replaces any earlier answer; each call expects only one.
      answer_ = Answer{resolved, value};
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

// The delivery of the direct-message channel, held until the test lets it
// answer 201: the conversation's first row stays in flight and the rows after
// it stay pending meanwhile, whatever the machine's speed.
class HeldTransport final : public outbox::OutboxTransport {
 public:
  // Counts each attempt, then polls every 2 ms until released and answers 201; the parameters are
  // unnamed because the held delivery ignores them.
  core::Task<outbox::DeliveryResult> deliver(const std::string&, const std::string&,
                                             const std::optional<std::string>&) override {
    started_.fetch_add(1);
    while (!released_.load()) co_await core::sleep_for(2ms);
    outbox::TransportResponse response;
    response.status = 201;
    co_return response;
  }
  // The flag is never cleared, so any delivery after release answers 201 at once.
  void release() { released_.store(true); }
  // The tests read this to know the first row's delivery has begun.
  int started() const { return started_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> started_{0};
};

class OutboxRoutesTest : public ::testing::Test {
 protected:
  // Builds a migrated outbox file with up to four pooled connections and registers the state, the
  // drain registry and the transports. The im transport is replaced by the held one, so the test
  // controls only im deliveries.
  void SetUp() override {
    outbox::PoolSettings settings;
    settings.max_size = 4;
    auto pool = outbox::build_pool(tmp_.path() / "outbox.sqlite", "routes-test-key", settings);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    {
      auto lease = pool_->acquire();
      ASSERT_TRUE(lease);
      ASSERT_TRUE(outbox::run_migrations(lease->connection()));
    }
    outbox_ = std::make_shared<outbox::OutboxState>(outbox::OutboxStatus::ready(pool_));
    client_ = std::make_shared<core::HttpClient>(rt_);
    transports_ = outbox::make_transport_registry(client_, outbox_);
    transports_->im = held_;
    outbox::DrainOptions options;
    options.idle_time = 50ms;
    registry_ = std::make_shared<outbox::DrainRegistry>(rt_, options);
    state_.manage(outbox_);
    state_.manage(registry_);
    state_.manage(transports_);
  }

  void TearDown() override {
    // The held delivery is released first, since a drain stuck in it could not finish. The null
    // check covers a SetUp that stopped before the registry existed.
    held_->release();
    test::wait_until([this] { return !registry_ || registry_->running_drains() == 0; }, kPatience);
    rt_.shutdown();
  }

  // Routes with a chosen managed state; the overload below uses the fixture's full state.
  Answer call(const std::string& name, Json args, const shell::ManagedState& state) {
    auto responder = std::make_shared<OneAnswer>();
    EXPECT_TRUE(route_command(rt_, state, shell::Call{name, std::move(args), responder, {}, {}}, command_table()))
        << name;
    return responder->wait();
  }
  Answer call(const std::string& name, Json args) { return call(name, std::move(args), state_); }

  // The unfiltered counts, used at the end of the tests to show no row was stored or left behind.
  Json status() { return call("vdk_outbox_status", Json{{"args", Json::object()}}).value; }

  static Json counts(int pending, int in_flight, int failed_terminal) {
    return Json{{"pending", pending}, {"in_flight", in_flight}, {"failed_terminal", failed_terminal}};
  }

  bool wait_until(const std::function<bool()>& done) { return test::wait_until(done, kPatience); }

  heathstall::test::TempDir tmp_;
  core::Runtime rt_;
  std::shared_ptr<outbox::OutboxPool> pool_;
  std::shared_ptr<outbox::OutboxState> outbox_;
  std::shared_ptr<core::HttpClient> client_;
  // This is created with the fixture rather than in SetUp, so TearDown can release it even when
  // SetUp stopped early.
  std::shared_ptr<HeldTransport> held_ = std::make_shared<HeldTransport>();
  std::shared_ptr<outbox::TransportRegistry> transports_;
  std::shared_ptr<outbox::DrainRegistry> registry_;
  shell::ManagedState state_;
};

// Wraps the enqueue fields in the args object the command reads, always for account acct-1, which
// matches the session set in the round-trip test.
Json enqueue_args(const char* channel, const char* conversation, Json payload) {
  return Json{
      {"args",
       {{"channel", channel}, {"conversation_id", conversation}, {"account_id", "acct-1"}, {"payload", payload}}}};
}

TEST_F(OutboxRoutesTest, QueueRoundTrip) {
  // Enqueue needs this session context; without one it rejects with NoSessionContext, as the next
  // test shows.
  ASSERT_EQ(call("vdk_set_session_context", Json{{"accountId", "acct-1"},
                                                 {"accessToken", "tok-1"},
                                                 {"dataPlaneUrl", "http://127.0.0.1:9"},
                                                 {"supabaseUrl", "http://127.0.0.1:9"}}),
            (Answer{true, nullptr}));

  // The first row goes out and is held in flight; the second waits behind it.
  Answer first = call("vdk_outbox_enqueue", enqueue_args("im", "u1:u2", Json{{"text", "one"}}));
  ASSERT_TRUE(first.resolved) << first;
  ASSERT_EQ(first.value.at("backpressure_warn"), false);
  const std::string first_id = first.value.at("id");
  // Waiting for the first delivery to begin guarantees the first row is in flight before the
  // second is enqueued behind it in the same conversation.
  ASSERT_TRUE(wait_until([&] { return held_->started() == 1; }));
  Answer second = call("vdk_outbox_enqueue", enqueue_args("im", "u1:u2", Json{{"text", "two"}}));
  ASSERT_TRUE(second.resolved) << second;
  const std::string second_id = second.value.at("id");
  EXPECT_EQ(second.value, (Json{{"id", second_id}, {"backpressure_warn", false}}));

  // The list shows both, newest first, with the record's fields.
  Answer listed = call("vdk_outbox_list", Json{{"args", Json::object()}});
  ASSERT_TRUE(listed.resolved) << listed;
  ASSERT_EQ(listed.value.at("total"), 2);
  const Json& rows = listed.value.at("rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), second_id);
  EXPECT_EQ(rows[0].at("state"), "pending");
  EXPECT_EQ(rows[1].at("id"), first_id);
  EXPECT_EQ(rows[1].at("state"), "in_flight");
  for (const Json& row : rows) {
    EXPECT_EQ(row.at("channel"), "im");
    EXPECT_EQ(row.at("conversation_id"), "u1:u2");
    EXPECT_EQ(row.at("account_id"), "acct-1");
    EXPECT_EQ(row.at("attempts"), 0);
    EXPECT_EQ(row.at("last_error"), nullptr);
    // The gap between expiry and enqueue is the same 604,800,000 for every row, which is 7 × 24 ×
    // 3600 × 1000.
    EXPECT_EQ(row.at("expires_at").get<std::int64_t>() - row.at("enqueued_at").get<std::int64_t>(), 604'800'000);
  }
  // The structure's optional fields reach the command.
  Answer filtered = call("vdk_outbox_list", Json{{"args", {{"states", {"pending"}}, {"limit", 1}, {"channel", "im"}}}});
  ASSERT_TRUE(filtered.resolved) << filtered;
  EXPECT_EQ(filtered.value.at("total"), 1);
  EXPECT_EQ(filtered.value.at("rows").at(0).at("id"), second_id);
  // "chat" is a valid channel with no rows, so the answer is an empty list rather than an error.
  EXPECT_EQ(call("vdk_outbox_list", Json{{"args", {{"channel", "chat"}}}}),
            (Answer{true, {{"rows", Json::array()}, {"total", 0}}}));

  // One row is pending and one in flight; the same channel and conversation give the same counts,
  // and another conversation gives none.
  EXPECT_EQ(status(), counts(1, 1, 0));
  EXPECT_EQ(call("vdk_outbox_status", Json{{"args", {{"channel", "im"}, {"conversation_id", "u1:u2"}}}}).value,
            counts(1, 1, 0));
  EXPECT_EQ(call("vdk_outbox_status", Json{{"args", {{"conversation_id", "other"}}}}).value, counts(0, 0, 0));

  // Only the pending row can be cancelled or is left alone by a retry.
  EXPECT_EQ(call("vdk_outbox_cancel", Json{{"args", {{"id", first_id}}}}),
            (Answer{false, {{"kind", "NotCancellable"}, {"detail", {{"id", first_id}, {"state", "in_flight"}}}}}));
  EXPECT_EQ(call("vdk_outbox_retry_terminal", Json{{"args", {{"id", second_id}}}}),
            (Answer{false, {{"kind", "NotCancellable"}, {"detail", {{"id", second_id}, {"state", "pending"}}}}}));
  // Only the first cancel of the pending row succeeds; the second finds no row and answers
  // NotFound with the id as its detail.
  EXPECT_EQ(call("vdk_outbox_cancel", Json{{"args", {{"id", second_id}}}}), (Answer{true, nullptr}));
  EXPECT_EQ(call("vdk_outbox_cancel", Json{{"args", {{"id", second_id}}}}),
            (Answer{false, {{"kind", "NotFound"}, {"detail", second_id}}}));
  EXPECT_EQ(status(), counts(0, 1, 0));
  // No row has expired, so the purge removes nothing; it takes no args object.
  EXPECT_EQ(call("vdk_outbox_purge_expired", Json(nullptr)), (Answer{true, {{"removed", 0}}}));

  // Once answered, the held row is delivered and leaves the queue.
  held_->release();
  EXPECT_TRUE(wait_until([&] { return status() == counts(0, 0, 0); }));
  EXPECT_EQ(held_->started(), 1);
}

TEST_F(OutboxRoutesTest, CommandErrorsAnswerAsJsonValues) {
  // Without a session, before any row is stored.
  EXPECT_EQ(call("vdk_outbox_enqueue", enqueue_args("im", "c", 1)), (Answer{false, {{"kind", "NoSessionContext"}}}));
  // With no session and a bad channel, the answer is InvalidArgument, so the channel is checked
  // before the session.
  EXPECT_EQ(
      call("vdk_outbox_enqueue", enqueue_args("AI", "c", 1)),
      (Answer{false, {{"kind", "InvalidArgument"}, {"detail", "channel must be 'ai', 'im' or 'chat', got 'AI'"}}}));
  EXPECT_EQ(
      call("vdk_outbox_list", Json{{"args", {{"channel", "sms"}}}}),
      (Answer{false, {{"kind", "InvalidArgument"}, {"detail", "channel must be 'ai', 'im' or 'chat', got 'sms'"}}}));
  EXPECT_EQ(call("vdk_outbox_cancel", Json{{"args", {{"id", " "}}}}),
            (Answer{false, {{"kind", "InvalidArgument"}, {"detail", "id must be non-empty"}}}));
  EXPECT_EQ(call("vdk_outbox_retry_terminal", Json{{"args", {{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}}}),
            (Answer{false, {{"kind", "NotFound"}, {"detail", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}}));
  // None of these failed calls stored a row.
  EXPECT_EQ(status(), counts(0, 0, 0));
}

// Each rejection is the plain string built by invalid_args for the command and its args field. The
// reason names the expected struct, field or type, and a missing args key, including null call
// arguments, has its own reason.
TEST_F(OutboxRoutesTest, BadArgumentsAreRejectedNamingTheStructure) {
  struct Case {
    const char* name;
    Json args;
    const char* reason;
  };
  const Case cases[] = {
      {"vdk_outbox_enqueue", Json::object(), "command vdk_outbox_enqueue missing required key args"},
      {"vdk_outbox_enqueue", Json{{"args", "x"}}, "invalid type: string \"x\", expected struct EnqueueArgs"},
      {"vdk_outbox_enqueue", Json{{"args", {{"channel", "im"}, {"conversation_id", "c"}, {"account_id", "a"}}}},
       "missing field `payload`"},
      {"vdk_outbox_enqueue", Json{{"args", {{"channel", "im"}, {"conversation_id", 7}}}},
       "invalid type: integer `7`, expected a string"},
      {"vdk_outbox_list", Json(nullptr), "command vdk_outbox_list missing required key args"},
      {"vdk_outbox_list", Json{{"args", Json::array()}}, "invalid type: sequence, expected struct ListArgs"},
      {"vdk_outbox_list", Json{{"args", {{"limit", -1}}}}, "invalid value: integer `-1`, expected u32"},
      {"vdk_outbox_list", Json{{"args", {{"states", "pending"}}}},
       "invalid type: string \"pending\", expected a sequence"},
      {"vdk_outbox_status", Json{{"args", 3}}, "invalid type: integer `3`, expected struct StatusArgs"},
      {"vdk_outbox_status", Json{{"args", {{"conversation_id", true}}}},
       "invalid type: boolean `true`, expected a string"},
      {"vdk_outbox_cancel", Json{{"args", Json::object()}}, "missing field `id`"},
      {"vdk_outbox_cancel", Json{{"args", nullptr}}, "invalid type: null, expected struct CancelArgs"},
      {"vdk_outbox_retry_terminal", Json{{"args", "id"}},
       "invalid type: string \"id\", expected struct RetryTerminalArgs"},
      {"vdk_outbox_retry_terminal", Json{{"args", {{"id", 5}}}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.name, c.args), (Answer{false, Json(invalid_args(c.name, "args", c.reason))}));
  }
  EXPECT_EQ(status(), counts(0, 0, 0));
}

// Each state lacks one object fewer than the one before it. The answer names the first missing
// field in declaration order: state with nothing managed, registry with only the state, and
// transportReg without the transports.
TEST_F(OutboxRoutesTest, MissingManagedObjectsAreNamedInDeclarationOrder) {
  shell::ManagedState nothing;
  shell::ManagedState only_state;
  only_state.manage(outbox_);
  shell::ManagedState no_transports;
  no_transports.manage(outbox_);
  no_transports.manage(registry_);

  struct Case {
    const char* name;
    const shell::ManagedState* state;
    const char* field;
  };
  const Case cases[] = {
      {"vdk_outbox_enqueue", &nothing, "state"},
      {"vdk_outbox_enqueue", &only_state, "registry"},
      {"vdk_outbox_enqueue", &no_transports, "transportReg"},
      {"vdk_outbox_list", &nothing, "state"},
      {"vdk_outbox_status", &nothing, "state"},
      {"vdk_outbox_cancel", &nothing, "state"},
      {"vdk_outbox_retry_terminal", &nothing, "state"},
      {"vdk_outbox_retry_terminal", &only_state, "registry"},
      {"vdk_outbox_retry_terminal", &no_transports, "transportReg"},
      {"vdk_outbox_purge_expired", &nothing, "state"},
  };
  // Valid arguments: only the missing object stops the call. The managed
  // objects are looked up before the arguments are read, so bad arguments do
  // not change the answer either.
  const Json valid = Json{{"args",
                           {{"channel", "im"},
                            {"conversation_id", "c"},
                            {"account_id", "acct-1"},
                            {"payload", 1},
                            {"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.field);
    const Answer expected{false, Json(state_not_managed(c.name, c.field))};
    EXPECT_EQ(call(c.name, valid, *c.state), expected);
    EXPECT_EQ(call(c.name, Json(nullptr), *c.state), expected);
  }
  // None of the rejected calls reached storage.
  EXPECT_EQ(status(), counts(0, 0, 0));
}

}  // namespace
}  // namespace heathstall::lib
