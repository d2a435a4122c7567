#include "outbox/migrations.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/try.hpp"

namespace heathstall::outbox {

namespace {

constexpr std::string_view kStep1Outbox = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY NOT NULL,
  channel TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  payload BLOB NOT NULL,
  enqueued_at INTEGER NOT NULL,
  not_before INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  CHECK (channel IN ('ai', 'im', 'chat')),
  CHECK (state IN ('pending', 'in_flight', 'failed_terminal'))
);
CREATE INDEX IF NOT EXISTS idx_outbox_drain
  ON outbox (channel, conversation_id, not_before, enqueued_at)
  WHERE state = 'pending';
CREATE INDEX IF NOT EXISTS idx_outbox_expiry
  ON outbox (expires_at)
  WHERE state IN ('pending', 'failed_terminal');
)sql";

constexpr std::string_view kStep1Cursor = R"sql(
CREATE TABLE IF NOT EXISTS im_inbox_cursor (
  conversation_id TEXT PRIMARY KEY NOT NULL,
  last_seq INTEGER NOT NULL,
  last_updated INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep1Gaps = R"sql(
CREATE TABLE IF NOT EXISTS im_inbox_gaps (
  conversation_id TEXT NOT NULL,
  gap_start INTEGER NOT NULL,
  gap_end INTEGER NOT NULL,
  detected_at INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, gap_start)
);
)sql";

constexpr std::string_view kBackpressureIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_outbox_backpressure ON outbox (channel, account_id, state)";
// The claim's order: a conversation's pending rows oldest first.
constexpr std::string_view kClaimIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_outbox_claim ON outbox (channel, conversation_id, enqueued_at, id) WHERE "
    "state = 'pending'";

constexpr std::string_view kStep2 = "ALTER TABLE outbox ADD COLUMN idempotency_fingerprint TEXT NULL";
constexpr std::string_view kStep3 = "ALTER TABLE outbox ADD COLUMN metadata TEXT NULL";
constexpr std::string_view kStep4User = "ALTER TABLE outbox ADD COLUMN user_id TEXT NULL";

// AI replies delivered and not yet written back: kept here from the step
// that deletes their row until they are stored, refused for good or expired.
// `seq` (the row id) gives the order of delivery; `stage` how far the
// write-back got (0: the question, 1: the reply, 2: the replaced reply's
// delete).
constexpr std::string_view kStep4Replies = R"sql(
CREATE TABLE IF NOT EXISTS outbox_replies (
  seq INTEGER PRIMARY KEY,
  row_id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  user_id TEXT NULL,
  metadata TEXT NOT NULL,
  reply_id TEXT NOT NULL,
  reply_text TEXT NOT NULL,
  stage INTEGER NOT NULL DEFAULT 0,
  delivered_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_replies_conversation ON outbox_replies (conversation_id, seq);
)sql";

// Step 5: a kept entry may hold the question alone (has_reply 0: the AI
// answered the request before and its reply never came back), and a kept
// reply lives 7 days from its keeping (604,800,000 ms, the store's
// kKeptReplyLifeMs) instead of its row's day: those an earlier build kept
// get that life too.
constexpr std::string_view kStep5HasReply =
    "ALTER TABLE outbox_replies ADD COLUMN has_reply INTEGER NOT NULL DEFAULT 1";
constexpr std::string_view kStep5ReplyLife =
    "UPDATE outbox_replies SET expires_at = delivered_at + 604800000 WHERE expires_at < delivered_at + 604800000";

// One statement batch of a step; `adds_column` names the column of `table`
// that the batch adds, when it adds one.
struct Batch {
  std::string_view sql;
  std::string_view adds_column = {};
  std::string_view table = "outbox";
};

struct Step {
  std::uint32_t version;
  std::vector<Batch> batches;
};

const std::array<Step, 5>& steps() {
  static const std::array<Step, 5> kSteps = {
      Step{1, {{kStep1Outbox}, {kStep1Cursor}, {kStep1Gaps}}},
      Step{2, {{kStep2, "idempotency_fingerprint"}}},
      Step{3, {{kStep3, "metadata"}}},
      Step{4, {{kStep4User, "user_id"}, {kStep4Replies}}},
      Step{5, {{kStep5HasReply, "has_reply", "outbox_replies"}, {kStep5ReplyLife}}},
  };
  return kSteps;
}

// The engine has no table-valued pragmas: the statement form, read row by
// row. `table` is one of the schema's own names, never outside input.
SqlResult<bool> table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  HS_TRY(stmt, conn.prepare(fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    HS_TRY(has_row, stmt->step());
    if (!*has_row) return false;
    if (stmt->column_text(1) == column) return true;
  }
}

// One step in one transaction, its version recorded inside it: either the
// whole step with its version commits, or nothing does. A column the step
// adds that is there already (a file a build wrote that recorded its step
// apart from the change) counts as added.
OutboxResult<void> run_step(Connection& conn, const Step& step) {
  HS_TRY(tx, Transaction::begin(conn), from_sql_error);
  // A failure returns before the commit: the transaction rolls back.
  for (const Batch& batch : step.batches) {
    if (!batch.adds_column.empty()) {
      HS_TRY(present, table_has_column(conn, batch.table, batch.adds_column), from_sql_error);
      if (*present) continue;
    }
    HS_CHECK(conn.execute_batch(batch.sql), from_sql_error);
  }
  HS_CHECK(set_user_version(conn, step.version));
  HS_CHECK(tx->commit(), from_sql_error);
  return {};
}

}  // namespace

std::string_view channel_text(Channel channel) {
  switch (channel) {
    case Channel::Ai: return "ai";
    case Channel::Im: return "im";
    case Channel::Chat: return "chat";
  }
  return "ai";
}

std::optional<Channel> channel_from_text(std::string_view text) {
  if (text == "ai") return Channel::Ai;
  if (text == "im") return Channel::Im;
  if (text == "chat") return Channel::Chat;
  return std::nullopt;
}

OutboxResult<void> set_user_version(Connection& conn, std::uint32_t version) {
  // The version is a number of ours, never outside input.
  HS_CHECK(conn.execute_batch(fmt::format("PRAGMA user_version = {}", version)), from_sql_error);
  return {};
}

OutboxResult<std::uint32_t> read_user_version(Connection& conn) {
  HS_TRY(value, conn.query_int64("PRAGMA user_version"), from_sql_error);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value) & 0xffff'ffffu);
}

OutboxResult<void> ensure_query_indexes(Connection& conn) {
  HS_CHECK(conn.execute_batch(kBackpressureIndexSql), from_sql_error);
  HS_CHECK(conn.execute_batch(kClaimIndexSql), from_sql_error);
  return {};
}

OutboxResult<void> run_migrations(Connection& conn) {
  HS_TRY(version, read_user_version(conn));
  if (*version > DB_SCHEMA_VERSION) {
    return std::unexpected(VdkOutboxError::Migration{
        DB_SCHEMA_VERSION,
        fmt::format("database at version {} is newer than this build ({})", *version, DB_SCHEMA_VERSION)});
  }
  for (const Step& step : steps()) {
    if (step.version <= *version) continue;
    HS_CHECK(run_step(conn, step));
  }
  return {};
}

}  // namespace heathstall::outbox
