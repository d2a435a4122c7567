#include "outbox/drain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "delivery_fixture.hpp"
#include "outbox/connection_commands.hpp"
#include "support/wait.hpp"

namespace heathstall::outbox::test {
namespace {

core::Json body_of(const SeenRequest& r) { return core::Json::parse(r.body); }

// ---- the road of one row ----

TEST_F(DeliveryTest, EachChannelDeliversAndDeletesTheRow) {
  struct Case {
    std::string channel;
    std::string path;
  };
  for (const Case& c : {Case{"im", std::string(kDirectMessagesPath)}, Case{"chat", std::string(kTeamMessagesPath)},
                        Case{"ai", std::string(kAiProxyPath)}}) {
    SCOPED_TRACE(c.channel);
    const std::size_t before = emitter_->count("outbox://delivered");
    auto r = enqueue(c.channel, "conv-" + c.channel, core::Json{{"b", 1}, {"a", "x"}});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", before + 1));
    auto delivered = emitter_->named("outbox://delivered").back().payload;
    core::Json expected{{"id", r->id}, {"channel", c.channel}};
    if (c.channel == "ai") expected["answer"] = "none";  // no metadata: nothing to write back
    EXPECT_EQ(delivered, expected);
    EXPECT_TRUE(wait_empty());
    auto seen = service_.requests_to(c.path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"a":"x","b":1})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    if (c.channel == "ai") {
      EXPECT_EQ(seen[0].header("Idempotency-Key"), r->id);
      EXPECT_EQ(seen[0].header("Idempotency-Key-Fingerprint"), payload_fingerprint(R"({"a":"x","b":1})"));
      EXPECT_EQ(seen[0].header("X-Desktop-Version"), "1.9.7");
    } else {
      EXPECT_EQ(seen[0].header("apikey"), "tok-1");
      EXPECT_EQ(seen[0].header("Prefer"), "return=minimal");
      EXPECT_FALSE(seen[0].has_header("Idempotency-Key"));
    }
  }
  auto enqueued = emitter_->named("outbox://enqueued");
  ASSERT_EQ(enqueued.size(), 3u);
  EXPECT_EQ(enqueued[0].payload.at("channel"), "im");
}

TEST_F(DeliveryTest, RetryLimitsPerChannel) {
  service_.set_responder([](const SeenRequest&, httplib::Response& res) { res.status = 503; });
  struct Case {
    std::string channel;
    std::size_t retries;
  };
  for (const Case& c : {Case{"ai", 7}, Case{"im", 11}, Case{"chat", 0}}) {
    SCOPED_TRACE(c.channel);
    const std::size_t failed_before = emitter_->count("outbox://failed");
    const std::size_t retrying_before = emitter_->count("outbox://retrying");
    auto r = enqueue(c.channel, "limits", core::Json::object());
    ASSERT_TRUE(r);
    ASSERT_TRUE(emitter_->wait_count("outbox://failed", failed_before + 1));
    auto retrying = emitter_->named("outbox://retrying");
    ASSERT_EQ(retrying.size() - retrying_before, c.retries);
    for (std::size_t i = 0; i < c.retries; ++i) {
      const auto& p = retrying[retrying_before + i].payload;
      EXPECT_EQ(p.at("attempt"), i + 1);
      EXPECT_EQ(p.at("id"), r->id);
      EXPECT_EQ(p.at("last_error"), "retryable upstream failure");
    }
    auto failed = emitter_->named("outbox://failed").back().payload;
    EXPECT_EQ(failed, (core::Json{{"id", r->id},
                                  {"channel", c.channel},
                                  {"reason", "max_attempts_exceeded"},
                                  {"last_error", "max_attempts_exceeded"}}));
    EXPECT_EQ(query_int("SELECT attempts FROM outbox WHERE id = '" + r->id + "'"),
              static_cast<std::int64_t>(c.retries));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal' AND id = '" + r->id + "'"), 1);
  }
}

TEST_F(DeliveryTest, ClientErrorsAndConflictsEndTheRow) {
  struct Case {
    int status;
    std::string body;
    std::string event;
    std::string reason;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {404, "", "outbox://failed", "client_error", "http_404"},
      {409, R"({"error":"duplicate"})", "outbox://delivered", "", ""},
      {409, "conflict=fingerprint_mismatch", "outbox://failed", "fingerprint_mismatch",
       "fingerprint_mismatch: retried payload differs from original"},
      {409, "nothing", "outbox://failed", "client_error", "http_409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service_.set_responder([c](const SeenRequest&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    const std::size_t before = emitter_->count(c.event);
    auto r = enqueue("ai", "conflicts", core::Json::object(),
                     core::Json{{"chat_id", "c"}, {"provider", "anthropic"}, {"model", "m"}, {"account_id", "a"}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(emitter_->wait_count(c.event, before + 1));
    auto payload = emitter_->named(c.event).back().payload;
    EXPECT_EQ(payload.at("id"), r->id);
    if (!c.reason.empty()) {
      EXPECT_EQ(payload.at("reason"), c.reason);
      EXPECT_EQ(payload.at("last_error"), c.last_error);
    }
  }
  // A duplicate carries no body: nothing was written back.
  EXPECT_TRUE(service_.requests_to(kTeamMessagesPath).empty());
}

TEST_F(DeliveryTest, RetriedRowIsDeliveredAtItsTimeWithoutAnotherEnqueue) {
  // Jitter 300 of the first retry's 1,000 ms, far beyond the idle time.
  platform::set_random_source(std::make_shared<FixedRandom>(300));
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> second_at{0};
  service_.set_responder([&](const SeenRequest&, httplib::Response& res) {
    if (calls.fetch_add(1) == 0) {
      res.status = 503;
    } else {
      second_at = platform::now_ms();
      res.status = 201;
    }
  });
  auto r = enqueue("im", "later", core::Json::object());
  ASSERT_TRUE(r);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  auto retrying = emitter_->named("outbox://retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_GE(second_at.load(), retrying[0].payload.at("next_at_ms").get<std::int64_t>());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(wait_empty());
}

// ---- rows that wait: an attempt is used only by an answer of the service ----

bool no_outcome_events(const RecordingEmitter& emitter) {
  return emitter.count("outbox://retrying") == 0 && emitter.count("outbox://failed") == 0 &&
         emitter.count("outbox://delivered") == 0;
}

// A row the session cannot send (no context, or another account's) is not
// claimed and uses no attempt; its drain ends, and setting its account's
// context brings it back without another enqueue.
TEST_F(DeliveryTest, RowsTheSessionCannotSendWaitForTheirAccountsContext) {
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"no session context", [this] { runtime_.block_on(vdk_clear_session_context(state_)); }},
      {"another account active", [this] { set_context("acct-2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = std::string("wait-") + c.name;
    // Stored under acct-1 without waking a drain, then the session changes.
    EnqueueArgs args{"im", conversation, kAccount, core::Json{{"m", 1}}, std::nullopt};
    auto r = runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(args)));
    ASSERT_TRUE(r);
    c.leave();
    const auto started = registry_->drains_started();
    wake_drain(registry_, state_, *transports_, Channel::Im, conversation);
    ASSERT_TRUE(heathstall::test::wait_until(
        [&] { return registry_->drains_started() > started && registry_->running_drains() == 0; }));
    EXPECT_EQ(attempts_of(r->id), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND id = '" + r->id + "'"), 1);
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(no_outcome_events(*emitter_));

    set_context(kAccount);  // woken by the context alone
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
    EXPECT_EQ(emitter_->named("outbox://delivered")[0].payload.at("id"), r->id);
    EXPECT_EQ(service_.requests().size(), 1u);
    ASSERT_TRUE(wait_empty());
    service_.clear();
    emitter_->clear();
  }
}

// The service not reached at all (refused, a connect that never completes)
// leaves the row pending with its attempts as they were, and the
// conversation waits; an answer of the service uses one attempt. The report that the connection is back wakes
// the waiting row at once (its own back-off is held far beyond the test).
class WaitingDrainTest : public DeliveryTest {
 protected:
  DeliveryLimits delivery_limits() const override {
    DeliveryLimits limits;
    limits.connect = 300ms;
    limits.ai_request = 600ms;
    limits.table_request = 600ms;
    return limits;
  }
  DrainOptions drain_options() const override {
    DrainOptions options = DeliveryTest::drain_options();
    options.fixed_backoff = std::chrono::minutes(10);
    return options;
  }
  // Points the session at `base` without telling anyone (no wake-up).
  void point_at(const std::string& base) {
    state_->set_data_plane_url(base);
    state_->set_supabase_url(base);
  }
  // The page reports its realtime socket connected (a fresh tracker: a change).
  void report_im_online() {
    auto tracker = std::make_shared<ConnectionTracker>();
    ASSERT_TRUE(runtime_.block_on(vdk_set_im_connection(state_, tracker, "online")));
  }
  bool wait_unreachable(std::uint64_t n) {
    return heathstall::test::wait_until([&] { return registry_->unreachable_deliveries() >= n; });
  }
};

TEST_F(WaitingDrainTest, NotReachingTheServiceUsesNoAttemptAndTheConnectionBackWakesTheRow) {
  UnansweredListener listener;

  struct Case {
    const char* name;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"connection refused", closed_port_url()},
      {"connect never completes", listener.url()},
  };
  std::uint64_t waits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string channel : {"im", "chat", "ai"}) {
      SCOPED_TRACE(channel);
      point_at(c.base);
      auto r = enqueue(channel, std::string("down-") + c.name, core::Json{{"n", 1}});
      ASSERT_TRUE(r);
      ASSERT_TRUE(wait_unreachable(++waits));
      EXPECT_EQ(attempts_of(r->id), 0);
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND id = '" + r->id + "'"), 1);
      EXPECT_TRUE(no_outcome_events(*emitter_));

      point_at(service_.base_url());
      report_im_online();
      ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
      ASSERT_TRUE(wait_empty());
      EXPECT_EQ(service_.requests().size(), 1u);
      EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
      service_.clear();
      emitter_->clear();
    }
  }

  // An answer of the service, even a 503, is an attempt.
  std::atomic<int> calls{0};
  service_.set_responder(
      [&](const SeenRequest&, httplib::Response& res) { res.status = calls.fetch_add(1) == 0 ? 503 : 201; });
  auto answered = enqueue("im", "answered", core::Json{{"n", 2}});
  ASSERT_TRUE(answered);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  auto retrying = emitter_->named("outbox://retrying");
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].payload.at("attempt"), 1);
  EXPECT_EQ(calls.load(), 2);
}

