// Rows per person: every row belongs to the person whose token was in force
// at its enqueue; it is claimed, listed, counted and sent only for them.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "outbox/recovery.hpp"
#include "outbox/token.hpp"
#include "person_fixture.hpp"

namespace heathstall::outbox::test {
namespace {

TEST(OutboxTokenClaims, TheUserIsReadAsThePageReadsIt) {
  const std::string token = token_for("user-1");
  EXPECT_EQ(token_subject(token), std::optional<std::string>("user-1"));
  // Two parts are enough, and base64 padding is taken.
  EXPECT_EQ(token_subject("x." + base64url(R"({"sub":"u"})") + "=="), std::optional<std::string>("u"));
  struct Case {
    const char* name;
    std::string token;
  };
  for (const Case& c :
       {Case{"opaque", "tok-1"}, Case{"not base64", "a.b*c.d"}, Case{"not JSON", "a.bm90.c"},
        Case{"not an object", "a." + base64url("[1]") + ".c"}, Case{"no sub", "a." + base64url(R"({"exp":1})") + ".c"},
        Case{"empty sub", "a." + base64url(R"({"sub":""})") + ".c"},
        Case{"sub not a text", "a." + base64url(R"({"sub":7})") + ".c"}}) {
    EXPECT_EQ(token_subject(c.token), std::nullopt) << c.name;
  }
}

// Two people of one account on one machine: A's rows stay A's. Under B's
// context they are neither claimed (no attempt, no request, no event) nor
// listed, counted, cancelled or retried; rows from before users were recorded
// go with whoever holds the account. A signed in again gets A's rows
// delivered, once each.
TEST_F(PersonTest, ClaimListStatusAndBackpressureArePerPerson) {
  const std::string token_a = token_for(kUserA);
  const std::string token_b = token_for(kUserB);
  become(token_a);
  const std::string a_im = enqueue_quietly("im", "a:x", core::Json{{"who", "a"}, {"n", 1}}).id;
  const std::string a_ai = enqueue_quietly("ai", "chat-a", core::Json{{"who", "a"}, {"n", 2}}).id;
  // A failed row of A's, and one of nobody's (stored before users were).
  const std::string a_failed = enqueue_quietly("chat", "team", core::Json{{"who", "a"}, {"n", 3}}).id;
  exec("UPDATE outbox SET state = 'failed_terminal', last_error = 'http_500' WHERE id = '" + a_failed + "'");
  exec(
      "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
      "state, expires_at) VALUES ('OLD', 'im', 'a:x', 'acct-1', CAST('{\"who\":\"old\"}' AS BLOB), 1, 1, 0, "
      "'pending', " +
      std::to_string(platform::now_ms() + 86'400'000) + ")");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE user_id = '" + std::string(kUserA) + "'"), 3);

  // B of the same account: the old row goes (under B's token), A's wait.
  sign_out();
  sign_in(token_b);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  EXPECT_EQ(emitter_->named("outbox://delivered")[0].payload.at("id"), "OLD");
  const std::string b_im = enqueue_quietly("im", "b:y", core::Json{{"who", "b"}}).id;
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->running_drains() == 0; }));
  EXPECT_EQ(emitter_->count("outbox://delivered"), 1u);
  EXPECT_EQ(emitter_->count("outbox://retrying") + emitter_->count("outbox://failed"), 0u);
  EXPECT_TRUE(service_.requests().empty());
  auto seen = data_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"who":"old"})");
  EXPECT_EQ(seen[0].authorization, "Bearer " + token_b);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE attempts = 0 AND state = 'pending' AND id IN ('" + a_im +
                      "', '" + a_ai + "')"),
            2);

  // What B's page sees: B's row only.
  auto listed = runtime_.block_on(vdk_outbox_list(state_, ListArgs{std::nullopt, std::nullopt, std::nullopt, true}));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->rows.size(), 1u);
  EXPECT_EQ(listed->rows[0].id, b_im);
  EXPECT_EQ(listed->total, 1u);
  auto status = runtime_.block_on(vdk_outbox_status(state_, StatusArgs{}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_ordered_json(), (StatusCounts{1, 0, 0}.to_ordered_json()));
  for (const std::string& id : {a_im, a_failed}) {
    EXPECT_EQ(runtime_.block_on(vdk_outbox_cancel(state_, CancelArgs{id})).error(), VdkOutboxError::not_found(id));
    EXPECT_EQ(
        runtime_.block_on(vdk_outbox_retry_terminal(state_, registry_, transports_, RetryTerminalArgs{id})).error(),
        VdkOutboxError::not_found(id));
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'failed_terminal' AND id = '" + a_failed + "'"), 1);

  // Back-pressure counts the person's own rows: 998 more of A's bring A to
  // the warning mark, and B stays far from it.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) INSERT INTO outbox (id, channel, "
      "conversation_id, account_id, payload, enqueued_at, not_before, attempts, state, expires_at, user_id) SELECT "
      "'BULK' || i, 'im', 'bulk', 'acct-1', x'7b7d', 1, 9000000000000, 0, 'pending', 9000000000000, '" +
      std::string(kUserA) + "' FROM n");
  EXPECT_FALSE(enqueue_quietly("im", "bulk", core::Json{{"who", "b"}}).backpressure_warn);
  EXPECT_EQ(emitter_->count("outbox://backpressure_warn"), 0u);

  // Without a context the page sees no row at all.
  sign_out();
  auto none = runtime_.block_on(vdk_outbox_list(state_, ListArgs{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 0u);
  EXPECT_EQ(runtime_.block_on(vdk_outbox_status(state_, StatusArgs{}))->to_ordered_json(),
            (StatusCounts{0, 0, 0}.to_ordered_json()));
  EXPECT_EQ(runtime_.block_on(vdk_outbox_cancel(state_, CancelArgs{b_im})).error(), VdkOutboxError::not_found(b_im));

  // A again: A's rows go once, under A's token; A's count is at the mark.
  exec("DELETE FROM outbox WHERE id LIKE 'BULK%'");
  service_.clear();
  data_.clear_requests();
  emitter_->clear();
  sign_in(token_a);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->running_drains() == 0; }));
  std::map<std::string, int> sent;
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token_a);
    sent[r.body]++;
  }
  for (const auto& r : data_.requests()) {
    EXPECT_EQ(r.authorization, "Bearer " + token_a);
    sent[r.body]++;
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{{R"({"n":1,"who":"a"})", 1}, {R"({"n":2,"who":"a"})", 1}}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND id = '" + b_im + "'"), 1);
  auto a_list = runtime_.block_on(vdk_outbox_list(state_, ListArgs{}));
  ASSERT_TRUE(a_list);
  ASSERT_EQ(a_list->rows.size(), 1u);
  EXPECT_EQ(a_list->rows[0].id, a_failed);
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) INSERT INTO outbox (id, channel, "
      "conversation_id, account_id, payload, enqueued_at, not_before, attempts, state, expires_at, user_id) SELECT "
      "'BULK' || i, 'im', 'bulk', 'acct-1', x'7b7d', 1, 9000000000000, 0, 'pending', 9000000000000, '" +
      std::string(kUserA) + "' FROM n");
  EXPECT_TRUE(enqueue_quietly("im", "bulk", core::Json{{"who", "a"}}).backpressure_warn);
  EXPECT_EQ(emitter_->count("outbox://backpressure_warn"), 1u);
  // B at the mark within the same 30 s: B's warning window is B's own.
  exec("UPDATE outbox SET user_id = '" + std::string(kUserB) + "' WHERE id LIKE 'BULK%'");
  become(token_b);
  EXPECT_TRUE(enqueue_quietly("im", "bulk", core::Json{{"who", "b"}}).backpressure_warn);
  EXPECT_EQ(emitter_->count("outbox://backpressure_warn"), 2u);
}

