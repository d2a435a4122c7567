/*
 * Exercises run_migrations on a keyed SQLite file. A fresh file must reach version 5 with the full
 * schema, and files left at versions 1 to 4 must gain only what they lack while keeping their
 * rows. Newer versions must be refused without touching the file, and a failing step must roll
 * back only itself. Further tests check the CHECK constraints and the partial indexes. Helpers
 * open a keyed connection, list a table's columns in declared order, list schema object names, and
 * build older-version files by hand. Tests that loop delete the file first, so each pass starts
 * from an empty database.
 */
#include "outbox/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "outbox/pool.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::outbox {
namespace {

// The same key is applied on every open in this file.
constexpr const char* kKey = "test-key";

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Connection open_keyed(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  auto setup = PragmaSetup{kKey}.on_acquire(*conn);
  EXPECT_TRUE(setup.has_value()) << setup.error().display();
  return std::move(*conn);
}

// Returns column names in declared order, so comparing with kOutboxColumns checks their order as
// well as their names.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) {
    // Engines without table-valued pragmas.
    auto info = conn.prepare("PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(info.has_value());
    while (*info->step()) out.push_back(info->column_text(1));
    return out;
  }
  EXPECT_TRUE(stmt->bind_text(1, table));
  while (*stmt->step()) out.push_back(stmt->column_text(0));
  return out;
}

// Skips SQLite's own sqlite_ objects and sorts by name, so comparisons do not depend on creation
// order.
std::vector<std::string> schema_names(Connection& conn, const std::string& type) {
  std::vector<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, type));
  while (*stmt->step()) out.push_back(stmt->column_text(0));
  return out;
}

// The first eleven columns come from step 1. Step 2 adds idempotency_fingerprint, step 3 adds
// metadata and step 4 adds user_id, so a file at version v holds 10 + v of them for v up to 3.
const std::vector<std::string> kOutboxColumns = {
    "id",         "channel",  "conversation_id", "account_id", "payload",    "enqueued_at",
    "not_before", "attempts", "last_error",      "state",      "expires_at", "idempotency_fingerprint",
    "metadata",   "user_id"};

// tmp_ is declared before path_ because members initialise in declaration order and path_ is built
// from tmp_.
class MigrationsTest : public ::testing::Test {
 protected:
  heathstall::test::TempDir tmp_;
  std::filesystem::path path_ = tmp_ / "m.sqlite";
};

TEST_F(MigrationsTest, NewDatabaseEndsAtTheCurrentVersionWithTheWholeSchema) {
  auto conn = open_keyed(path_);
  ASSERT_TRUE(run_migrations(conn));
  // 5 is the version this build migrates to.
  EXPECT_EQ(*read_user_version(conn), 5u);
  EXPECT_EQ(columns(conn, "outbox"), kOutboxColumns);
  EXPECT_EQ(columns(conn, "im_inbox_cursor"), (std::vector<std::string>{"conversation_id", "last_seq", "last_updated"}));
  EXPECT_EQ(columns(conn, "im_inbox_gaps"),
            (std::vector<std::string>{"conversation_id", "gap_start", "gap_end", "detected_at"}));
  EXPECT_EQ(columns(conn, "outbox_replies"),
            (std::vector<std::string>{"seq", "row_id", "conversation_id", "account_id", "user_id", "metadata",
                                      "reply_id", "reply_text", "stage", "delivered_at", "expires_at", "has_reply"}));
  EXPECT_EQ(schema_names(conn, "table"),
            (std::vector<std::string>{"im_inbox_cursor", "im_inbox_gaps", "outbox", "outbox_replies"}));
  // These are the two outbox indexes tested at the end of this file, plus the replies index.
  EXPECT_EQ(schema_names(conn, "index"),
            (std::vector<std::string>{"idx_outbox_drain", "idx_outbox_expiry", "idx_outbox_replies_conversation"}));
  // A second run changes nothing.
  ASSERT_TRUE(run_migrations(conn));
  // Running a second time must not add or reorder columns.
  EXPECT_EQ(columns(conn, "outbox"), kOutboxColumns);
}

