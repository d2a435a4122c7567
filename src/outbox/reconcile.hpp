// Instant-message cursor and gap bookkeeping: per direct-message conversation
// the highest sequence number seen (the cursor) and the ranges skipped on the
// way (the gaps, both ends included).
//
// Threading: every function here blocks on the database; call them on the
// blocking pool. Each takes its own pooled connection, so calls for the same
// conversation may overlap: the database serialises them (a write computed
// from a stale read fails with Sql instead of landing).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "log_targets.hpp"
#include "outbox/error.hpp"
#include "outbox/pool.hpp"
#include "outbox/store.hpp"

namespace heathstall::outbox {

inline constexpr std::string_view kReconcileLogTarget = log_targets::kOutboxReconcile;

// What one observation did.
struct SeqOutcome {
  enum class Kind { Advanced, GapRecorded, Stale };
  Kind kind = Kind::Stale;
  // The recorded gap, for GapRecorded only.
  std::int64_t gap_start = 0;
  std::int64_t gap_end = 0;

  static SeqOutcome advanced() { return {Kind::Advanced, 0, 0}; }
  static SeqOutcome gap_recorded(std::int64_t start, std::int64_t end) { return {Kind::GapRecorded, start, end}; }
  static SeqOutcome stale() { return {Kind::Stale, 0, 0}; }
  bool moved_cursor() const { return kind != Kind::Stale; }
  friend bool operator==(const SeqOutcome&, const SeqOutcome&) = default;
};

// Observes `seq` for the conversation in one transaction: a number not above
// the cursor is Stale; the next number is Advanced; a jump records the gap it
// skipped and is GapRecorded. The gap and the cursor move together or not at
// all. `now_ms` is the time stored. Errors: Pool, Sql.
OutboxResult<SeqOutcome> observe_im_seq(OutboxPool& pool, std::string_view conversation_id, std::int64_t seq,
                                        std::int64_t now_ms);

// Deletes the conversation's gaps that lie wholly inside from..to (gaps are
// never shortened or split) and answers how many. Errors: Pool, Sql.
OutboxResult<std::uint64_t> clear_filled_gaps(OutboxPool& pool, std::string_view conversation_id, std::int64_t from,
                                              std::int64_t to);

}  // namespace heathstall::outbox
