/*
 * Tests for opening the encrypted outbox database through its connection pool, and for the pool
 * once it is open. The first group covers first start, reopening, rebuilding the query indexes,
 * quarantining files that cannot be opened, and failures of the credential store, random source
 * and data folder. The second group covers lending and timeouts, rollback on return, lifetime
 * recycling, build failure, running steps on the blocking pool, the writer's per-step outcome and
 * checkpoint frequency. The OutboxEnvTest fixture supplies the folder and file paths, the
 * in-memory credential store, the settable clock and the captured log lines that open_outbox_pool
 * uses.
 */
#include "outbox/pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/try.hpp"
#include "outbox/migrations.hpp"
#include "outbox/state.hpp"
#include "outbox_fixture.hpp"
#include "platform/random.hpp"

namespace heathstall::outbox {
namespace {

using test::OutboxEnvTest;
namespace fs = std::filesystem;

// Returns an empty string when the read fails, so tests can compare text directly without
// unwrapping an expected.
std::string stored_key(platform::MemoryCredentialStore& store) {
  auto key = store.read("uk.heathstall.desktop", "uk.heathstall.vdk.outbox.v1");
  return key ? *key : std::string();
}

std::vector<std::string> outbox_columns(OutboxPool& pool) {
  auto lease = pool.acquire();
  EXPECT_TRUE(lease);
  std::vector<std::string> out;
  auto stmt = (*lease)->prepare("PRAGMA table_info(outbox)");
  while (*stmt->step()) out.push_back(stmt->column_text(1));
  return out;
}

// Sorting makes equality checks and .front() independent of the order in which the directory is
// iterated.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class OpenOutboxPoolTest : public OutboxEnvTest {};

TEST_F(OpenOutboxPoolTest, FirstStartCreatesFolderKeyAndCurrentVersionDatabase) {
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_TRUE(fs::is_directory(db_dir()));
  EXPECT_TRUE(fs::exists(db_path()));
  // The key is read from the store after the open, so this checks the key the open generated and
  // saved.
  const std::string key = stored_key(*store_);
  // Sixty-four lowercase hex digits encode 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The build opens the whole pool up front: sixteen connections open and idle before any lease is
  // taken.
  EXPECT_EQ((*pool)->counts().open, 16u);
  EXPECT_EQ((*pool)->counts().idle, 16u);
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(*read_user_version(lease->connection()), DB_SCHEMA_VERSION);
    EXPECT_EQ(*(*lease)->query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*(*lease)->query_int64("PRAGMA synchronous"), 1);  // NORMAL
    auto mode = (*lease)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
    // The lease takes one connection out of the idle set, and closing the block returns it, as the
    // check below the block confirms.
    EXPECT_EQ((*pool)->counts().idle, 15u);
  }
  EXPECT_EQ((*pool)->counts().idle, 16u);
  // The current schema's outbox table has fourteen columns.
  EXPECT_EQ(outbox_columns(**pool).size(), 14u);
  EXPECT_TRUE(warnings().empty());
  for (const auto& l : lines_) EXPECT_NE(l.level, core::log::Level::Error) << l.text;
  // Encrypted on disk.
  pool->reset();
  // Releasing the pool first means no connection holds the file while it is read. An unencrypted
  // SQLite file starts with this 16-byte header, so any other prefix shows the pages are not in
  // the plain format.
  EXPECT_NE(heathstall::test::read_file(db_path()).substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST_F(OpenOutboxPoolTest, AnExistingDatabaseReopensUnchanged) {
  {
    auto pool = open_outbox_pool();
    ASSERT_TRUE(pool);
    auto lease = (*pool)->acquire();
    // Writes a raw row through the first pool. This row must still be there after the second open
    // below.
    ASSERT_TRUE((*lease)->execute_batch(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, "
        "expires_at) VALUES ('r1', 'ai', 'c', 'a', x'7b7d', 1, 1, 'pending', 9)"));
  }
  // The key is captured after the first open, so the second open must reuse it rather than create
  // a new one.
  const std::string key = stored_key(*store_);
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(stored_key(*store_), key);
  auto lease = (*pool)->acquire();
  EXPECT_EQ(*(*lease)->query_int64("SELECT COUNT(*) FROM outbox WHERE id = 'r1'"), 1);
  EXPECT_TRUE(warnings().empty());
  // In a sorted listing, "outbox.sqlite" sorts before its "-wal", "-shm" and ".corrupt."
  // neighbours, so it is first whenever it exists.
  EXPECT_EQ(folder_names(db_dir()).front(), "outbox.sqlite");
  // No quarantined copy exists, so the reopen did not treat the file as corrupt.
  for (const auto& name : folder_names(db_dir())) EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
}

// The back-pressure and claim indexes are made on every opening, beside the
// numbered schema: in a new file, and in a current file written without them
// (as by an older build). The version stays as it was, and the back-pressure
// count and the drain's claim each use their index.
TEST_F(OpenOutboxPoolTest, EveryOpeningMakesTheQueryIndexesAndKeepsTheVersion) {
  // Pairs an index name with the query that should use it.
  struct Case {
    std::string_view index;
    const char* query;  // as the store runs it
  };
  const std::vector<Case> cases = {
      {kBackpressureIndex,
       "SELECT COUNT(*) FROM outbox WHERE channel = ?1 AND account_id = ?2 AND (user_id IS NULL OR user_id = ?3) AND "
       "state IN ('pending', 'in_flight')"},
      {kClaimIndex,
       "SELECT id, not_before FROM outbox WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending' AND "
       "account_id = ?3 AND (user_id IS NULL OR user_id = ?4) ORDER BY enqueued_at, id LIMIT 1"},
  };
  // Looks the index up by name in sqlite_master. The count is exactly one when the index exists.
  auto has_index = [](Connection& conn, std::string_view name) {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, name));
    return stmt && *stmt->step() && stmt->column_int64(0) == 1;
  };
  // EXPLAIN QUERY PLAN returns one row per plan step, with the readable detail in the last column.
  // Joining those rows lets the caller search the plan for an index name or for a temporary sort.
  auto plan = [](Connection& conn, const char* query) {
    auto stmt = conn.prepare(std::string("EXPLAIN QUERY PLAN ") + query);
    EXPECT_TRUE(stmt);
    std::string text;
    while (stmt && *stmt->step()) text += stmt->column_text(stmt->column_count() - 1) + "\n";
    return text;
  };