// A random source whose draws go down: rows retried one after another get
// ever shorter jitters, so that a later row's retry would come first.
class DescendingRandom final : public platform::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    const std::uint64_t value = next_ > 100 ? (next_ -= 100) : 0;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>((value >> (8 * (i % 8))) & 0xff);
    return {};
  }

 private:
  std::uint64_t next_ = 1000;
};

// Rows of one conversation typed while the service is down go out in the
// order they were written once it is back: none passes an earlier one that
// waits for the same thing.
TEST_F(WaitingDrainTest, OrderIsKeptAcrossAWaitForTheService) {
  platform::set_random_source(std::make_shared<DescendingRandom>());
  point_at(closed_port_url());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(enqueue("im", "a:b", core::Json{{"n", i}}));
  ASSERT_TRUE(wait_unreachable(1));
  EXPECT_EQ(query_int("SELECT MAX(attempts) FROM outbox"), 0);
  point_at(service_.base_url());
  report_im_online();
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 4));
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body_of(seen[static_cast<std::size_t>(i)]).at("n"), i);
}

// The retry schedule at one percent, as the end-to-end runs shorten it: an
// outage that outlasts every channel's whole schedule many times over ends
// no row, and each goes out once the service is back.
class ShortScheduleDrainTest : public DeliveryTest {
 protected:
  DrainOptions drain_options() const override {
    DrainOptions options = DeliveryTest::drain_options();
    options.retry_scale_pct = 1;
    return options;
  }
};