// Builds a database as an older build left it: step 1 (and steps 2 and 3) only.
void make_old_database(Connection& conn, std::uint32_t version) {
  // The tables exactly as step 1 makes them, with one row.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    CREATE TABLE outbox (id TEXT PRIMARY KEY NOT NULL, channel TEXT NOT NULL, conversation_id TEXT NOT NULL,
      account_id TEXT NOT NULL, payload BLOB NOT NULL, enqueued_at INTEGER NOT NULL, not_before INTEGER NOT NULL,
      attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NULL, state TEXT NOT NULL, expires_at INTEGER NOT NULL,
      CHECK (channel IN ('ai', 'im', 'chat')), CHECK (state IN ('pending', 'in_flight', 'failed_terminal')));
    CREATE TABLE im_inbox_cursor (conversation_id TEXT PRIMARY KEY NOT NULL, last_seq INTEGER NOT NULL,
      last_updated INTEGER NOT NULL);
    CREATE TABLE im_inbox_gaps (conversation_id TEXT NOT NULL, gap_start INTEGER NOT NULL, gap_end INTEGER NOT NULL,
      detected_at INTEGER NOT NULL, PRIMARY KEY (conversation_id, gap_start));
    INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, expires_at)
      VALUES ('r1', 'im', 'c', 'a', x'7b7d', 1, 1, 'pending', 9);
  )sql"));
  // Each later column is added only when the simulated version includes its step, matching what
  // run_migrations expects at that version.
  if (version >= 2) {
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE outbox ADD COLUMN idempotency_fingerprint TEXT NULL"));
  }
  if (version >= 3) {
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE outbox ADD COLUMN metadata TEXT NULL"));
  }
  // The version is written last, so it names exactly the steps whose changes are present.
  ASSERT_TRUE(set_user_version(conn, version));
}

TEST_F(MigrationsTest, OlderVersionsGainOnlyTheirMissingColumnsAndKeepRows) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    // Deleting the file first makes each version start from an empty file.
    std::filesystem::remove(path_);
    auto conn = open_keyed(path_);
    make_old_database(conn, version);
    // Eleven step-1 columns plus one per later step gives 11, 12 and 13 columns for versions 1, 2
    // and 3.
    EXPECT_EQ(columns(conn, "outbox").size(), 10u + version);
    ASSERT_TRUE(run_migrations(conn));
    EXPECT_EQ(*read_user_version(conn), 5u);
    EXPECT_EQ(columns(conn, "outbox"), kOutboxColumns);
    // The row from before has no user: it belongs to whoever holds its account.
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox WHERE id = 'r1' AND metadata IS NULL AND user_id IS NULL"),
              1);
    // The replies table is created empty; existing outbox rows are not copied into it.
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox_replies"), 0);
  }
}