  {
    auto pool = open_outbox_pool();
    ASSERT_TRUE(pool) << pool.error().display();
    auto lease = (*pool)->acquire();
    EXPECT_EQ(*read_user_version(lease->connection()), DB_SCHEMA_VERSION);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.index);
      EXPECT_TRUE(has_index(lease->connection(), c.index));
      const std::string shown = plan(lease->connection(), c.query);
      // The plan naming the index shows the engine chose it for this query.
      EXPECT_NE(shown.find(std::string(c.index)), std::string::npos) << shown;
      // the claim's order comes from its index: no sort of its own
      EXPECT_EQ(shown.find("TEMP B-TREE"), std::string::npos) << shown;
    }
    // The file as a build without the indexes leaves it: the current version, one row.
    ASSERT_TRUE((*lease)->execute_batch(
        "DROP INDEX idx_outbox_backpressure; DROP INDEX idx_outbox_claim; INSERT INTO outbox (id, channel, "
        "conversation_id, account_id, payload, enqueued_at, not_before, state, expires_at) VALUES ('r1', 'im', 'c', "
        "'a', x'7b7d', 1, 1, 'pending', 9)"));
    // Confirms the drop took effect before the reopen, so the check after the reopen proves the
    // indexes were recreated.
    for (const auto& c : cases) EXPECT_FALSE(has_index(lease->connection(), c.index)) << c.index;
  }
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  auto lease = (*pool)->acquire();
  for (const auto& c : cases) EXPECT_TRUE(has_index(lease->connection(), c.index)) << c.index;
  // Recreating the indexes leaves user_version unchanged; no migration step runs for them.
  EXPECT_EQ(*read_user_version(lease->connection()), DB_SCHEMA_VERSION);
  // The row inserted before the reopen survives and is found by the back-pressure style count.
  EXPECT_EQ(*(*lease)->query_int64("SELECT COUNT(*) FROM outbox WHERE channel = 'im' AND account_id = 'a' AND state "
                                   "IN ('pending', 'in_flight')"),
            1);
  EXPECT_TRUE(warnings().empty());
  // A current-version file that only lacked its indexes is not quarantined.
  for (const auto& name : folder_names(db_dir())) EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
}