TEST_F(ShortScheduleDrainTest, AnOutageLongerThanTheWholeScheduleEndsNoRow) {
  const std::string down = closed_port_url();
  state_->set_data_plane_url(down);
  state_->set_supabase_url(down);
  std::vector<std::string> ids;
  for (const std::string channel : {"ai", "im", "chat"}) {
    auto r = enqueue(channel, "outage-" + channel, core::Json{{"c", channel}});
    ASSERT_TRUE(r);
    ids.push_back(r->id);
  }
  // Three conversations, each tried more often than its channel allows attempts (12 at most).
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->unreachable_deliveries() >= 3 * 14; }));
  EXPECT_EQ(emitter_->count("outbox://failed"), 0u);
  EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
  for (const auto& id : ids) EXPECT_EQ(attempts_of(id), 0) << id;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal'"), 0);

  state_->set_data_plane_url(service_.base_url());
  state_->set_supabase_url(service_.base_url());
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 3));
  ASSERT_TRUE(wait_empty());
  EXPECT_EQ(service_.requests().size(), 3u);
}

// ---- passes the database ends ----

// A row delivered whose delete fails is never sent again while the program
// runs, and the conversation's later rows wait behind it: the drain stores
// the delete before it claims anything else of the key, even after the row
// was put back to pending (as the reaper's stuck reset does).
TEST_F(WaitingDrainTest, ADeliveredRowWhoseDeleteFailedIsNotSentAgain) {
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto first = enqueue("im", "once", core::Json{{"n", 0}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->failed_passes() >= 1; }));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(emitter_->count("outbox://delivered"), 0u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'in_flight' AND id = '" + first->id + "'"), 1);

  // A later row wakes the drain: the delete is tried again (and fails); the
  // later row is not sent.
  ASSERT_TRUE(enqueue("im", "once", core::Json{{"n", 1}}));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->failed_passes() >= 2; }));
  exec("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'");
  ASSERT_TRUE(enqueue("im", "once", core::Json{{"n", 2}}));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->failed_passes() >= 3; }));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(emitter_->count("outbox://delivered"), 0u);

  exec("DROP TRIGGER refuse_delete");
  ASSERT_TRUE(enqueue("im", "once", core::Json{{"n", 3}}));
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 4));
  ASSERT_TRUE(wait_empty());
  auto delivered = emitter_->named("outbox://delivered");
  EXPECT_EQ(delivered[0].payload.at("id"), first->id);
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body_of(seen[static_cast<std::size_t>(i)]).at("n"), i);
}

// A claim the database refuses ends the pass; the drain then waits (a back-off
// of 1 s at first, or a wake-up), never claiming again at once.
TEST_F(DeliveryTest, AFailedPassBacksOffInsteadOfClaimingAgainAtOnce) {
  exec(
      "CREATE TRIGGER refuse_claim BEFORE UPDATE OF state ON outbox WHEN NEW.state = 'in_flight' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  ASSERT_TRUE(enqueue("chat", "stalled", core::Json{{"n", 0}}));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->failed_passes() >= 1; }));
  // Well within the first back-off: no second claim (a busy loop would have
  // made many).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(registry_->failed_passes(), 1u);
  EXPECT_TRUE(service_.requests().empty());

  exec("DROP TRIGGER refuse_claim");
  ASSERT_TRUE(enqueue("chat", "stalled", core::Json{{"n", 1}}));  // the wake-up
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(body_of(seen[0]).at("n"), 0);
}

TEST_F(DeliveryTest, ThirtyThreeRowsYieldOnceAndKeepTheirOrder) {
  for (int i = 0; i < 33; ++i) {
    EnqueueArgs args{"chat", "long", kAccount, core::Json{{"n", i}}, std::nullopt};
    ASSERT_TRUE(runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(args))));
  }
  wake_drain(registry_, state_, *transports_, Channel::Chat, "long");
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 33));
  EXPECT_EQ(registry_->yields(), 1u);
  EXPECT_EQ(registry_->drains_started(), 1u);
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 33u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(body_of(seen[static_cast<std::size_t>(i)]).at("n"), i);
}

// ---- the order typed ----

