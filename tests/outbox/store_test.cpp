// The store's statements on a real encrypted outbox file: the claim, which
// decides the order in which a conversation's rows go.

#include "outbox/store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::outbox::test {
namespace {

// A row counts as due when its not_before is at or before kNow. The retried-row case, whose
// not_before equals kNow, is claimed.
constexpr std::int64_t kNow = 10'000;
constexpr std::int64_t kLater = 20'000;  // a retry time ahead of kNow
// Every row uses this account unless a case overrides it.
constexpr const char* kAccount = "acct-1";
constexpr const char* kUserA = "user-a";
constexpr const char* kUserB = "user-b";

// One stored row: its id, person, key, order and state.
struct Stored {
  std::string id;
  // nullopt is stored as SQL NULL, which the claim treats as the account holder's row.
  std::optional<std::string> user;
  // Rows are ordered by this value first, then by id when two rows share it.
  std::int64_t enqueued_at;
  std::int64_t not_before;
  // These defaults match the claim call below (Chat, "team", kAccount), so a case only overrides
  // trailing fields to put a row elsewhere.
  std::string state = "pending";
  std::string conversation = "team";
  std::string channel = "chat";
  std::string account = kAccount;
};

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh encrypted file in its own temp dir. The migrations and indexes run
    // once on a lease that is released when SetUp returns.
    auto pool = build_pool(tmp_.path() / "outbox.sqlite", "test-key", PoolSettings{});
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(run_migrations(lease->connection()));
    ASSERT_TRUE(ensure_query_indexes(lease->connection()));
  }

  void store(const std::vector<Stored>& rows) {
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    // Deleting every row first makes each case see only its own rows.
    ASSERT_TRUE(lease->connection().execute_batch("DELETE FROM outbox"));
    for (const Stored& r : rows) {
      // The payload is a fixed blob, attempts start at 0, and expires_at lies far ahead so that no
      // row expires during a claim.
      auto stmt = lease->connection().prepare(
          "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
          "state, expires_at, user_id) VALUES (?1, ?2, ?3, ?4, x'7b7d', ?5, ?6, 0, ?7, 9000000000000, ?8)");
      ASSERT_TRUE(stmt);
      // The binds are chained with &&, so the first failing bind stops the chain and fails the
      // assertion.
      ASSERT_TRUE(stmt->bind_text(1, r.id) && stmt->bind_text(2, r.channel) && stmt->bind_text(3, r.conversation) &&
                  stmt->bind_text(4, r.account) && stmt->bind_int64(5, r.enqueued_at) &&
                  stmt->bind_int64(6, r.not_before) && stmt->bind_text(7, r.state) &&
                  stmt->bind_optional_text(8, r.user));
      ASSERT_TRUE(stmt->run());
    }
  }

  std::string state_of(const std::string& id) {
    auto lease = pool_->acquire();
    auto stmt = lease->connection().prepare("SELECT state FROM outbox WHERE id = ?1");
    // A failed prepare or bind, or a step that finds no row, all read as "gone".
    if (!stmt || !stmt->bind_text(1, id) || !*stmt->step()) return "gone";
    return stmt->column_text(0);
  }

  heathstall::test::TempDir tmp_;
  std::shared_ptr<OutboxPool> pool_;
};

// The claim takes the person's oldest pending row of the key and only that
// one: due, it goes; in its back-off, the later rows wait with it and its
// time is the next due time. A failed row holds nothing (it waits for Retry);
// another person's rows, due or waiting, are neither taken nor waited for.
TEST_F(ClaimTest, TheOldestPendingRowOfThePersonGoesFirstOrHoldsTheOthers) {
  // Two people in the same account, for the shared-conversation cases.
  const Person a{kAccount, kUserA};
  const Person b{kAccount, kUserB};
  struct Case {
    const char* name;
    std::vector<Stored> rows;
    std::optional<Person> person;
    std::optional<std::string> claimed;
    // The expected next due time, set only when the oldest pending row of the person is still in
    // its back-off.
    std::optional<std::int64_t> next_due;
  };
  const std::vector<Case> cases = {
      {"nothing pending", {}, a, std::nullopt, std::nullopt},
      {"the oldest row, due", {{"r2", kUserA, 2, 2}, {"r1", kUserA, 1, 1}}, a, "r1", std::nullopt},
      {"rows of one time in id order", {{"r2", kUserA, 1, 1}, {"r1", kUserA, 1, 1}}, a, "r1", std::nullopt},
      {"the oldest row in its back-off holds the due rows after it",
       {{"r1", kUserA, 1, kLater}, {"r2", kUserA, 2, 2}, {"r3", kUserA, 3, 3}},
       a,
       std::nullopt,
       kLater},
      {"a failed row holds nothing",
       {{"r1", kUserA, 1, 1, "failed_terminal"}, {"r2", kUserA, 2, 2}},
       a,
       "r2",
       std::nullopt},
      {"a row in flight is not claimed again", {{"r1", kUserA, 1, 1, "in_flight"}}, a, std::nullopt, std::nullopt},
      {"a retried row (due now, the oldest) goes before the later ones",
       {{"r2", kUserA, 2, 2}, {"r1", kUserA, 1, kNow}},
       a,
       "r1",
       std::nullopt},
      {"another person's row in its back-off holds nothing of this person's (a shared conversation)",
       {{"r1", kUserA, 1, kLater}, {"r2", kUserB, 2, 2}},
       b,
       "r2",
       std::nullopt},
      {"another person's due row is not claimed", {{"r1", kUserA, 1, 1}, {"r2", kUserB, 2, 2}}, b, "r2", std::nullopt},
      {"another person's rows alone: nothing, and nothing to wait for",
       {{"r1", kUserA, 1, 1}, {"r2", kUserA, 2, kLater}},
       b,
       std::nullopt,
       std::nullopt},
      {"another account's rows are another person's",
       {{"r1", kUserB, 1, kLater, "pending", "team", "chat", "acct-2"}, {"r2", kUserB, 2, 2}},
       b,
       "r2",
       std::nullopt},
      {"a row without a user is the account holder's, so it holds their later rows",
       {{"r1", std::nullopt, 1, kLater}, {"r2", kUserB, 2, 2}},
       b,
       std::nullopt,
       kLater},
      {"rows of other conversations and channels are not looked at",
       {{"r1", kUserA, 1, kLater, "pending", "other"},
        {"r2", kUserA, 2, kLater, "pending", "team", "im"},
        {"r3", kUserA, 3, 3}},
       a,
       "r3",
       std::nullopt},
      {"no session: nothing is claimed, nothing is due",
       {{"r1", kUserA, 1, 1}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.rows);
    // The claim runs through pool_->write at kNow. A nullopt person stands for no session.
    auto claim =
        pool_->write([&](Connection& conn) { return claim_due_row(conn, Channel::Chat, "team", kNow, c.person); });
    ASSERT_TRUE(claim) << claim.error().display();
    EXPECT_EQ(claim->row ? std::optional<std::string>(claim->row->id) : std::nullopt, c.claimed);
    EXPECT_EQ(claim->next_due, c.next_due);
    // The claimed row must now be in flight, and every other row keeps its stored state, so a
    // claim changes at most one row.
    for (const Stored& r : c.rows) {
      const bool taken = c.claimed && r.id == *c.claimed;
      EXPECT_EQ(state_of(r.id), taken ? std::string(kStateInFlight) : r.state) << r.id;
    }
  }
}

}  // namespace
}  // namespace heathstall::outbox::test