// The stored passphrase is short and contains an apostrophe. The test checks that it reaches the
// engine verbatim and is not replaced by a generated key.
TEST_F(OpenOutboxPoolTest, AStoredKeyIsUsedExactlyAsStored) {
  ASSERT_TRUE(store_->write("uk.heathstall.desktop", "uk.heathstall.vdk.outbox.v1", "Short'Key", "k"));
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(stored_key(*store_), "Short'Key");
  pool->reset();
  // The file opens with that passphrase and with no other.
  auto conn = Connection::open(db_path());
  // A fresh connection opens the file with the stored text, proving that text is the passphrase
  // the pool used.
  ASSERT_TRUE(PragmaSetup{"Short'Key"}.on_acquire(*conn));
  EXPECT_EQ(*read_user_version(*conn), DB_SCHEMA_VERSION);
  auto other = Connection::open(db_path());
  // Any other passphrase fails to set up a connection.
  EXPECT_FALSE(PragmaSetup{"other"}.on_acquire(*other));
}

// Each way of a database that does not open ends with the file quarantined
// under outbox.sqlite.corrupt.{seconds}, a fresh database and the warning.
// A file no connection opens fails the first attempt only when the build's
// whole limit has passed; the fresh database must then open within the same
// limit, so these cases keep the product's and run as tests of their own.
struct UnopenableCase {
  // Appears in the parameterized test's name and in failure output.
  const char* name;
  // Writes an unopenable file at the given path. It receives the key that will be in the store
  // when the pool opens.
  std::function<void(const fs::path&, const std::string& key)> make;
};

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class QuarantineTest : public OutboxEnvTest, public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(QuarantineTest, AnUnopenableDatabaseIsQuarantinedAndReplaced) {
  // The key is written to the store before the file is made, so the open uses this key and does
  // not create one.
  const std::string key = "the key";
  fs::create_directories(db_dir());
  ASSERT_TRUE(store_->write("uk.heathstall.desktop", "uk.heathstall.vdk.outbox.v1", key, "k"));
  GetParam().make(db_path(), key);
  // Keeps the file's exact bytes to compare with the quarantined copy.
  const std::string before = heathstall::test::read_file(db_path());
  // Setting the wall clock fixes the quarantine suffix. For example, kNowSeconds + 7 gives
  // "outbox.sqlite.corrupt.<kNowSeconds+7>".
  const auto seconds = kNowSeconds + 7;
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));

  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();

  const fs::path quarantined = db_dir() / ("outbox.sqlite.corrupt." + std::to_string(seconds));
  // The file is moved intact, not rewritten.
  EXPECT_EQ(heathstall::test::read_file(quarantined), before);
  // Quarantine keeps the existing key, and the fresh database is created under it.
  EXPECT_EQ(stored_key(*store_), key);
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_EQ(*read_user_version(lease->connection()), DB_SCHEMA_VERSION);
  auto w = warnings();
  // Exactly one warning is logged, naming the original path.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.back().text, "[outbox] corrupt DB removed and fresh pool created: " + db_path().string());
  EXPECT_EQ(w.back().target, "heathstall_desktop_lib::outbox::pool");
}