// The first of three rows of a conversation is answered 503: it waits out
// its back-off, and the two after it wait with it, though they are due; all
// three reach the service in the order they were enqueued, the later ones
// only after the first one's retry time.
TEST_F(DeliveryTest, ARowInItsBackOffHoldsTheLaterRowsOfItsConversation) {
  // Jitter 800 of the first retry's 1,000 ms: long enough to pass rows by.
  platform::set_random_source(std::make_shared<FixedRandom>(800));
  std::mutex mu;
  std::vector<std::pair<int, std::int64_t>> arrivals;  // (n, when)
  bool refused = false;
  service_.set_responder([&](const SeenRequest& seen, httplib::Response& res) {
    const int n = body_of(seen).at("n");
    std::lock_guard lock(mu);
    arrivals.emplace_back(n, platform::now_ms());
    res.status = n == 1 && !std::exchange(refused, true) ? 503 : 201;
  });
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(enqueue("im", "typed", core::Json{{"n", n}}));
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 3));
  auto retrying = emitter_->named("outbox://retrying");
  ASSERT_EQ(retrying.size(), 1u);
  const std::int64_t retry_at = retrying[0].payload.at("next_at_ms");
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 4u);
  std::vector<int> order;
  for (const auto& [n, at] : arrivals) order.push_back(n);
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 3}));
  for (std::size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i].second, retry_at) << "arrival " << i;
  std::vector<std::string> delivered;
  for (const auto& e : emitter_->named("outbox://delivered")) delivered.push_back(e.payload.at("id"));
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end())) << "delivered in the order enqueued";
}

// A row that ended failed (shown with Retry) holds nothing: the rows after it
// go at once. Retried, it goes at its next claim, and rows enqueued after the
// retry come after it.
TEST_F(DeliveryTest, AFailedRowDoesNotHoldTheLaterRowsAndGoesWhenRetried) {
  std::atomic<bool> refuse{true};
  service_.set_responder([&](const SeenRequest& seen, httplib::Response& res) {
    res.status = body_of(seen).at("n") == 1 && refuse.load() ? 400 : 201;
  });
  auto first = enqueue("im", "typed", core::Json{{"n", 1}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(emitter_->wait_count("outbox://failed", 1));
  for (int n = 2; n <= 3; ++n) ASSERT_TRUE(enqueue("im", "typed", core::Json{{"n", n}}));
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal' AND id = '" + first->id + "'"), 1);

  refuse = false;
  ASSERT_TRUE(
      runtime_.block_on(vdk_outbox_retry_terminal(state_, registry_, transports_, RetryTerminalArgs{first->id})));
  ASSERT_TRUE(enqueue("im", "typed", core::Json{{"n", 4}}));
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 4));
  std::vector<int> order;
  for (const auto& r : service_.requests()) order.push_back(body_of(r).at("n"));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 4}));
  EXPECT_TRUE(wait_empty());
}

TEST_F(DeliveryTest, HundredEnqueuesInOneMillisecondArriveInOrder) {
  auto frozen = std::make_shared<platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(platform::now_ms())));
  platform::set_clock(frozen);
  // The server is slow, so later rows are stored while earlier ones travel.
  service_.set_responder([](const SeenRequest&, httplib::Response& res) {
    std::this_thread::sleep_for(1ms);
    res.status = 201;
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(enqueue("im", "a:b", core::Json{{"n", i}}));
  EXPECT_EQ(query_int("SELECT COUNT(DISTINCT enqueued_at) FROM outbox"), row_count() == 0 ? 0 : 1);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 100));
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(body_of(seen[static_cast<std::size_t>(i)]).at("n"), i);
  platform::set_clock(nullptr);
}

TEST_F(DeliveryTest, EnqueueDuringADeliveryJoinsTheRunningDrain) {
  std::atomic<bool> release{false};
  service_.set_responder([&](const SeenRequest&, httplib::Response& res) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    res.status = 201;
  });
  ASSERT_TRUE(enqueue("im", "join", core::Json{{"n", 0}}));
  ASSERT_TRUE(service_.wait_requests(1));
  ASSERT_TRUE(enqueue("im", "join", core::Json{{"n", 1}}));
  release = true;
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  EXPECT_EQ(registry_->drains_started(), 1u);
}

// Reads the outbox on its own pooled connection whenever a row is announced
// delivered, and notes every announced row that is still stored.
class DeletedBeforeDelivered final : public core::EventEmitter {
 public:
  DeletedBeforeDelivered(std::shared_ptr<OutboxPool> pool, std::shared_ptr<RecordingEmitter> next)
      : pool_(std::move(pool)), next_(std::move(next)) {}
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    if (event == "outbox://delivered") {
      auto lease = pool_->acquire();
      auto stmt = lease ? (*lease)->prepare("SELECT COUNT(*) FROM outbox WHERE id = ?1") : SqlResult<Statement>();
      const bool stored = !stmt || !stmt->bind_text(1, payload.at("id").get<std::string>()) ||
                          !stmt->step().value_or(false) || stmt->column_int64(0) != 0;
      if (stored) still_stored_.fetch_add(1);
    }
    next_->emit(event, payload);
    return {};
  }
  int still_stored() const { return still_stored_.load(); }

 private:
  std::shared_ptr<OutboxPool> pool_;
  std::shared_ptr<RecordingEmitter> next_;
  std::atomic<int> still_stored_{0};
};