// A column that a step adds and that is there already (a build that wrote the
// change apart from its version) counts as added: the step goes on.
TEST_F(MigrationsTest, AColumnThatIsThereAlreadyCountsAsAdded) {
  // Each pass adds a column from step 3 or step 4 to a version-2 file ahead of time. The migration
  // must treat the duplicate as already added rather than fail.
  for (const char* column : {"metadata TEXT NULL", "user_id TEXT NULL"}) {
    SCOPED_TRACE(column);
    std::filesystem::remove(path_);
    auto conn = open_keyed(path_);
    make_old_database(conn, 2);
    ASSERT_TRUE(conn.execute_batch(std::string("ALTER TABLE outbox ADD COLUMN ") + column));
    auto r = run_migrations(conn);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*read_user_version(conn), 5u);
    auto names = columns(conn, "outbox");
    // Both lists are sorted because the early column sits out of the usual order. For example,
    // user_id lands before metadata.
    std::sort(names.begin(), names.end());
    auto expected = kOutboxColumns;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

// A file as the build of version 4 left it: its rows and kept replies as they
// were, the replies with a reply each and the life of 7 days from their
// keeping (one that had more keeps it). Its has_reply there already (a build
// that wrote the column apart from its version) counts as added.
TEST_F(MigrationsTest, AFileOfVersionFourKeepsEveryRowAndKeptReply) {
  // Seven days in milliseconds: 7 × 86,400,000.
  constexpr std::int64_t kWeek = 604'800'000;
  for (const bool column_there : {false, true}) {
    SCOPED_TRACE(column_there);
    std::filesystem::remove(path_);
    auto conn = open_keyed(path_);
    make_old_database(conn, 3);
    // Builds a version-4 file by hand: the user_id column, plus a replies table and index but no
    // has_reply column.
    ASSERT_TRUE(conn.execute_batch(R"sql(
      ALTER TABLE outbox ADD COLUMN user_id TEXT NULL;
      CREATE TABLE outbox_replies (seq INTEGER PRIMARY KEY, row_id TEXT NOT NULL UNIQUE,
        conversation_id TEXT NOT NULL, account_id TEXT NOT NULL, user_id TEXT NULL, metadata TEXT NOT NULL,
        reply_id TEXT NOT NULL, reply_text TEXT NOT NULL, stage INTEGER NOT NULL DEFAULT 0,
        delivered_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
      CREATE INDEX idx_outbox_replies_conversation ON outbox_replies (conversation_id, seq);
      INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, expires_at,
        user_id) VALUES ('r2', 'ai', 'chat-1', 'a', x'7b7d', 2, 2, 'failed_terminal', 86400002, 'u1');
      INSERT INTO outbox_replies (row_id, conversation_id, account_id, user_id, metadata, reply_id, reply_text, stage,
        delivered_at, expires_at) VALUES
        ('k1', 'chat-1', 'a', 'u1', '{"m":1}', 'id-1', 'first answer', 1, 1000, 86400000),
        ('k2', 'chat-1', 'a', NULL, '{"m":2}', 'id-2', '', 0, 2000, 9000000000000);
      PRAGMA user_version = 4;
    )sql"));
    if (column_there) {
      ASSERT_TRUE(conn.execute_batch("ALTER TABLE outbox_replies ADD COLUMN has_reply INTEGER NOT NULL DEFAULT 1"));
    }
    // Expiry becomes the larger of the stored value and delivered_at plus a week. For k1 that is
    // max(86,400,000, 1,000 + 604,800,000) = 604,801,000. For k2, 9,000,000,000,000 already
    // exceeds 2,000 + kWeek, so it stays.
    auto r = run_migrations(conn);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*read_user_version(conn), 5u);
    // Both r1 and r2 survive the upgrade.
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox"), 2);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox WHERE id = 'r2' AND state = 'failed_terminal' AND "
                                "expires_at = 86400002 AND user_id = 'u1'"),
              1);
    auto stmt = conn.prepare(
        "SELECT row_id, conversation_id, account_id, IFNULL(user_id, '-'), metadata, reply_id, reply_text, stage, "
        "delivered_at, expires_at, has_reply FROM outbox_replies ORDER BY seq");
    ASSERT_TRUE(stmt);
    std::vector<std::string> kept;
    while (*stmt->step()) {
      std::string line;
      // Fields are joined with '|'. IFNULL turns a NULL user into '-', so the missing user of k2
      // shows up in the comparison.
      for (int i = 0; i < 11; ++i) line += (i ? "|" : "") + stmt->column_text(i);
      kept.push_back(line);
    }
    // has_reply is 1 for both rows, including k2 whose reply_text is empty, and including when the
    // column was added ahead of time with default 1.
    EXPECT_EQ(kept, (std::vector<std::string>{
                        "k1|chat-1|a|u1|{\"m\":1}|id-1|first answer|1|1000|" + std::to_string(1000 + kWeek) + "|1",
                        "k2|chat-1|a|-|{\"m\":2}|id-2||0|2000|9000000000000|1"}));
  }
}

TEST_F(MigrationsTest, NewerVersionsFailWithMigrationAndChangeNothing) {
  struct Case {
    std::int64_t stored;
    std::string reason;
  };
  // A stored -1 reads back as the unsigned value 4294967295, which is still newer than 5.
  for (const auto& c : {Case{6, "database at version 6 is newer than this build (5)"},
                        Case{-1, "database at version 4294967295 is newer than this build (5)"}}) {
    std::filesystem::remove(path_);
    auto conn = open_keyed(path_);
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = " + std::to_string(c.stored)));
    auto r = run_migrations(conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OutboxErrorKind::Migration);
    EXPECT_EQ(r.error().display(), "outbox migration error (target version 5): " + c.reason);
    EXPECT_EQ(r.error().to_json()["detail"]["target"], 5);
    // No table exists afterwards, so the refusal happened before step 1 created anything.
    EXPECT_TRUE(schema_names(conn, "table").empty());
  }
}