const UnopenableCase kUnopenable[] = {
    {"wrong_key",
     [](const fs::path& p, const std::string&) {
       // A file that is valid and migrated, but under a passphrase different from the stored one.
       auto conn = Connection::open(p);
       ASSERT_TRUE(PragmaSetup{"another key"}.on_acquire(*conn));
       ASSERT_TRUE(run_migrations(*conn));
     }},
    {"random_bytes",
     [](const fs::path& p, const std::string&) {
       // 8192 random bytes: no SQLite header and nothing the key can decrypt.
       std::string bytes(8192, '\0');
       ASSERT_TRUE(platform::random_source().fill(std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size()))));
       heathstall::test::write_file(p, bytes);
     }},
    {"newer_version",
     [](const fs::path& p, const std::string& key) {
       // The right key, with one table so the file is not empty, and a user_version one above what
       // this build knows.
       auto conn = Connection::open(p);
       ASSERT_TRUE(PragmaSetup{key}.on_acquire(*conn));
       ASSERT_TRUE(conn->execute_batch(
           "CREATE TABLE keep (x); PRAGMA user_version = " + std::to_string(DB_SCHEMA_VERSION + 1) + ";"));
     }},
};

// The name generator uses each case's name, so each case runs as its own named test.
INSTANTIATE_TEST_SUITE_P(Ways, QuarantineTest, ::testing::ValuesIn(kUnopenable),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenOutboxPoolTest, LeftoverSidecarsAreDeletedBeforeTheRename) {
  fs::create_directories(db_dir());
  // A file of 4096 'x' bytes is not a database, so the open quarantines it.
  heathstall::test::write_file(db_path(), std::string(4096, 'x'));
  heathstall::test::write_file(db_dir() / "outbox.sqlite-wal", "junk wal");
  heathstall::test::write_file(db_dir() / "outbox.sqlite-shm", "junk shm");
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  // The clock is left at kNowSeconds, so the suffix is that value.
  const auto s = std::to_string(kNowSeconds);
  EXPECT_TRUE(fs::exists(db_dir() / ("outbox.sqlite.corrupt." + s)));
  // Neither sidecar gets a quarantined copy of its own.
  EXPECT_FALSE(fs::exists(db_dir() / ("outbox.sqlite.corrupt.sqlite-wal.corrupt." + s)));
  EXPECT_FALSE(fs::exists(db_dir() / ("outbox.sqlite.corrupt.sqlite-shm.corrupt." + s)));
  // The fresh database's own sidecars hold none of the junk.
  EXPECT_NE(heathstall::test::read_file(db_dir() / "outbox.sqlite-wal"), "junk wal");
  // Setting up the fresh database creates new sidecars, whose contents differ from the leftover
  // text.
  EXPECT_NE(heathstall::test::read_file(db_dir() / "outbox.sqlite-shm"), "junk shm");
}

TEST_F(OpenOutboxPoolTest, AClockBefore1970GivesSecondsZero) {
  // A schema newer than this build fails the first attempt at once.
  fs::create_directories(db_dir());
  ASSERT_TRUE(store_->write("uk.heathstall.desktop", "uk.heathstall.vdk.outbox.v1", "the key", "k"));
  {
    auto conn = Connection::open(db_path());
    ASSERT_TRUE(PragmaSetup{"the key"}.on_acquire(*conn));
    ASSERT_TRUE(conn->execute_batch("PRAGMA user_version = " + std::to_string(DB_SCHEMA_VERSION + 1) + ";"));
  }
  // A wall time five seconds before the epoch gives the quarantine suffix 0, not a negative
  // number.
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_TRUE(fs::exists(db_dir() / "outbox.sqlite.corrupt.0"));
}