// Many conversations enqueue and drain at the same moment: every write goes
// through the pool's writer, so none waits on the engine's lock (the busy
// handler is never called) and none fails with "database is locked"; each
// conversation's rows still arrive in their order, and each row is deleted
// before its "outbox://delivered" goes out.
TEST_F(DeliveryTest, ManyDrainsWritingAtOnceNeverWaitOnTheLock) {
  constexpr int kConversations = 40;
  constexpr int kRows = 5;
  auto checking = std::make_shared<DeletedBeforeDelivered>(pool_, emitter_);
  state_->set_emitter(checking);
  const auto before = pool_->busy_waits();
  std::atomic<int> refused{0};
  for (int c = 0; c < kConversations; ++c) {
    runtime_.spawn_fn([this, c, &refused]() -> core::Task<void> {
      for (int r = 0; r < kRows; ++r) {
        EnqueueArgs args{c % 2 == 0 ? "im" : "chat", "conv-" + std::to_string(c), kAccount,
                         core::Json{{"c", c}, {"n", r}}, std::nullopt};
        auto state = state_;
        auto registry = registry_;
        auto transports = transports_;
        auto result =
            co_await vdk_outbox_enqueue(std::move(state), std::move(registry), std::move(transports), std::move(args));
        if (!result) refused.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", kConversations * kRows));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(emitter_->count("outbox://failed"), 0u);
  EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
  EXPECT_EQ(checking->still_stored(), 0);
  EXPECT_TRUE(wait_empty());
  EXPECT_EQ(pool_->busy_waits().calls, before.calls);
  std::map<int, int> next;  // conversation -> the row it must deliver next
  for (const auto& seen : service_.requests()) {
    const auto body = body_of(seen);
    EXPECT_EQ(body.at("n").get<int>(), next[body.at("c").get<int>()]++) << "conversation " << body.at("c");
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kConversations));
  EXPECT_GT(pool_->writer_counts().steps, pool_->writer_counts().batches);  // steps shared commits
  state_->set_emitter(emitter_);
}

// A drain that ends after 1 ms of idleness: kicks keep landing right at its end.
class ShortIdleDrainTest : public DeliveryTest {
 protected:
  std::chrono::steady_clock::duration idle_time() const override { return 1ms; }
};

TEST_F(ShortIdleDrainTest, NoKickIsLostAtTheEndOfADrain) {
  constexpr int kThreads = 4;
  constexpr int kBursts = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int b = 0; b < kBursts; ++b) {
        const int rows = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < rows; ++i) {
          EnqueueArgs args{"chat", "burst-" + std::to_string(t), kAccount, core::Json{{"t", t}, {"b", b}, {"i", i}},
                           std::nullopt};
          if (!runtime_.block_on(vdk_outbox_enqueue(state_, registry_, transports_, std::move(args)))) ++failures;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        // Now and then a pause long enough for the drain to end for sure.
        if (b % 10 == 9) std::this_thread::sleep_for(50ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(wait_empty()) << row_count() << " rows left undelivered";
  // A drain emits "outbox://delivered" after the delete has committed: the
  // last row's event may still be on its way when the table is empty.
  EXPECT_TRUE(emitter_->wait_count("outbox://delivered", emitter_->count("outbox://enqueued")));
  EXPECT_EQ(emitter_->count("outbox://delivered"), emitter_->count("outbox://enqueued"));
  // Once idle, the drains end; the next enqueue starts a new one.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (registry_->running_drains() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const auto started = registry_->drains_started();
  ASSERT_TRUE(enqueue("chat", "burst-0", core::Json{{"last", true}}));
  ASSERT_TRUE(wait_empty());
  EXPECT_EQ(registry_->drains_started(), started + 1);
}

// ---- real clocks: the service judges the token ----

// What the fake service answers a request it accepts.
void answer_accepted(const SeenRequest& req, httplib::Response& res) {
  if (req.path == kAiProxyPath) {
    res.status = 200;
    res.set_content(R"({"content":[{"type":"text","text":"hello"}],"model":"m"})", "application/json");
  } else {
    res.status = 201;
  }
}

// The service's answer to a token: 401 once its `exp` has passed by the
// service's own clock (the data API's error JSON), the request accepted
// otherwise.
void judge_token(const SeenRequest& req, httplib::Response& res) {
  const std::string auth = req.header("Authorization");
  const auto exp = jwt_expiry(auth.starts_with("Bearer ") ? std::string_view(auth).substr(7) : std::string_view());
  if (!exp || *exp <= service_now_seconds()) {
    res.status = 401;
    res.set_content(R"({"code":"PGRST301","details":null,"hint":null,"message":"JWT expired"})", "application/json");
    return;
  }
  answer_accepted(req, res);
}

class SkewedClockTest : public DeliveryTest {
 protected:
  void set_token(const std::string& token) {
    auto set =
        runtime_.block_on(vdk_set_session_context(state_, kAccount, token, service_.base_url(), service_.base_url()));
    ASSERT_TRUE(set) << set.error().display();
  }
};

// The program's clock an hour and a day ahead of the service's: a token the
// service still takes is sent, and every row goes once, whatever the local
// clock says of its `exp`.
TEST_F(SkewedClockTest, AClockAheadOfTheServiceNeverStopsDelivery) {
  service_.set_responder(judge_token);
  for (const std::chrono::minutes ahead : {std::chrono::minutes(61), std::chrono::minutes(24 * 60)}) {
    SCOPED_TRACE(ahead.count());
    platform::set_clock(std::make_shared<platform::OffsetClock>(ahead));
    // Issued half an hour ago for an hour: past its expiry by the local clock.
    const std::string token = jwt_expiring_at(service_now_seconds() + 1800);
    ASSERT_LT(*jwt_expiry(token), platform::now_unix_seconds());
    set_token(token);
    for (const std::string channel : {"ai", "im", "chat"}) {
      ASSERT_TRUE(enqueue(channel, "ahead-" + channel, core::Json{{"c", channel}}));
    }
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 3));
    ASSERT_TRUE(wait_empty());
    auto seen = service_.requests();
    EXPECT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
    EXPECT_EQ(emitter_->count("outbox://failed"), 0u);
    service_.clear();
    service_.set_responder(judge_token);
    emitter_->clear();
  }
}

// A token the service refuses (401) is told to the page at once, on every
// channel ("outbox://token_refused" with the channel, once per token: nothing
// more is sent with it), and makes every row wait, using no attempt, until
// the page sets another token; that one's wake-up brings them all back.
TEST_F(SkewedClockTest, ARefusedTokenIsToldAtOnceAndRowsWaitForTheNextOne) {
  platform::set_clock(std::make_shared<platform::OffsetClock>(std::chrono::hours(24)));
  service_.set_responder(judge_token);
  int round = 0;
  for (const std::string channel : {"ai", "im", "chat"}) {
    SCOPED_TRACE(channel);
    ++round;
    set_token(jwt_expiring_at(service_now_seconds() - 60 - round));
    auto first = enqueue(channel, "refused-1-" + channel, core::Json{{"n", 1}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(emitter_->wait_count("outbox://token_refused", 1));
    EXPECT_EQ(emitter_->named("outbox://token_refused")[0].payload, (core::Json{{"channel", channel}}));
    ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->running_drains() == 0; }));
    const auto started = registry_->drains_started();
    auto second = enqueue("chat", "refused-2-" + channel, core::Json{{"n", 2}});
    ASSERT_TRUE(second);
    ASSERT_TRUE(heathstall::test::wait_until(
        [&] { return registry_->drains_started() > started && registry_->running_drains() == 0; }));
    EXPECT_EQ(service_.requests().size(), 1u);
    for (const auto& id : {first->id, second->id}) {
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND attempts = 0 AND last_error IS "
                          "NULL AND id = '" +
                          id + "'"),
                1)
          << id;
    }
    EXPECT_TRUE(no_outcome_events(*emitter_));
    EXPECT_EQ(emitter_->count("outbox://token_refused"), 1u);

    const std::string fresh = jwt_expiring_at(service_now_seconds() + 3600 + round);
    set_token(fresh);
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
    ASSERT_TRUE(wait_empty());
    auto seen = service_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
    EXPECT_EQ(emitter_->count("outbox://token_refused"), 1u);
    service_.clear();
    service_.set_responder(judge_token);
    emitter_->clear();
  }
}

