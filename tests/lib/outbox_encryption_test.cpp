// The outbox file must be encrypted in the binary that also links the web view
// (whose libraries bring the system libsqlite3 into the process).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <webkit2/webkit2.h>

#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::outbox {
namespace {

bool process_maps_contain(const std::string& needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

TEST(OutboxEncryption, TheDatabaseFileDoesNotBeginWithThePlainSqliteHeader) {
  // Using the web view's library keeps it (and with it the system libsqlite3)
  // loaded in this process, as in the program.
  EXPECT_GE(webkit_get_major_version(), 2u);
  // The system engine is loaded beside ours, so a wrong symbol binding would show.
  EXPECT_TRUE(process_maps_contain("libsqlite3")) << "the web view's libsqlite3 is expected in this process";

  heathstall::test::TempDir tmp;
  const auto path = tmp / "outbox.sqlite";
  {
    auto pool = OutboxPool::build(path, PragmaSetup{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(pool) << pool.error().message;
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(run_migrations(lease->connection()));
    ASSERT_TRUE((*lease)->execute_batch(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, "
        "expires_at) VALUES ('r1', 'im', 'c', 'a', x'68656c6c6f', 1, 1, 'pending', 9)"));
  }
  const std::string bytes = heathstall::test::read_file(path);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

  // Without the key the file does not open.
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->query_int64("SELECT COUNT(*) FROM sqlite_master"));
}

}  // namespace
}  // namespace heathstall::outbox