TEST_F(OpenOutboxPoolTest, ACredentialStoreFailureLeavesTheFileUntouched) {
  fs::create_directories(db_dir());
  // Plain text stands in for the database. It must survive because the failure comes from the key
  // lookup.
  heathstall::test::write_file(db_path(), "not a database at all");
  // Every store call now fails with Unavailable, so reading or creating the key cannot succeed.
  store_->fail_with(platform::CredentialError{platform::CredentialErrorKind::Unavailable, "no secret service"});
  auto pool = open_outbox_pool(failing_settings());
  ASSERT_FALSE(pool);
  // The error names the credential entry and the store's reason, under the KeyringUnavailable
  // kind.
  EXPECT_EQ(
      pool.error().to_json().dump(),
      R"j({"detail":{"entry":"uk.heathstall.vdk.outbox.v1","reason":"no secret service"},"kind":"KeyringUnavailable"})j");
  // Only the original file is present: no quarantine copy and no sidecars.
  EXPECT_EQ(folder_names(db_dir()), std::vector<std::string>{"outbox.sqlite"});
  EXPECT_EQ(heathstall::test::read_file(db_path()), "not a database at all");
}

TEST_F(OpenOutboxPoolTest, KeyCreationFailuresAreKeyringBackend) {
  // The store refuses the write of a new key.
  struct RefusingStore final : platform::CredentialStore {
    std::expected<std::string, platform::CredentialError> read(const std::string&, const std::string&) override {
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::NotFound, "missing"});
    }
    std::expected<void, platform::CredentialError> write(const std::string&, const std::string&, const std::string&,
                                                         const std::string&) override {
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::Failure, "write refused"});
    }
    std::expected<void, platform::CredentialError> remove(const std::string&, const std::string&) override {
      return {};
    }
  };
  platform::set_credential_store(std::make_shared<RefusingStore>());
  // Calls the key helper directly, without opening any database.
  auto key = get_or_create_db_key();
  ASSERT_FALSE(key);
  // A refused write is reported as a keyring backend error carrying the store's reason.
  EXPECT_EQ(key.error().display(), "keyring backend error: write refused");

  platform::set_credential_store(store_);
  // With entropy failing, the key cannot be generated even though the store would accept it.
  platform::set_random_source(std::make_shared<platform::FailingRandom>("no entropy"));
  key = get_or_create_db_key();
  // The system random source is restored before the asserts, so a failed assertion does not leave
  // later tests with failing randomness.
  platform::set_random_source(std::make_shared<platform::SystemRandom>());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(), "keyring backend error: no entropy");
  // No key is written when generation fails.
  EXPECT_FALSE(store_->read("uk.heathstall.desktop", "uk.heathstall.vdk.outbox.v1"));
}

TEST_F(OpenOutboxPoolTest, NoRoamingFolderIsDataDirUnavailable) {
  // Both known folders are empty paths, so there is no data directory to put the database in.
  platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(fs::path(), fs::path()));
  auto pool = open_outbox_pool();
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().to_json().dump(), R"j({"detail":"data_dir unavailable","kind":"Io"})j");
}

TEST_F(OpenOutboxPoolTest, AFailingFirstAttemptWithoutADatabaseFileIsReturnedUnchanged) {
  // The path leads nowhere the engine can create a file: nothing to quarantine.
  fs::create_directories(db_dir());
  // A symlink to a path in folders that do not exist: the engine cannot create the file behind it.
  fs::create_symlink(tmp_.path() / "missing" / "folder" / "outbox.sqlite", db_path());
  auto pool = open_outbox_pool(failing_settings());
  ASSERT_FALSE(pool);
  // The pool's own error is returned as is, with no quarantine attempted.
  EXPECT_EQ(pool.error().kind(), OutboxErrorKind::Pool);
  EXPECT_EQ(folder_names(db_dir()), std::vector<std::string>{"outbox.sqlite"});
  // The symlink is neither renamed nor replaced.
  EXPECT_TRUE(fs::is_symlink(db_path()));
  EXPECT_TRUE(warnings().empty());
}

class PoolTest : public OutboxEnvTest {};