// A team chat two people of one account share: A's rows of it wait (for A's
// session, or out of their back-off), and B's rows of the same conversation
// go under B's token all the same, never behind A's. A's go once A is back,
// in the order A typed them.
TEST_F(PersonTest, AnotherPersonsWaitingRowsNeverHoldTheirsInASharedConversation) {
  const std::string token_a = token_for(kUserA);
  const std::string token_b = token_for(kUserB);
  struct Case {
    const char* name;
    std::int64_t back_off_ms;  // how far ahead A's first row's retry time lies (0: due, waiting for A)
  };
  const std::vector<Case> cases = {
      {"A's rows wait for A's session", 0},
      {"A's first row waits out its back-off", 3'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string team = std::string("team-") + std::to_string(c.back_off_ms);
    become(token_a);
    const std::string a1 = enqueue_quietly("chat", team, core::Json{{"who", "a"}, {"n", 1}}).id;
    const std::string a2 = enqueue_quietly("chat", team, core::Json{{"who", "a"}, {"n", 2}}).id;
    if (c.back_off_ms > 0) {
      exec("UPDATE outbox SET attempts = 1, not_before = " + std::to_string(platform::now_ms() + c.back_off_ms) +
           " WHERE id = '" + a1 + "'");
    }
    sign_out();
    sign_in(token_b);
    auto b1 = enqueue("chat", team, core::Json{{"who", "b"}, {"n", 1}});
    ASSERT_TRUE(b1);
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
    EXPECT_EQ(emitter_->named("outbox://delivered")[0].payload.at("id"), b1->id);
    auto seen = data_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"n":1,"who":"b"})");
    EXPECT_EQ(seen[0].authorization, "Bearer " + token_b);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE state = 'pending' AND id IN ('" + a1 + "', '" + a2 + "')"),
              2);
    EXPECT_EQ(attempts_of(a2), 0);

    // A back, A's first row due again: A's two rows go, in their order.
    exec("UPDATE outbox SET not_before = 0 WHERE id = '" + a1 + "'");
    data_.clear_requests();
    emitter_->clear();
    sign_in(token_a);
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
    seen = data_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, R"({"n":1,"who":"a"})");
    EXPECT_EQ(seen[1].body, R"({"n":2,"who":"a"})");
    for (const auto& r : seen) EXPECT_EQ(r.authorization, "Bearer " + token_a);
    ASSERT_TRUE(wait_empty());
    data_.clear_requests();
    emitter_->clear();
  }
}

