// The outbox database's statements: every query and change of the queued
// rows, the start-up sweep's and the reaper's, and those of the
// instant-message cursor and its gaps, one function each, with the records
// they read and write. The schema is `migrations`; opening, transactions and
// the writer are `pool`. Nothing outside this unit writes a statement on
// these tables.
//
// Threading: every function runs on a connection its caller holds and blocks
// on the database: a change as a step of the pool's writer (OutboxPool::write,
// write_async), a read on a pooled connection on the blocking pool. None
// starts a transaction of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/sqlite.hpp"

namespace heathstall::outbox {

// A conversation of a channel: the rows one drain delivers in order.
struct DrainKey {
  Channel channel;
  std::string conversation_id;
  friend bool operator==(const DrainKey&, const DrainKey&) = default;
};

struct DrainKeyHash {
  std::size_t operator()(const DrainKey& key) const;
};

// The person a row (and a kept reply) belongs to: the account, and the user
// whose access token was in force when it was enqueued. A row without a user
// (stored before users were recorded, or under a token whose claims name
// none) belongs to whoever holds its account. As a filter: the rows of the
// account whose user is this one or none ("account_id = ? AND (user_id IS
// NULL OR user_id = ?)"); a person without a user sees only rows without one.
struct Person {
  std::string account_id;
  std::optional<std::string> user_id;
  friend bool operator==(const Person&, const Person&) = default;
};

// Whether a row (or reply) of `owner` is `person`'s: the same account, and
// the same user or none.
bool belongs_to(const Person& owner, const Person& person);

// ---- the queue ----

// A row as an enqueue stores it (attempts 0, no error, pending, due at `now`).
struct NewRow {
  std::string id;
  std::string channel;
  std::string conversation_id;
  std::string account_id;
  std::string payload;
  std::int64_t now = 0;
  std::int64_t expires_at = 0;
  std::string fingerprint;
  std::optional<std::string> metadata;
  std::optional<std::string> user_id;
};

// The row a claim hands to its drain.
struct ClaimedRow {
  std::string id;
  std::string channel;
  std::string account_id;
  std::string payload;
  std::int64_t enqueued_at = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> idempotency_fingerprint;
  std::optional<std::string> metadata;
  std::optional<std::string> user_id;
  std::int64_t expires_at = 0;
};

// What one claim found: the key's oldest pending row of the session's
// person, now in flight, when it is due; or, while it waits out its back-off,
// its not_before (none when the person has no pending row of the key, or
// without a session). Rows of other people are not looked at: they wait for
// their person's session context, whose wake-up sweeps them up.
struct Claim {
  std::optional<ClaimedRow> row;
  std::optional<std::int64_t> next_due;
};

// What a listing that asks for it carries of a row besides its columns: the
// stored payload and metadata as JSON values (null for no metadata, and for
// stored text that does not read as JSON).
struct OutboxRowContent {
  core::OrderedJson payload;
  core::OrderedJson metadata;
};

// A row as the queue commands list it.
struct OutboxRow {
  std::string id;
  std::string channel;
  std::string conversation_id;
  std::string account_id;
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t enqueued_at = 0;
  std::int64_t not_before = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> last_error;
  std::optional<OutboxRowContent> content;    // "payload" and "metadata" after "last_error" when present
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// A kept entry of outbox_replies as a listing with payloads shows it: what
// the page needs to tell its chat's questions and answers apart (no
// metadata beyond the question's id).
struct KeptEntry {
  std::string id;  // the row's id, or the one vdk_outbox_keep_reply answered
  std::string conversation_id;
  std::string reply_id;                    // the id the reply is stored under
  std::optional<std::string> question_id;  // the metadata's question.id (a text), when it has one
  bool has_reply = true;                   // false: the question alone
  std::optional<std::string> reply_text;   // none when has_reply is false
  std::int64_t expires_at = 0;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

struct ListResult {
  std::vector<OutboxRow> rows;
  std::uint64_t total = 0;
  // A listing with payloads only: the person's kept entries, after "total".
  std::optional<std::vector<KeptEntry>> kept;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

struct StatusCounts {
  std::uint64_t pending = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t failed_terminal = 0;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// A row the reaper deletes for its expiry.
struct ExpiredRow {
  std::string id;
  std::string channel;
  std::string conversation_id;
  Person person;  // whose row it was
};

// One (channel text, conversation id) pair of the start-up sweep.
struct PendingPair {
  std::string channel;
  std::string conversation_id;
  friend bool operator==(const PendingPair&, const PendingPair&) = default;
};

// The conversations with pending rows, and the "ai" conversations with kept
// replies (whose drain writes them back).
inline constexpr std::string_view kPendingPairsQuery =
    "SELECT DISTINCT channel, conversation_id FROM outbox WHERE state = 'pending' UNION SELECT 'ai', "
    "conversation_id FROM outbox_replies";

// The person's rows of the channel that are not yet delivered (pending or in
// flight), for the back-pressure limit.
OutboxResult<std::uint64_t> count_undelivered(Connection& conn, std::string_view channel, const Person& person);

// Stores the row. One statement.
OutboxResult<void> insert_row(Connection& conn, const NewRow& row);

// The key's oldest pending row of `person` (enqueued_at, then id), set in
// flight when it is due at `now`. Rows of one conversation and person go in
// the order they were enqueued: while that row waits out its back-off
// (not_before after `now`) the later ones wait with it, and its not_before is
// the next due time. A failed or cancelled row is not pending and holds
// nothing; another person's rows are neither claimed nor waited for (no
// person: nothing is claimed).
// The update is the one change, and the last statement when there is one. Runs inside the writer's transaction,
// which holds the write lock from its start: no other write comes between the
// select and the update, and readers see both or neither.
OutboxResult<Claim> claim_due_row(Connection& conn, Channel channel, std::string_view conversation_id, std::int64_t now,
                                  const std::optional<Person>& person);

// A claimed row that was not sent (the service was not reached, or the
// session cannot send it) back to pending as it was: attempts, not_before and
// last_error untouched. One statement.
OutboxResult<void> release_row(Connection& conn, std::string_view id);

// Back to pending with one more attempt, due at `not_before`. One statement.
OutboxResult<void> requeue_for_retry(Connection& conn, std::string_view id, std::int64_t not_before,
                                     const std::optional<std::string>& last_error);

// Failed for good with its error. One statement.
OutboxResult<void> mark_row_failed(Connection& conn, std::string_view id, const std::optional<std::string>& last_error);

// Removes the row (delivered). One statement.
OutboxResult<void> delete_row(Connection& conn, std::string_view id);

// Whether a listing reads each row's payload and metadata too.
enum class ListContent { Columns, WithPayload };

// The person's newest rows first (then by id) in one of `states` (and of the
// channel, when given), at most `limit`, and how many of the person's rows
// match in all.
OutboxResult<ListResult> list_rows(Connection& conn, const Person& person, const std::vector<std::string>& states,
                                   const std::optional<std::string>& channel, std::uint32_t limit,
                                   ListContent content = ListContent::Columns);

// The person's rows per state, of the channel and the conversation when given.
OutboxResult<StatusCounts> count_rows_by_state(Connection& conn, const Person& person,
                                               const std::optional<std::string>& channel,
                                               const std::optional<std::string>& conversation_id);

// Removes the person's row if it is pending. NotFound when the person has no
// row with the id (or the lookup fails), NotCancellable when it is in another
// state.
OutboxResult<void> cancel_pending_row(Connection& conn, const Person& person, const std::string& id);

// Puts the person's failed row back, due at `now`, with no attempts and no
// error, and answers its key (none when the key cannot be read: then no drain
// is woken). NotFound (no such row of the person), or NotCancellable for a
// row that has not failed.
OutboxResult<std::optional<DrainKey>> requeue_failed_row(Connection& conn, const Person& person, const std::string& id,
                                                         std::int64_t now);

// Deletes every row of the person whose expiry has come, whatever its state;
// how many.
OutboxResult<std::uint64_t> delete_expired_rows(Connection& conn, const Person& person, std::int64_t now);

// "UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'"; how many.
OutboxResult<std::uint64_t> requeue_in_flight_rows(Connection& conn);

// The pending and failed rows whose expiry has come.
OutboxResult<std::vector<ExpiredRow>> select_expired_waiting_rows(Connection& conn, std::int64_t now);

// Deletes the pending and failed rows whose expiry has come; how many.
OutboxResult<std::uint64_t> delete_expired_waiting_rows(Connection& conn, std::int64_t now);

// Returns in-flight rows due at or before `cutoff` to pending; how many.
OutboxResult<std::uint64_t> requeue_stuck_rows(Connection& conn, std::int64_t cutoff);

// The pairs with pending rows, in the order the database gives them (the
// start-up sweep). A statement that cannot be prepared or a failing step ends
// the reading silently, keeping the pairs read; a row that does not read as
// two texts is left out.
std::vector<PendingPair> select_pending_pairs(Connection& conn);

// The pairs with pending rows or kept replies of `person`, as
// select_pending_pairs reads them (the wake-ups' sweep).
std::vector<PendingPair> select_pending_pairs_of_person(Connection& conn, const Person& person);

// ---- kept AI replies ----

// How long a kept reply waits to be written back, from its keeping: 7 days,
// the life of an "im" or "chat" row, well beyond the day of the "ai" row it
// came from. The reaper removes it then.
inline constexpr std::int64_t kKeptReplyLifeMs = 604'800'000;

// A reply kept until it is written back (or refused for good, or expired):
// a delivered AI row's, kept in the step that deletes the row; the question
// alone of an AI row the service had answered before (a duplicate: its reply
// never came back); or an answer the page streamed and could not store.
struct NewReply {
  std::string row_id;           // the delivered row's id, or the kept answer's own
  std::string conversation_id;  // its conversation: replies of one are written in order
  Person person;                // whose token writes it back
  std::string metadata;         // the metadata text (OutboxAiMetadata)
  std::string reply_id;         // the id the stored reply gets, fixed per entry
  // None: only the question is written back (there is no reply to write).
  std::optional<std::string> reply_text;
  std::int64_t delivered_at = 0;
  std::int64_t expires_at = 0;  // delivered_at + kKeptReplyLifeMs
};

// How far the write-back of a kept reply got: the next step to take.
enum class ReplyStage : std::int64_t { Question = 0, Reply = 1, Replaced = 2 };

struct KeptReply {
  std::string row_id;
  Person person;
  std::string metadata;
  std::string reply_id;
  std::optional<std::string> reply_text;  // none: the question alone
  ReplyStage stage = ReplyStage::Question;
};

// Stores the reply at stage Question. One statement.
OutboxResult<void> insert_reply(Connection& conn, const NewReply& reply);

// The conversation's first kept reply (in the order of delivery) of
// `person` that has not expired at `now`; none when there is none.
OutboxResult<std::optional<KeptReply>> first_kept_reply(Connection& conn, std::string_view conversation_id,
                                                        const Person& person, std::int64_t now);

// The person's kept entries (as first_kept_reply's filter: account, and the
// user or none) that have not expired at `now`, oldest first (in the order
// of their keeping), at most `limit`.
OutboxResult<std::vector<KeptEntry>> list_kept_replies(Connection& conn, const Person& person, std::int64_t now,
                                                       std::uint32_t limit);

// Records the next step of the reply's write-back. One statement.
OutboxResult<void> set_reply_stage(Connection& conn, std::string_view row_id, ReplyStage stage);

// Removes the kept reply (written back, or refused for good). One statement.
OutboxResult<void> delete_reply(Connection& conn, std::string_view row_id);

// Deletes the kept replies whose expiry has come; how many.
OutboxResult<std::uint64_t> delete_expired_replies(Connection& conn, std::int64_t now);

// ---- the instant-message cursor ----

// One skipped range of a conversation's sequence numbers, both ends included.
struct Gap {
  std::int64_t gap_start = 0;
  std::int64_t gap_end = 0;
  std::int64_t detected_at = 0;

  core::OrderedJson to_ordered_json() const;  // fields in declaration order
  friend bool operator==(const Gap&, const Gap&) = default;
};

// The conversation's stored cursor; none when it has none.
OutboxResult<std::optional<std::int64_t>> read_im_cursor_seq(Connection& conn, std::string_view conversation_id);

// Stores the cursor: inserted when missing, then updated (the engine has no
// upsert; both run in the caller's transaction).
OutboxResult<void> write_im_cursor(Connection& conn, std::string_view conversation_id, std::int64_t seq,
                                   std::int64_t now_ms);

// Records a gap (once: a gap already recorded stays as it is).
OutboxResult<void> insert_im_gap(Connection& conn, std::string_view conversation_id, std::int64_t start,
                                 std::int64_t end, std::int64_t now_ms);

// The conversation's gaps by their start.
OutboxResult<std::vector<Gap>> read_im_gaps(Connection& conn, std::string_view conversation_id);

// Deletes the conversation's gaps that lie wholly inside from..to; how many.
OutboxResult<std::uint64_t> delete_filled_im_gaps(Connection& conn, std::string_view conversation_id, std::int64_t from,
                                                  std::int64_t to);

}  // namespace heathstall::outbox