TEST_F(PoolTest, LendsEveryConnectionAndTimesOutWhenNoneIsFree) {
  fs::create_directories(db_dir());
  PoolSettings settings;
  // Two connections, so the third acquire has nothing to take.
  settings.max_size = 2;
  // A short checkout limit, which the third borrower waits out; building the
  // two connections keeps the product's limit.
  settings.connection_timeout = std::chrono::milliseconds(3'000);
  auto pool = OutboxPool::build(db_path(), PragmaSetup{"k"}, settings);
  ASSERT_TRUE(pool) << pool.error().message;
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  // The third borrower waits out the checkout limit and fails with a timeout message.
  auto c = (*pool)->acquire();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("timed out"), std::string::npos);
  // A connection returned wakes a waiting borrower.
  std::thread giver([lease = std::move(*a)]() mutable {
    // The delay lets the acquire below start waiting before the connection comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moving the lease into a local that ends here returns its connection to the pool.
    auto gone = std::move(lease);
  });
  // Blocks until the giver thread returns its connection, then takes it.
  auto d = (*pool)->acquire();
  giver.join();
  EXPECT_TRUE(d);
}

TEST_F(PoolTest, AConnectionReturnedInsideATransactionIsRolledBack) {
  fs::create_directories(db_dir());
  PoolSettings settings;
  // With one connection, the second acquire gets the same connection back.
  settings.max_size = 1;
  auto pool = OutboxPool::build(db_path(), PragmaSetup{"k"}, settings);
  ASSERT_TRUE(pool);
  {
    auto lease = (*pool)->acquire();
    // CREATE TABLE commits on its own before BEGIN opens a transaction, which the insert joins and
    // the lease end leaves open.
    ASSERT_TRUE((*lease)->execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto lease = (*pool)->acquire();
  // Returning the connection rolled the transaction back. The table remains (count 0, no error),
  // but the inserted row is gone.
  EXPECT_TRUE((*lease)->autocommit());
  EXPECT_EQ(*(*lease)->query_int64("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(PoolTest, ExpiredConnectionsAreReplacedByHousekeeping) {
  fs::create_directories(db_dir());
  PoolSettings settings;
  // One connection: the build waits until all are open at once, and on a
  // loaded machine opening several takes longer than their short life.
  settings.max_size = 1;
  // A 50 ms lifetime and a 20 ms housekeeping interval. The loop's roughly 200 ms spans several
  // lifetimes, so connections are replaced while the test is running.
  settings.max_lifetime = std::chrono::milliseconds(50);
  settings.housekeeping_interval = std::chrono::milliseconds(20);
  auto pool = OutboxPool::build(db_path(), PragmaSetup{"k"}, settings);
  ASSERT_TRUE(pool) << pool.error().message;
  // Connections keep being recycled; every one lent is set up and usable.
  for (int i = 0; i < 20; ++i) {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(*(*lease)->query_int64("PRAGMA foreign_keys"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Recycling never goes above the configured size.
  EXPECT_LE((*pool)->counts().open, 1u);
}

TEST_F(PoolTest, BuildFailsWithThePoolTimeOutAndTheLastConnectionError) {
  fs::create_directories(db_dir());
  // 4096 'z' bytes are not a database, so no connection can be set up.
  heathstall::test::write_file(db_path(), std::string(4096, 'z'));
  auto pool = build_pool(db_path(), "k", failing_settings());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), OutboxErrorKind::Pool);
  // The message combines the pool's timeout text with the last connection error.
  EXPECT_NE(pool.error().display().find("timed out waiting for connection: "), std::string::npos);
  bool logged = false;
  // The connection failures are also logged at error level.
  for (const auto& l : lines_) logged |= l.level == core::log::Level::Error;
  EXPECT_TRUE(logged);
}

TEST_F(PoolTest, WithPooledConnectionRunsTheStepOnTheBlockingPool) {
  core::Runtime rt;
  // The disabled status's reason is carried into the error that with_pooled_connection returns.
  auto disabled = std::make_shared<OutboxState>(OutboxStatus::disabled("outbox SQLite error: boom"));
  // A step that runs on a borrowed connection and returns 42.
  auto step = [](Connection& c) -> OutboxResult<std::int64_t> {
    HS_TRY(v, c.query_int64("SELECT 41 + 1"), from_sql_error);
    return *v;
  };
  auto off = rt.block_on(with_pooled_connection(*disabled, step));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "outbox disabled: outbox SQLite error: boom");

  auto pool = open_outbox_pool();
  ASSERT_TRUE(pool);
  auto ready = std::make_shared<OutboxState>(OutboxStatus::ready(*pool));
  // With a ready pool, the step runs and its value passes through unchanged.
  auto on = rt.block_on(with_pooled_connection(*ready, step));
  ASSERT_TRUE(on) << on.error().display();
  EXPECT_EQ(*on, 42);

  // A step whose SQL fails; its error is mapped to the Sql kind.
  auto failing = [](Connection& c) -> OutboxResult<int> {
    HS_CHECK(c.execute_batch("SELECT * FROM no_such_table"), from_sql_error);
    return 0;
  };
  auto sql = rt.block_on(with_pooled_connection(*ready, failing));
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().kind(), OutboxErrorKind::Sql);
  // Shuts the runtime down before it goes out of scope.
  rt.shutdown();
}

// Steps handed to the writer together, each of a kind below, several of each
// kind: whatever steps share a transaction, a caller told of success has its
// row stored and a caller told of failure has none of its rows stored.
TEST_F(PoolTest, WriterStepsThatFailLeaveNothingBehind) {
  fs::create_directories(db_dir());
  auto pool = OutboxPool::build(db_path(), PragmaSetup{"k"});
  ASSERT_TRUE(pool);
  {
    auto lease = (*pool)->acquire();
    // Row 0 exists so that inserting 0 violates the primary key.
    ASSERT_TRUE((*lease)->execute_batch("CREATE TABLE t (x INTEGER PRIMARY KEY); INSERT INTO t VALUES (0)"));
  }
  // Each insert is a separate statement, so a step's later failure must undo the inserts it
  // already made.
  auto insert = [](Connection& c, std::int64_t x) -> OutboxResult<void> {
    HS_TRY(stmt, c.prepare_cached("INSERT INTO t (x) VALUES (?1)"), from_sql_error);
    HS_CHECK(stmt->bind_int64(1, x), from_sql_error);
    HS_CHECK(stmt->run(), from_sql_error);
    return {};
  };
  struct Kind {
    const char* name;
    // Tells the writer whether the step makes one change or several.
    StepChanges changes;
    bool may_succeed;  // false: the step's caller must be told of a failure
    std::function<OutboxResult<void>(Connection&, std::int64_t)> step;
  };
  const std::vector<Kind> kinds = {
      {"one insert", StepChanges::One, true, [&](Connection& c, std::int64_t x) { return insert(c, x); }},
      {"two inserts", StepChanges::Many, true,
       [&](Connection& c, std::int64_t x) -> OutboxResult<void> {
         if (auto r = insert(c, x); !r) return r;
         return insert(c, -x);
       }},
      {"insert, then a failure", StepChanges::Many, false,
       [&](Connection& c, std::int64_t x) -> OutboxResult<void> {
         HS_CHECK(insert(c, x));
         return std::unexpected(VdkOutboxError::io("step failed"));
       }},
      {"a refused statement", StepChanges::One, false,
       [&](Connection& c, std::int64_t) { return insert(c, 0); }},  // the row 0 exists
      {"one change, then a failure anyway", StepChanges::One, false,
       [&](Connection& c, std::int64_t x) -> OutboxResult<void> {
         HS_CHECK(insert(c, x));
         return std::unexpected(VdkOutboxError::io("step failed after its change"));
       }},
  };
  // Eight rounds of five kinds give forty steps submitted together, so the writer groups steps
  // from different callers.
  constexpr int kRounds = 8;
  struct Outcome {
    std::size_t kind;
    std::int64_t x;
    bool ok;
  };
  core::Runtime rt;
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::latch done(static_cast<std::ptrdiff_t>(kRounds * kinds.size()));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      // For example, round 3 and kind 2 give x = 303. Values are positive and distinct because
      // kind is under 100, so neither x nor -x collides with another step's value or with row 0.
      const std::int64_t x = 1 + round * 100 + static_cast<std::int64_t>(k);
      // The task keeps its own copy of the pool handle, and k and x are copied because the loop
      // variables change.
      rt.spawn_fn([&, k, x, writer = *pool]() -> core::Task<void> {
        auto step = [&kinds, k, x](Connection& c) { return kinds[k].step(c, x); };
        // Awaits the writer's answer for this step alone.
        auto r = co_await writer->write_async(step, kinds[k].changes);
        {
          std::lock_guard lock(mu);
          // Tasks finish on runtime threads, so the mutex guards the shared vector.
          outcomes.push_back(Outcome{k, x, r.has_value()});
        }
        done.count_down();
      });
    }
  }
  // Waits until all forty steps have reported.
  done.wait();
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease);
  for (const auto& o : outcomes) {
    SCOPED_TRACE(kinds[o.kind].name);
    // Kinds that can never succeed must report failure.
    if (!kinds[o.kind].may_succeed) {
      EXPECT_FALSE(o.ok);
    }
    // Counts the step's rows under both x and -x.
    auto stored = (*lease)->query_int64(fmt::format("SELECT COUNT(*) FROM t WHERE x IN ({}, {})", o.x, -o.x));
    ASSERT_TRUE(stored);
    // A success stores two rows for "two inserts" and one row for every other kind. A failure
    // leaves none, so a partial insert was rolled back even when the step shared a batch with
    // others.
    EXPECT_EQ(*stored, o.ok ? (o.kind == 1 ? 2 : 1) : 0);
  }
  // Refused inserts of 0 left the seed row alone.
  EXPECT_EQ(*(*lease)->query_int64("SELECT COUNT(*) FROM t WHERE x = 0"), 1);
  rt.shutdown();
}