// A file written before rows were kept per person: a version-3 database of
// the old schema with queued rows. Opened by this build, its rows stay
// readable and go to whoever holds their account.
class MigrationDeliveryTest : public PersonTest {
 protected:
  void SetUp() override {
    {
      auto conn = Connection::open(db_path());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(PragmaSetup{"test-key"}.on_acquire(*conn));
      ASSERT_TRUE(conn->execute_batch(R"sql(
        CREATE TABLE outbox (id TEXT PRIMARY KEY NOT NULL, channel TEXT NOT NULL, conversation_id TEXT NOT NULL,
          account_id TEXT NOT NULL, payload BLOB NOT NULL, enqueued_at INTEGER NOT NULL, not_before INTEGER NOT NULL,
          attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NULL, state TEXT NOT NULL, expires_at INTEGER NOT NULL,
          idempotency_fingerprint TEXT NULL, metadata TEXT NULL,
          CHECK (channel IN ('ai', 'im', 'chat')), CHECK (state IN ('pending', 'in_flight', 'failed_terminal')));
        CREATE INDEX idx_outbox_drain ON outbox (channel, conversation_id, not_before, enqueued_at) WHERE state = 'pending';
        CREATE INDEX idx_outbox_expiry ON outbox (expires_at) WHERE state IN ('pending', 'failed_terminal');
        CREATE TABLE im_inbox_cursor (conversation_id TEXT PRIMARY KEY NOT NULL, last_seq INTEGER NOT NULL,
          last_updated INTEGER NOT NULL);
        CREATE TABLE im_inbox_gaps (conversation_id TEXT NOT NULL, gap_start INTEGER NOT NULL, gap_end INTEGER NOT NULL,
          detected_at INTEGER NOT NULL, PRIMARY KEY (conversation_id, gap_start));
        INSERT INTO outbox VALUES
          ('01OLDIM', 'im', 'u1:u2', 'acct-1', CAST('{"m":"typed before"}' AS BLOB), 1, 1, 2, 'retryable upstream failure',
           'pending', 9000000000000, 'fp', NULL),
          ('01OLDAI', 'ai', 'chat-old', 'acct-1', CAST('{"q":1}' AS BLOB), 2, 2, 0, NULL, 'in_flight', 9000000000000, 'fp2',
           '{"chat_id":"chat-old","provider":"anthropic","model":"m","account_id":"acct-1"}'),
          ('01OTHER', 'im', 'u1:u3', 'acct-2', CAST('{"m":"other account"}' AS BLOB), 3, 3, 0, NULL, 'pending',
           9000000000000, 'fp3', NULL);
        PRAGMA user_version = 3;
      )sql"));
    }
    PersonTest::SetUp();
  }
};

TEST_F(MigrationDeliveryTest, RowsFromBeforeTheMigrationAreDeliveredToTheAccountsHolder) {
  EXPECT_EQ(query_int("PRAGMA user_version"), DB_SCHEMA_VERSION);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE user_id IS NULL"), 3);
  EXPECT_EQ(reset_in_flight(*pool_).value_or(0), 1u);  // the start-up's recovery
  const std::string token = token_for(kUserB);
  // Listed for the holder, with their stored columns (before the context's
  // wake-up lets the drains take them).
  become(token);
  auto listed = runtime_.block_on(vdk_outbox_list(state_, ListArgs{}));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->total, 2u);
  sign_in(token);
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 2));
  // The direct message, and the AI request's reply written back.
  ASSERT_TRUE(data_.wait_stored(2));
  std::map<std::string, std::string> bodies;
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    bodies[r.path] = r.body;
  }
  for (const auto& r : data_.requests()) {
    EXPECT_EQ(r.authorization, "Bearer " + token);
    bodies[r.path] = r.body;
  }
  EXPECT_EQ(bodies[std::string(kDirectMessagesPath)], R"({"m":"typed before"})");
  EXPECT_EQ(bodies[std::string(kAiProxyPath)], R"({"q":1})");
  EXPECT_EQ(core::Json::parse(bodies[std::string(kTeamMessagesPath)]).at("chat_id"), "chat-old");
  // The other account's row waits for its own account.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE id = '01OTHER' AND attempts = 0"), 1);
}

}  // namespace
}  // namespace heathstall::outbox::test