// A page loaded again hands over the token it holds: when the service has
// refused that one already, the context set with it tells the page again
// (with the channel of the refusal), each time, since nothing is sent with it
// and no refusal of it would come; the rows still wait, and another token
// (or none refused) tells nothing.
TEST_F(SkewedClockTest, AContextSetAgainWithARefusedTokenTellsThePageAgain) {
  service_.set_responder(judge_token);
  const std::string refused = jwt_expiring_at(service_now_seconds() - 60);
  set_token(refused);
  auto row = enqueue("im", "refused-again", core::Json{{"n", 1}});
  ASSERT_TRUE(row);
  ASSERT_TRUE(emitter_->wait_count("outbox://token_refused", 1));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->running_drains() == 0; }));
  for (std::size_t told = 2; told <= 3; ++told) {
    SCOPED_TRACE(told);
    const auto started = registry_->drains_started();
    set_token(refused);
    EXPECT_EQ(emitter_->count("outbox://token_refused"), told);
    EXPECT_EQ(emitter_->named("outbox://token_refused").back().payload, (core::Json{{"channel", "im"}}));
    // the context's wake-up finds the row still waiting for another token
    ASSERT_TRUE(heathstall::test::wait_until(
        [&] { return registry_->drains_started() > started && registry_->running_drains() == 0; }));
    EXPECT_EQ(service_.requests().size(), 1u);
  }
  EXPECT_EQ(
      query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND attempts = 0 AND id = '" + row->id + "'"), 1);
  const std::string fresh = jwt_expiring_at(service_now_seconds() + 3600);
  set_token(fresh);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  set_token(fresh);
  EXPECT_EQ(emitter_->count("outbox://token_refused"), 3u);
}

// A wake-up whose sweep ran while the row was in flight (the sweep reads
// pending rows only) still brings the row back: here a new token set while
// the service is answering the old one's delivery with 401.
TEST_F(SkewedClockTest, AContextSetWhileTheRowIsInFlightBringsItBack) {
  auto answer = std::make_shared<Gate>();
  service_.set_responder([answer](const SeenRequest& req, httplib::Response& res) {
    if (req.header("Authorization") == std::string("Bearer ") + kToken) {
      answer->wait();
      res.status = 401;
      return;
    }
    answer_accepted(req, res);
  });
  auto r = enqueue("im", "in-flight", core::Json{{"n", 1}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(service_.wait_requests(1));
  const auto sweeps = registry_->sweeps();
  set_token("tok-2");
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->sweeps() > sweeps; }));
  answer->open();
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(emitter_->count("outbox://retrying"), 0u);
}

// A row whose transport finds no usable context (the session without its
// data-API address, or with a token the service has refused) goes back as it
// was: no attempt, no error, no event, nothing sent; its drain ends, and the
// next context sends it.
TEST_F(DeliveryTest, ARowWithoutAUsableContextWaitsWithoutUsingAnAttempt) {
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"no data-API address", [this] { state_->set_supabase_url(std::nullopt); }},
      {"token refused by the service", [this] { state_->refuse_access_token(kToken, Channel::Im); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    const auto started = registry_->drains_started();
    auto r = enqueue("im", std::string("unusable-") + c.name, core::Json{{"n", 1}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(heathstall::test::wait_until(
        [&] { return registry_->drains_started() > started && registry_->running_drains() == 0; }));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND attempts = 0 AND last_error IS NULL "
                        "AND id = '" +
                        r->id + "'"),
              1);
    EXPECT_TRUE(no_outcome_events(*emitter_));
    EXPECT_TRUE(service_.requests().empty());

    auto set =
        runtime_.block_on(vdk_set_session_context(state_, kAccount, "tok-2", service_.base_url(), service_.base_url()));
    ASSERT_TRUE(set);
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
    ASSERT_TRUE(wait_empty());
    EXPECT_EQ(service_.requests().size(), 1u);
    service_.clear();
    emitter_->clear();
    set_session(kAccount);
  }
}