// A reader that keeps its snapshot keeps the log from starting again: the
// log stays long, yet it is checkpointed once per 1,000 new pages, not after
// every commit.
TEST_F(PoolTest, ALongLogIsCheckpointedByItsGrowthNotByEveryCommit) {
  fs::create_directories(db_dir());
  auto pool = OutboxPool::build(db_path(), PragmaSetup{"k"});
  ASSERT_TRUE(pool);
  // This lease stays open for the whole test as the long-lived reader.
  auto reader = (*pool)->acquire();
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->execute_batch("CREATE TABLE t (x BLOB)"));
  // Opening a read transaction and reading pins a snapshot, so the log cannot restart while writes
  // continue.
  ASSERT_TRUE((*reader)->execute_batch("BEGIN; SELECT COUNT(*) FROM t;"));
  constexpr int kCommits = 1'500;
  const std::string blob(3'000, 'x');  // a few pages per commit
  // Snapshots the writer's batch and checkpoint counters, so only this test's commits are
  // compared.
  const auto before = (*pool)->writer_counts();
  for (int i = 0; i < kCommits; ++i) {
    auto r = (*pool)->write([&](Connection& c) -> OutboxResult<void> {
      HS_TRY(stmt, c.prepare_cached("INSERT INTO t (x) VALUES (?1)"), from_sql_error);
      HS_CHECK(stmt->bind_blob(1, std::string_view(blob)), from_sql_error);
      HS_CHECK(stmt->run(), from_sql_error);
      return {};
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  const auto after = (*pool)->writer_counts();
  // Several writes can share one batch, so the batch count is the number of commits.
  const auto commits = after.batches - before.batches;
  // At least ten commits even if writes were merged.
  EXPECT_GE(commits, 10u);
  // At most one checkpoint per twenty commits. For example, 1,500 commits allow no more than 75.
  EXPECT_LE((after.checkpoints - before.checkpoints) * 20, commits);
  // Ends the read transaction and releases the pinned snapshot.
  EXPECT_TRUE((*reader)->execute_batch("COMMIT"));
}

}  // namespace
}  // namespace heathstall::outbox
