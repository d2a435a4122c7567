// What the outbox database holds: the channel and row-state texts, and the
// numbered migration steps that bring any database up to DB_SCHEMA_VERSION.
//
// Tables (after step 5):
//   outbox(id, channel, conversation_id, account_id, payload, enqueued_at,
//          not_before, attempts, last_error, state, expires_at,
//          idempotency_fingerprint, metadata, user_id)
//     CHECK channel IN ('ai','im','chat'), CHECK state IN ('pending','in_flight','failed_terminal')
//     idx_outbox_drain (channel, conversation_id, not_before, enqueued_at) WHERE state = 'pending'
//     (and, made at every opening, idx_outbox_backpressure and idx_outbox_claim: below)
//     idx_outbox_expiry (expires_at) WHERE state IN ('pending', 'failed_terminal')
//   im_inbox_cursor(conversation_id PRIMARY KEY, last_seq, last_updated)
//   im_inbox_gaps(conversation_id, gap_start, gap_end, detected_at), PRIMARY KEY (conversation_id, gap_start)
//   outbox_replies(seq INTEGER PRIMARY KEY, row_id UNIQUE, conversation_id, account_id, user_id, metadata,
//                  reply_id, reply_text, stage, delivered_at, expires_at, has_reply)
//     idx_outbox_replies_conversation (conversation_id, seq)
//
// Step 4 adds outbox.user_id (the person who enqueued the row: the `sub` of
// the access token in force; NULL for rows stored before it, which belong to
// whoever holds their account) and outbox_replies (AI replies kept until
// they are written back). Step 5 adds outbox_replies.has_reply (0: the entry
// keeps only the question of a request the AI had answered before, whose
// reply never came back) and gives every kept reply the life of 7 days from
// its keeping.
//
// Beside the numbered schema, every opening makes sure of two more indexes:
// idx_outbox_backpressure (channel, account_id, state), which serves the
// enqueue command's back-pressure count, and idx_outbox_claim (channel,
// conversation_id, enqueued_at, id) WHERE state = 'pending', which gives the
// drain's claim a conversation's pending rows oldest first (the claim takes
// the person's oldest one, due or not). They are not numbered steps: the
// version stays as it is, so the file stays a file of its version to a build that does not
// know them, and a file made by such a build gains them at its next opening.
//
// Threading: the migrations block on the connection they are given, on the
// start-up path; the texts and conversions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace heathstall::outbox {

inline constexpr std::uint32_t DB_SCHEMA_VERSION = 5;

// The outbox channel of a row, in its fixed order.
enum class Channel { Ai, Im, Chat };

// "ai", "im", "chat".
std::string_view channel_text(Channel channel);
// Exactly "ai", "im" or "chat"; anything else is absent.
std::optional<Channel> channel_from_text(std::string_view text);

// Row states as stored in outbox.state.
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateInFlight = "in_flight";
inline constexpr std::string_view kStateFailedTerminal = "failed_terminal";

// Brings the database on `conn` to DB_SCHEMA_VERSION. Each step runs in one
// transaction that also records the step's version, so an interrupted step is
// rolled back whole and simply runs again at the next opening; a column a step
// adds that exists already counts as added.
// Errors: Migration (database newer than this build), Sql.
OutboxResult<void> run_migrations(Connection& conn);

// The indexes of the back-pressure count and of the claim, each created when
// missing ("CREATE INDEX IF NOT EXISTS"). Runs after `run_migrations` on every
// opening. Errors: Sql.
inline constexpr std::string_view kBackpressureIndex = "idx_outbox_backpressure";
inline constexpr std::string_view kClaimIndex = "idx_outbox_claim";
OutboxResult<void> ensure_query_indexes(Connection& conn);

// "PRAGMA user_version = {N}".
OutboxResult<void> set_user_version(Connection& conn, std::uint32_t version);

// The stored user version, as an unsigned 32-bit number (its low 32 bits).
OutboxResult<std::uint32_t> read_user_version(Connection& conn);

}  // namespace heathstall::outbox
