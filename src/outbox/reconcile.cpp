#include "outbox/reconcile.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/telemetry.hpp"

namespace heathstall::outbox {

core::OrderedJson Gap::to_ordered_json() const {
  return core::OrderedJson{{"gap_start", gap_start}, {"gap_end", gap_end}, {"detected_at", detected_at}};
}

namespace {

std::unexpected<VdkOutboxError> sql_failure(const SqlError& error) { return std::unexpected(from_sql_error(error)); }

// The stored cursor; absent when the conversation has none.
SqlResult<std::optional<std::int64_t>> read_cursor(Connection& conn, std::string_view conversation_id) {
  auto stmt = conn.prepare("SELECT last_seq FROM im_inbox_cursor WHERE conversation_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, conversation_id); !b) return std::unexpected(std::move(b).error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row).error());
  if (!*has_row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

SqlResult<void> insert_gap(Connection& conn, std::string_view conversation_id, std::int64_t start, std::int64_t end,
                           std::int64_t now_ms) {
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO im_inbox_gaps (conversation_id, gap_start, gap_end, detected_at) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, conversation_id); !b) return b;
  if (auto b = stmt->bind_int64(2, start); !b) return b;
  if (auto b = stmt->bind_int64(3, end); !b) return b;
  if (auto b = stmt->bind_int64(4, now_ms); !b) return b;
  return stmt->run();
}

// The engine has no upsert: insert the row when missing, then update it, both
// inside the caller's transaction.
SqlResult<void> write_cursor(Connection& conn, std::string_view conversation_id, std::int64_t seq,
                             std::int64_t now_ms) {
  auto bind_all = [&](Statement& stmt) -> SqlResult<void> {
    if (auto b = stmt.bind_text(1, conversation_id); !b) return b;
    if (auto b = stmt.bind_int64(2, seq); !b) return b;
    return stmt.bind_int64(3, now_ms);
  };
  {
    auto stmt = conn.prepare(
        "INSERT OR IGNORE INTO im_inbox_cursor (conversation_id, last_seq, last_updated) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = bind_all(*stmt); !b) return b;
    if (auto r = stmt->run(); !r) return r;
  }
  auto stmt = conn.prepare("UPDATE im_inbox_cursor SET last_seq = ?2, last_updated = ?3 WHERE conversation_id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = bind_all(*stmt); !b) return b;
  return stmt->run();
}

OutboxResult<SeqOutcome> observe_in_transaction(Connection& conn, std::string_view conversation_id, std::int64_t seq,
                                                std::int64_t now_ms) {
  auto tx = Transaction::begin(conn);
  if (!tx) return sql_failure(tx.error());
  // A cursor that cannot be read is an error, not 0: counting it as 0 would
  // record a gap from 1 and could move the cursor down.
  auto cursor = read_cursor(conn, conversation_id);
  if (!cursor) return sql_failure(cursor.error());
  const std::int64_t last = cursor->value_or(0);
  if (seq <= last) {
    if (auto c = tx->commit(); !c) return sql_failure(c.error());
    return SeqOutcome::stale();
  }
  SeqOutcome outcome = SeqOutcome::advanced();
  if (seq != last + 1) {
    outcome = SeqOutcome::gap_recorded(last + 1, seq - 1);
    if (auto g = insert_gap(conn, conversation_id, outcome.gap_start, outcome.gap_end, now_ms); !g) {
      return sql_failure(g.error());
    }
  }
  if (auto w = write_cursor(conn, conversation_id, seq, now_ms); !w) return sql_failure(w.error());
  if (auto c = tx->commit(); !c) return sql_failure(c.error());
  return outcome;
}

}  // namespace

OutboxResult<SeqOutcome> observe_im_seq(OutboxPool& pool, std::string_view conversation_id, std::int64_t seq,
                                        std::int64_t now_ms) {
  // The trace carries a digest of the id, computed only when the event passes.
  if (core::log::enabled(core::log::Level::Debug, kReconcileLogTarget)) {
    core::log::debug(kReconcileLogTarget, "im.reconcile",
                     {{"conversation_id_hash", hash_id(conversation_id)}, {"seq", std::to_string(seq)}});
  }
  return pool.write([&](Connection& conn) { return observe_in_transaction(conn, conversation_id, seq, now_ms); });
}

OutboxResult<std::uint64_t> clear_filled_gaps(OutboxPool& pool, std::string_view conversation_id, std::int64_t from,
                                              std::int64_t to) {
  return pool.write([&](Connection& conn) -> OutboxResult<std::uint64_t> {
    auto stmt =
        conn.prepare("DELETE FROM im_inbox_gaps WHERE conversation_id = ?1 AND gap_start >= ?2 AND gap_end <= ?3");
    if (!stmt) return sql_failure(stmt.error());
    if (auto b = stmt->bind_text(1, conversation_id); !b) return sql_failure(b.error());
    if (auto b = stmt->bind_int64(2, from); !b) return sql_failure(b.error());
    if (auto b = stmt->bind_int64(3, to); !b) return sql_failure(b.error());
    if (auto r = stmt->run(); !r) return sql_failure(r.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
  });
}

}  // namespace heathstall::outbox
