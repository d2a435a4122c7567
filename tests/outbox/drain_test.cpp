#include "outbox/drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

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
    EXPECT_EQ(delivered, (core::Json{{"id", r->id}, {"channel", c.channel}}));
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

// The service not reached at all (refused, a connect that never completes,
// a request that is taken and never answered) leaves the row pending with
// its attempts as they were, and the conversation waits; an answer of the
// service uses one attempt. The report that the connection is back wakes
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
  SilentServer silent;

  struct Case {
    const char* name;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"connection refused", closed_port_url()},
      {"connect never completes", listener.url()},
      {"request taken, never answered", silent.url()},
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
  EXPECT_EQ(silent.taken(), 3);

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

}  // namespace
}  // namespace heathstall::outbox::test