// ---- late answers and faults: attempts keep them bounded and visible ----

// The data plane and the data API as a service that stores every request
// it takes and answers only after the client's time limit. With `unique_ids`
// a request whose payload "id" it holds already is refused at once as the
// data API does (409, unique violation).
class StoringService {
 public:
  explicit StoringService(bool unique_ids) : unique_ids_(unique_ids) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_keep_alive_max_count(1);  // no connection left open when the test ends
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string id;
      if (auto body = core::parse(req.body); body && body->is_object() && body->contains("id")) {
        id = body->at("id").get<std::string>();
      }
      {
        std::lock_guard lock(mu_);
        if (unique_ids_ && !id.empty() && ids_.count(id) > 0) {
          res.status = 409;
          // As PostgREST answers for a table with row rules: the constraint named, no key values.
          const std::string table = req.path.substr(req.path.rfind('/') + 1);
          res.set_content(
              core::Json{{"code", "23505"},
                         {"details", nullptr},
                         {"hint", nullptr},
                         {"message", "duplicate key value violates unique constraint \"" + table + "_pkey\""}}
                  .dump(),
              "application/json");
          return;
        }
        stored_[req.path].push_back(req.body);
        if (!id.empty()) ids_.insert(id);
      }
      late_->wait();
      res.status = 201;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StoringService() {
    late_->open();
    server_.stop();
    thread_.join();
  }
  StoringService(const StoringService&) = delete;
  StoringService& operator=(const StoringService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t stored(std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = stored_.find(std::string(path));
    return it == stored_.end() ? 0 : it->second.size();
  }
  // A row stored before (by an earlier run of the program).
  void hold(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }

 private:
  const bool unique_ids_;
  std::shared_ptr<Gate> late_ = std::make_shared<Gate>();
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> stored_;
  std::set<std::string> ids_;
};

// Short time limits and the retry schedule at one percent (every retry due
// at once: the fixture's random source draws 0).
class BoundedDrainTest : public DeliveryTest {
 protected:
  DeliveryLimits delivery_limits() const override {
    DeliveryLimits limits;
    limits.connect = 5s;
    limits.ai_request = 300ms;
    limits.table_request = 300ms;
    return limits;
  }
  DrainOptions drain_options() const override {
    DrainOptions options = DeliveryTest::drain_options();
    options.retry_scale_pct = 1;
    return options;
  }
  void point_at(const std::string& base) {
    state_->set_data_plane_url(base);
    state_->set_supabase_url(base);
  }
};

// A service that stores the request and answers after the time limit gets
// it only as often as the channel allows deliveries: each late answer uses
// an attempt, and the row ends failed with the reason.
TEST_F(BoundedDrainTest, ALateAnswerUsesAnAttemptSoCopiesStayBounded) {
  StoringService late(false);
  point_at(late.url());
  struct Case {
    std::string channel;
    std::string path;
    std::size_t deliveries;
  };
  for (const Case& c : {Case{"ai", std::string(kAiProxyPath), 8}, Case{"im", std::string(kDirectMessagesPath), 12},
                        Case{"chat", std::string(kTeamMessagesPath), 1}}) {
    SCOPED_TRACE(c.channel);
    auto r = enqueue(c.channel, "late-" + c.channel, core::Json{{"text", "once"}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(emitter_->wait_count("outbox://failed", 1));
    auto failed = emitter_->named("outbox://failed")[0].payload;
    EXPECT_EQ(failed.at("reason"), "transport_error");
    EXPECT_NE(failed.at("last_error").get<std::string>().find("timed out"), std::string::npos) << failed;
    EXPECT_EQ(late.stored(c.path), c.deliveries);
    EXPECT_EQ(emitter_->count("outbox://retrying"), c.deliveries - 1);
    EXPECT_EQ(emitter_->count("outbox://delivered"), 0u);
    emitter_->clear();
  }
}

// A direct or team message carries its own id: the repeat of a row the
// service stored (and answered too late), or already holds, is refused as a
// unique violation, which ends the row delivered with one copy stored.
TEST_F(BoundedDrainTest, TheRepeatOfAStoredMessageIsADuplicate) {
  StoringService unique(true);
  point_at(unique.url());

  auto direct = enqueue("im", "dup-im", core::Json{{"id", "5f0c6a1e-0000-4000-8000-000000000001"}, {"text", "hi"}});
  ASSERT_TRUE(direct);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  EXPECT_EQ(emitter_->named("outbox://delivered")[0].payload.at("id"), direct->id);
  EXPECT_EQ(unique.stored(kDirectMessagesPath), 1u);
  ASSERT_EQ(emitter_->count("outbox://retrying"), 1u);  // the late answer's attempt
  EXPECT_EQ(emitter_->count("outbox://failed"), 0u);

  // A team message has one delivery: the service holds it already (sent
  // before the program ended, say), and its one delivery is the duplicate.
  unique.hold("5f0c6a1e-0000-4000-8000-000000000002");
  auto team = enqueue("chat", "dup-chat", core::Json{{"id", "5f0c6a1e-0000-4000-8000-000000000002"}, {"text", "yo"}});
  ASSERT_TRUE(team);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  EXPECT_EQ(unique.stored(kTeamMessagesPath), 0u);
  EXPECT_EQ(emitter_->count("outbox://failed"), 0u);
  EXPECT_TRUE(wait_empty());
}

// A unique violation of another key than the row's own id (a direct
// message's number in its conversation) means the message was never stored:
// the row ends failed with the refusal's reason, shown with Retry, never
// "delivered".
TEST_F(DeliveryTest, AUniqueViolationOfAnotherKeyIsAFailureWithItsReason) {
  service_.set_responder([](const SeenRequest& seen, httplib::Response& res) {
    const std::string table = seen.path.substr(seen.path.rfind('/') + 1);
    res.status = 409;
    res.set_content(core::Json{{"code", "23505"},
                               {"details", "Key (conversation_id, seq)=(u1:u2, 7) already exists."},
                               {"hint", nullptr},
                               {"message", "duplicate key value violates unique constraint \"" + table +
                                               "_conversation_id_seq_key\""}}
                        .dump(),
                    "application/json");
  });
  for (const std::string channel : {"im", "chat"}) {
    SCOPED_TRACE(channel);
    auto r = enqueue(channel, "clash-" + channel, core::Json{{"id", "5f0c6a1e-0000-4000-8000-00000000000c"}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(emitter_->wait_count("outbox://failed", 1));
    const std::string table = channel == "im" ? "desktop_direct_messages" : "desktop_messages";
    EXPECT_EQ(emitter_->named("outbox://failed")[0].payload,
              (core::Json{{"id", r->id},
                          {"channel", channel},
                          {"reason", "client_error"},
                          {"last_error", "http_409: unique violation of \"" + table + "_conversation_id_seq_key\""}}));
    EXPECT_EQ(emitter_->count("outbox://delivered"), 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal' AND id = '" + r->id + "'"), 1);
    emitter_->clear();
  }
}

// A fault no quick retry mends (TLS refused, a request that cannot be
// formed) uses an attempt with its reason, so the row ends failed and shows
// Retry; a team message fails at its one delivery.
using TlsBoundedDrainTest = TrustingTestCertificate<BoundedDrainTest>;

TEST_F(TlsBoundedDrainTest, AFaultUsesAnAttemptAndEndsTheRowWithItsReason) {
  UntrustedTlsServer untrusted;
  struct Case {
    const char* name;
    std::string base;
    std::string token;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"certificate not trusted", untrusted.url(), kToken, "SSL certificate problem"},
      {"handshake refused by an alert", tls_url(heathstall::test::TlsListener::Mode::RefuseByAlert), kToken,
       "alert handshake failure"},
      {"URL that cannot be formed", service_.base_url() + "/a b", kToken, "invalid URL"},
      {"token that is not a header value", service_.base_url(), "tok\nx", "invalid value of header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    point_at(c.base);
    state_->set_access_token(c.token);
    for (const auto& [channel, retries] : {std::pair<std::string, std::size_t>{"im", 11}, {"chat", 0}}) {
      SCOPED_TRACE(channel);
      auto r = enqueue(channel, std::string("fault-") + c.name, core::Json{{"n", 1}});
      ASSERT_TRUE(r);
      ASSERT_TRUE(emitter_->wait_count("outbox://failed", 1));
      auto failed = emitter_->named("outbox://failed")[0].payload;
      EXPECT_EQ(failed.at("id"), r->id);
      EXPECT_EQ(failed.at("reason"), "transport_error");
      const std::string last_error = failed.at("last_error");
      EXPECT_EQ(last_error.rfind("transport error: ", 0), 0u) << last_error;
      EXPECT_NE(last_error.find(c.text), std::string::npos) << last_error;
      auto retrying = emitter_->named("outbox://retrying");
      ASSERT_EQ(retrying.size(), retries);
      for (std::size_t i = 0; i < retries; ++i) EXPECT_EQ(retrying[i].payload.at("attempt"), i + 1);
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal' AND last_error IS NOT NULL "
                          "AND id = '" +
                          r->id + "'"),
                1);
      emitter_->clear();
    }
  }
  EXPECT_EQ(untrusted.served(), 0);
  EXPECT_TRUE(service_.requests().empty());
}

// A TLS handshake the connection under it ended (reset, or closed by the
// other side) reached nothing: the row stays pending with its attempts as
// they were and no event, on every channel (a team message keeps its one
// delivery), and goes once the service answers again.
using TlsWaitingDrainTest = TrustingTestCertificate<WaitingDrainTest>;

TEST_F(TlsWaitingDrainTest, AHandshakeCutOffLeavesTheRowPendingWithoutAnAttempt) {
  using Mode = heathstall::test::TlsListener::Mode;
  struct Case {
    const char* name;
    Mode mode;
  };
  std::uint64_t waits = 0;
  for (const Case& c : {Case{"reset during the handshake", Mode::ResetOnHello},
                        Case{"closed during the handshake", Mode::CloseOnHello}}) {
    SCOPED_TRACE(c.name);
    for (const std::string channel : {"chat", "im", "ai"}) {
      SCOPED_TRACE(channel);
      point_at(tls_url(c.mode));
      auto r = enqueue(channel, std::string("cut-") + c.name, core::Json{{"n", 1}});
      ASSERT_TRUE(r);
      ASSERT_TRUE(wait_unreachable(++waits));
      EXPECT_EQ(attempts_of(r->id), 0);
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND last_error IS NULL AND id = '" +
                          r->id + "'"),
                1);
      EXPECT_TRUE(no_outcome_events(*emitter_));

      point_at(service_.base_url());
      report_im_online();
      ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
      ASSERT_TRUE(wait_empty());
      EXPECT_EQ(service_.requests().size(), 1u);
      service_.clear();
      emitter_->clear();
    }
  }
}

}  // namespace
}  // namespace heathstall::outbox::test