TEST_F(MigrationsTest, AFailingStepRollsBackWithItsVersion) {
  auto conn = open_keyed(path_);
  make_old_database(conn, 1);
  // A view in the place of step 4's table cannot be indexed: step 4 fails
  // after its column was added; steps 2 and 3 must stay committed.
  ASSERT_TRUE(conn.execute_batch("CREATE VIEW outbox_replies AS SELECT id AS conversation_id, 1 AS seq FROM outbox"));
  auto r = run_migrations(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::Sql);
  // Steps 2 and 3 stayed committed, and step 4 rolled back together with its version bump.
  EXPECT_EQ(*read_user_version(conn), 3u);
  // 13 = 11 step-1 columns plus one each from steps 2 and 3.
  EXPECT_EQ(columns(conn, "outbox").size(), 13u);  // no user_id
  // No transaction is left open after the failed step.
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(MigrationsTest, ChecksRefuseUnknownChannelsAndStates) {
  auto conn = open_keyed(path_);
  ASSERT_TRUE(run_migrations(conn));
  struct Case {
    std::string channel, state;
    bool accepted;
  };
  int n = 0;
  // The accepted values are matched exactly: case matters, and surrounding spaces are not trimmed.
  for (const auto& c : {Case{"ai", "pending", true}, Case{"im", "in_flight", true},
                        Case{"chat", "failed_terminal", true}, Case{"AI", "pending", false},
                        Case{" ai", "pending", false}, Case{"sms", "pending", false}, Case{"im", "delivered", false},
                        Case{"im", "PENDING", false}}) {
    SCOPED_TRACE(c.channel + "/" + c.state);
    auto stmt = conn.prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, "
        "expires_at) VALUES (?1, ?2, 'c', 'a', x'00', 1, 1, ?3, 9)");
    ASSERT_TRUE(stmt);
    // Ids r0, r1 and so on are unique, so only a CHECK can reject a row, never the primary key.
    ASSERT_TRUE(stmt->bind_text(1, "r" + std::to_string(n++)));
    ASSERT_TRUE(stmt->bind_text(2, c.channel));
    ASSERT_TRUE(stmt->bind_text(3, c.state));
    auto ran = stmt->run();
    EXPECT_EQ(ran.has_value(), c.accepted);
    if (!ran) {
      // A rejection must be reported as a constraint error, not as some other SQL failure.
      EXPECT_TRUE(ran.error().is_constraint());
    }
  }
}

TEST_F(MigrationsTest, TheDrainIndexCoversPendingRowsOnly) {
  auto conn = open_keyed(path_);
  ASSERT_TRUE(run_migrations(conn));
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, expires_at)
    VALUES ('p', 'im', 'c', 'a', x'00', 1, 1, 'pending', 9), ('f', 'im', 'c', 'a', x'00', 1, 1, 'in_flight', 9),
           ('t', 'im', 'c', 'a', x'00', 1, 1, 'failed_terminal', 9);
  )sql"));
  // INDEXED BY forces the drain index, so only the pending row 'p' is counted.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox INDEXED BY idx_outbox_drain WHERE state = 'pending' AND "
                              "channel = 'im' AND conversation_id = 'c'"),
            1);
  // The index cannot serve a query for other states.
  EXPECT_FALSE(conn.prepare("SELECT COUNT(*) FROM outbox INDEXED BY idx_outbox_drain WHERE state = 'in_flight'"));
  // The expiry index covers pending and failed_terminal rows, so 'p' and 't' are counted and the
  // in_flight row 'f' is not.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM outbox INDEXED BY idx_outbox_expiry WHERE state IN ('pending', "
                              "'failed_terminal') AND expires_at > 0"),
            2);
}

}  // namespace
}  // namespace heathstall::outbox
