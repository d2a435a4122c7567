#include "outbox/reconcile.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/store.hpp"
#include "outbox/telemetry.hpp"

namespace heathstall::outbox {
namespace {

OutboxResult<SeqOutcome> observe_in_transaction(Connection& conn, std::string_view conversation_id, std::int64_t seq,
                                                std::int64_t now_ms) {
  HS_TRY(tx, Transaction::begin(conn), from_sql_error);
  // A cursor that cannot be read is an error, not 0: counting it as 0 would
  // record a gap from 1 and could move the cursor down.
  HS_TRY(cursor, read_im_cursor_seq(conn, conversation_id));
  const std::int64_t last = cursor->value_or(0);
  if (seq <= last) {
    HS_CHECK(tx->commit(), from_sql_error);
    return SeqOutcome::stale();
  }
  SeqOutcome outcome = SeqOutcome::advanced();
  if (seq != last + 1) {
    outcome = SeqOutcome::gap_recorded(last + 1, seq - 1);
    HS_CHECK(insert_im_gap(conn, conversation_id, outcome.gap_start, outcome.gap_end, now_ms));
  }
  HS_CHECK(write_im_cursor(conn, conversation_id, seq, now_ms));
  HS_CHECK(tx->commit(), from_sql_error);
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
  return pool.write([&](Connection& conn) { return delete_filled_im_gaps(conn, conversation_id, from, to); });
}

}  // namespace heathstall::outbox
