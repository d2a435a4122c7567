/*
 * SQL for the outbox store, over three groups of tables: the queue in `outbox`, kept AI replies in
 * `outbox_replies`, and the instant-message cursor and gaps in `im_inbox_cursor` and
 * `im_inbox_gaps`. Each function takes a Connection, prepares a statement, binds numbered
 * parameters and steps it, and most turn a SQL failure into OutboxResult's error through
 * from_sql_error. Almost every per-person query shares one filter: the account must match, and the
 * row has no user or the same user. A queue row is inserted as pending, claimed to in_flight, then
 * released, requeued with a back-off, marked failed_terminal or deleted. The sweeps put in_flight
 * rows back and delete expired ones; the to_ordered_json methods give the JSON shapes of rows,
 * lists, counts and gaps.
 */
#include "outbox/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/try.hpp"

namespace heathstall::outbox {

// Mixes the channel's numeric value into the conversation id's string hash, together with shifted
// copies of that hash. The result depends only on the key's two fields, so equal keys always hash
// alike.
std::size_t DrainKeyHash::operator()(const DrainKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.conversation_id);
  return h ^ (static_cast<std::size_t>(key.channel) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// An owner without a user matches every person of the same account. An owner with a user matches
// only that user. Example: owner {A, none} and person {A, u1} gives true; owner {A, u1} and person
// {A, u2} gives false; owner {A, u1} and person {A, none} also gives false, since a present
// optional never equals an absent one.
bool belongs_to(const Person& owner, const Person& person) {
  return owner.account_id == person.account_id && (!owner.user_id || owner.user_id == person.user_id);
}

// The keys come in a fixed order, and last_error is always present (null when absent). payload and
// metadata are added only when the row's content was loaded, which list_rows does only for
// ListContent::WithPayload.
core::OrderedJson OutboxRow::to_ordered_json() const {
  core::OrderedJson out{{"id", id},
                        {"channel", channel},
                        {"conversation_id", conversation_id},
                        {"account_id", account_id},
                        {"state", state},
                        {"attempts", attempts},
                        {"enqueued_at", enqueued_at},
                        {"not_before", not_before},
                        {"expires_at", expires_at},
                        {"last_error", last_error ? core::OrderedJson(*last_error) : core::OrderedJson(nullptr)}};
  if (content) {
    out["payload"] = content->payload;
    out["metadata"] = content->metadata;
  }
  return out;
}

core::OrderedJson KeptEntry::to_ordered_json() const {
  // An absent text becomes JSON null rather than a missing key, so every entry carries the same
  // seven keys.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? core::OrderedJson(*text) : core::OrderedJson(nullptr);
  };
  return core::OrderedJson{{"id", id},
                           {"conversation_id", conversation_id},
                           {"reply_id", reply_id},
                           {"question_id", text_or_null(question_id)},
                           {"has_reply", has_reply},
                           {"reply_text", text_or_null(reply_text)},
                           {"expires_at", expires_at}};
}

// "rows" is always present, even as an empty array, while "kept" appears only when kept is set.
// total is the filter's full count from list_rows, so it can exceed the number of rows.
core::OrderedJson ListResult::to_ordered_json() const {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& row : rows) list.push_back(row.to_ordered_json());
  core::OrderedJson out{{"rows", std::move(list)}, {"total", total}};
  if (kept) {
    core::OrderedJson entries = core::OrderedJson::array();
    for (const auto& entry : *kept) entries.push_back(entry.to_ordered_json());
    out["kept"] = std::move(entries);
  }
  return out;
}

core::OrderedJson StatusCounts::to_ordered_json() const {
  return core::OrderedJson{{"pending", pending}, {"in_flight", in_flight}, {"failed_terminal", failed_terminal}};
}

core::OrderedJson Gap::to_ordered_json() const {
  return core::OrderedJson{{"gap_start", gap_start}, {"gap_end", gap_end}, {"detected_at", detected_at}};
}

namespace {

// A negative change count is read as 0. Every caller reads it straight after running the statement
// it counts.
std::uint64_t changed_rows(Connection& conn) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
}

// One statement by row id with an optional whole number (?2) and an optional
// text after it; prepared once per connection (the drain's hot path).
OutboxResult<void> run_by_id(Connection& conn, std::string_view sql, std::string_view id,
                             std::optional<std::int64_t> int2, const std::optional<std::string>* text) {
  // ?1 is always the id. A present int2 takes ?2, and a non-null text pointer takes the next free
  // number: ?2 without int2 (mark_row_failed), or ?3 with it (requeue_for_retry). A null pointer
  // binds no text parameter at all; this differs from a pointer to an absent optional, which is
  // still bound.
  HS_TRY(stmt, conn.prepare_cached(sql), from_sql_error);
  HS_CHECK(stmt->bind_text(1, id), from_sql_error);
  int next = 2;
  if (int2) HS_CHECK(stmt->bind_int64(next++, *int2), from_sql_error);
  if (text) HS_CHECK(stmt->bind_optional_text(next++, *text), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

// Prepares afresh each call, not from the cache, binds the one time parameter as ?1, and returns
// the number of rows the statement changed.
OutboxResult<std::uint64_t> run_with_time(Connection& conn, std::string_view sql, std::int64_t value) {
  HS_TRY(stmt, conn.prepare(sql), from_sql_error);
  HS_CHECK(stmt->bind_int64(1, value), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return changed_rows(conn);
}

// Builds numbered placeholders from 1. Example: n = 3 gives "?1,?2,?3".
std::string placeholder_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += fmt::format("?{}", i);
  }
  return out;
}

// Stored JSON text as a value; null when it does not read as JSON.
core::OrderedJson stored_json(std::string_view text) {
  // Parses without exceptions: text that is not JSON yields a discarded value, which is returned
  // as null so that listing never fails on stored content.
  auto value = core::OrderedJson::parse(text, nullptr, false);
  return value.is_discarded() ? core::OrderedJson(nullptr) : value;
}

// Binds the person filter "account_id = ?{first} AND (user_id IS NULL OR
// user_id = ?{first + 1})".
SqlResult<void> bind_person(Statement& stmt, int first, const Person& person) {
  // Fills two consecutive parameters: the account at `first` and the user at `first + 1`. A failed
  // account bind returns early. It must be used with person_clause given the same first number.
  HS_CHECK(stmt.bind_text(first, person.account_id));
  return stmt.bind_optional_text(first + 1, person.user_id);
}

// Example: person_clause(2) gives "account_id = ?2 AND (user_id IS NULL OR user_id = ?3)". The
// caller must leave both numbers free for bind_person.
std::string person_clause(std::size_t first) {
  return fmt::format("account_id = ?{} AND (user_id IS NULL OR user_id = ?{})", first, first + 1);
}

// The state of the person's row with the id; NotFound when there is none (or
// it is another person's) or the lookup fails.
OutboxResult<std::string> row_state(Connection& conn, const Person& person, const std::string& id) {
  auto stmt = conn.prepare("SELECT state FROM outbox WHERE id = ?1 AND " + person_clause(2));
  // A failure to prepare or bind, like a step error below, is reported as NotFound. Callers
  // therefore cannot tell a database error from a row that is missing or belongs to someone else.
  if (!stmt || !stmt->bind_text(1, id) || !bind_person(*stmt, 2, person)) {
    return std::unexpected(VdkOutboxError::not_found(id));
  }
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::unexpected(VdkOutboxError::not_found(id));
  return stmt->column_text(0);
}

}  // namespace

// ---- the queue ----

OutboxResult<std::uint64_t> count_undelivered(Connection& conn, std::string_view channel, const Person& person) {
  // Counts only pending and in_flight rows; failed_terminal rows are left out. Binding: channel
  // ?1, person ?2 and ?3.
  HS_TRY(stmt,
         conn.prepare_cached("SELECT COUNT(*) FROM outbox WHERE channel = ?1 AND account_id = ?2 AND (user_id IS NULL "
                             "OR user_id = ?3) AND state IN ('pending', 'in_flight')"),
         from_sql_error);
  HS_CHECK(stmt->bind_text(1, channel), from_sql_error);
  HS_CHECK(bind_person(*stmt, 2, person), from_sql_error);
  HS_TRY(has_row, stmt->step(), from_sql_error);
  // COUNT(*) yields one row; without one the count is 0, and a negative value is clamped to 0
  // below.
  if (!*has_row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int64(0), 0));
}

// A new row starts pending with attempts 0 and no last_error. Both enqueued_at and not_before are
// set to row.now, so the row is due at once. The payload is bound as a blob and metadata and
// user_id as optional texts.
OutboxResult<void> insert_row(Connection& conn, const NewRow& row) {
  HS_TRY(
      stmt,
      conn.prepare_cached(
          "INSERT INTO outbox ( id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
          "last_error, state, expires_at, idempotency_fingerprint, metadata, user_id ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "?7, 0, NULL, 'pending', ?8, ?9, ?10, ?11)"),
      from_sql_error);
  HS_CHECK(stmt->bind_text(1, row.id), from_sql_error);
  HS_CHECK(stmt->bind_text(2, row.channel), from_sql_error);
  HS_CHECK(stmt->bind_text(3, row.conversation_id), from_sql_error);
  HS_CHECK(stmt->bind_text(4, row.account_id), from_sql_error);
  HS_CHECK(stmt->bind_blob(5, std::string_view(row.payload)), from_sql_error);
  HS_CHECK(stmt->bind_int64(6, row.now), from_sql_error);
  HS_CHECK(stmt->bind_int64(7, row.now), from_sql_error);
  HS_CHECK(stmt->bind_int64(8, row.expires_at), from_sql_error);
  HS_CHECK(stmt->bind_text(9, row.fingerprint), from_sql_error);
  HS_CHECK(stmt->bind_optional_text(10, row.metadata), from_sql_error);
  HS_CHECK(stmt->bind_optional_text(11, row.user_id), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

OutboxResult<Claim> claim_due_row(Connection& conn, Channel channel, std::string_view conversation_id, std::int64_t now,
                                  const std::optional<Person>& person) {
  Claim claim;
  // No session: nothing can go, and nothing is due for anyone.
  if (!person) return claim;
  // The person's oldest pending row of the key (the claim index's order):
  // the one that goes next. While it waits out its back-off, so do the later
  // ones; its not_before is then the key's next due time.
  HS_TRY(
      stmt,
      conn.prepare_cached("SELECT id, channel, account_id, payload, enqueued_at, attempts, idempotency_fingerprint, "
                          "metadata, user_id, expires_at, not_before FROM outbox "
                          "WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending' "
                          "AND account_id = ?3 AND (user_id IS NULL OR user_id = ?4) ORDER BY enqueued_at, id LIMIT 1"),
      from_sql_error);
  // Binding: channel text ?1, conversation ?2, then the person at ?3 and ?4.
  HS_CHECK(stmt->bind_text(1, channel_text(channel)), from_sql_error);
  HS_CHECK(stmt->bind_text(2, conversation_id), from_sql_error);
  HS_CHECK(bind_person(*stmt, 3, *person), from_sql_error);
  HS_TRY(has_row, stmt->step(), from_sql_error);
  // No pending row for the key: the claim is empty, so the key has nothing due at any time.
  if (!*has_row) return claim;
  const std::int64_t not_before = stmt->column_int64(10);
  // Example: now = 1000, and the oldest row has not_before = 1500. The claim gets next_due = 1500
  // and no row. Later rows of the key are never looked at, even if one of them is due, which keeps
  // the key's order.
  if (not_before > now) {
    claim.next_due = not_before;
    return claim;
  }
  ClaimedRow row;
  row.id = stmt->column_text(0);
  row.channel = stmt->column_text(1);
  row.account_id = stmt->column_text(2);
  row.payload = stmt->column_blob(3);
  row.enqueued_at = stmt->column_int64(4);
  row.attempts = stmt->column_int64(5);
  row.idempotency_fingerprint = stmt->column_optional_text(6);
  row.metadata = stmt->column_optional_text(7);
  row.user_id = stmt->column_optional_text(8);
  row.expires_at = stmt->column_int64(9);
  claim.row = std::move(row);
  // Only the state changes here. attempts and not_before keep their values; attempts grows only in
  // requeue_for_retry.
  HS_TRY(update, conn.prepare_cached("UPDATE outbox SET state = 'in_flight' WHERE id = ?1"), from_sql_error);
  HS_CHECK(update->bind_text(1, claim.row->id), from_sql_error);
  HS_CHECK(update->run(), from_sql_error);
  return claim;
}

// Puts the row back only if it is still in_flight, leaving attempts and not_before as they were. A
// row in any other state, or none, is left unchanged and still counts as success.
OutboxResult<void> release_row(Connection& conn, std::string_view id) {
  return run_by_id(conn, "UPDATE outbox SET state = 'pending' WHERE id = ?1 AND state = 'in_flight'", id, std::nullopt,
                   nullptr);
}

// Raises attempts by one (for example 2 to 3), sets the back-off time and replaces last_error.
// claim_due_row skips the key until now reaches not_before. No state is checked, so any row with
// the id is changed.
OutboxResult<void> requeue_for_retry(Connection& conn, std::string_view id, std::int64_t not_before,
                                     const std::optional<std::string>& last_error) {
  return run_by_id(
      conn,
      "UPDATE outbox SET state = 'pending', attempts = attempts + 1, not_before = ?2, last_error = ?3 WHERE id = ?1",
      id, not_before, &last_error);
}

// The row stays failed_terminal until requeue_failed_row resets it or an expiry sweep deletes it.
// last_error is bound at ?2.
OutboxResult<void> mark_row_failed(Connection& conn, std::string_view id,
                                   const std::optional<std::string>& last_error) {
  return run_by_id(conn, "UPDATE outbox SET state = 'failed_terminal', last_error = ?2 WHERE id = ?1", id, std::nullopt,
                   &last_error);
}

// Deletes by id alone, with no person or state filter.
OutboxResult<void> delete_row(Connection& conn, std::string_view id) {
  return run_by_id(conn, "DELETE FROM outbox WHERE id = ?1", id, std::nullopt, nullptr);
}

OutboxResult<ListResult> list_rows(Connection& conn, const Person& person, const std::vector<std::string>& states,
                                   const std::optional<std::string>& channel, std::uint32_t limit,
                                   ListContent content) {
  // Parameter layout, for example with states {pending, failed_terminal} and a channel: ?1 and ?2
  // are the states, ?3 the channel, ?4 and ?5 the person, ?6 the limit. Without a channel the
  // person takes ?3 and ?4 and the limit ?5.
  const std::size_t n = states.size();
  const std::string placeholders = placeholder_list(n);
  std::string where = "WHERE state IN (" + placeholders + ")";
  if (channel) where += fmt::format(" AND channel = ?{}", n + 1);
  const std::size_t person_index = channel ? n + 2 : n + 1;
  where += " AND " + person_clause(person_index);
  const std::size_t limit_index = person_index + 2;
  // The list and the count share the same WHERE, so they share these bindings. The limit is bound
  // only on the list, since the count has no such parameter.
  auto bind_filters = [&](Statement& stmt) -> SqlResult<void> {
    for (std::size_t i = 0; i < n; ++i) HS_CHECK(stmt.bind_text(static_cast<int>(i + 1), states[i]));
    if (channel) HS_CHECK(stmt.bind_text(static_cast<int>(n + 1), *channel));
    return bind_person(stmt, static_cast<int>(person_index), person);
  };

  ListResult result;
  {
    // Newest rows first, with ties broken by id. The two content columns are selected only for
    // WithPayload, and become columns 10 and 11.
    HS_TRY(stmt,
           conn.prepare(std::string("SELECT id, channel, conversation_id, account_id, state, attempts, enqueued_at, "
                                    "not_before, expires_at, last_error") +
                        (content == ListContent::WithPayload ? ", payload, metadata" : "") + " FROM outbox " + where +
                        fmt::format(" ORDER BY enqueued_at DESC, id LIMIT ?{}", limit_index)),
           from_sql_error);
    HS_CHECK(bind_filters(*stmt), from_sql_error);
    HS_CHECK(stmt->bind_int64(static_cast<int>(limit_index), limit), from_sql_error);
    for (;;) {
      HS_TRY(has_row, stmt->step(), from_sql_error);
      if (!*has_row) break;
      OutboxRow row;
      row.id = stmt->column_text(0);
      row.channel = stmt->column_text(1);
      row.conversation_id = stmt->column_text(2);
      row.account_id = stmt->column_text(3);
      row.state = stmt->column_text(4);
      row.attempts = stmt->column_int64(5);
      row.enqueued_at = stmt->column_int64(6);
      row.not_before = stmt->column_int64(7);
      row.expires_at = stmt->column_int64(8);
      row.last_error = stmt->column_optional_text(9);
      // The payload blob and metadata text are parsed into JSON. Absent metadata, or text that
      // does not parse, becomes null.
      if (content == ListContent::WithPayload) {
        auto metadata = stmt->column_optional_text(11);
        row.content = OutboxRowContent{stored_json(stmt->column_blob(10)),
                                       metadata ? stored_json(*metadata) : core::OrderedJson(nullptr)};
      }
      result.rows.push_back(std::move(row));
    }
  }
  // A separate COUNT over the same filter with no limit: total counts every match, not only the
  // listed rows.
  HS_TRY(count, conn.prepare("SELECT COUNT(*) FROM outbox " + where), from_sql_error);
  HS_CHECK(bind_filters(*count), from_sql_error);
  HS_TRY(has_row, count->step(), from_sql_error);
  if (*has_row) result.total = static_cast<std::uint64_t>(std::max<std::int64_t>(count->column_int64(0), 0));
  return result;
}

OutboxResult<StatusCounts> count_rows_by_state(Connection& conn, const Person& person,
                                               const std::optional<std::string>& channel,
                                               const std::optional<std::string>& conversation_id) {
  // An absent channel or conversation binds as NULL, so that "?n IS NULL" makes its condition
  // match every row. The person takes ?3 and ?4.
  HS_TRY(stmt,
         conn.prepare("SELECT state, COUNT(*) FROM outbox WHERE (?1 IS NULL OR channel = ?1) AND (?2 IS NULL OR "
                      "conversation_id = ?2) AND account_id = ?3 AND (user_id IS NULL OR user_id = ?4) GROUP BY state"),
         from_sql_error);
  HS_CHECK(stmt->bind_optional_text(1, channel), from_sql_error);
  HS_CHECK(stmt->bind_optional_text(2, conversation_id), from_sql_error);
  HS_CHECK(bind_person(*stmt, 3, person), from_sql_error);
  StatusCounts counts;
  for (;;) {
    HS_TRY(has_row, stmt->step(), from_sql_error);
    if (!*has_row) break;
    const std::string state = stmt->column_text(0);
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int64(1), 0));
    // Only the three known states are counted, by comparison with the state constants. A row group
    // with any other state text is ignored.
    if (state == kStatePending) {
      counts.pending = n;
    } else if (state == kStateInFlight) {
      counts.in_flight = n;
    } else if (state == kStateFailedTerminal) {
      counts.failed_terminal = n;
    }
  }
  return counts;
}

OutboxResult<void> cancel_pending_row(Connection& conn, const Person& person, const std::string& id) {
  // Ownership is checked first: another person's row, a missing row or a failed lookup all give
  // NotFound.
  HS_TRY(state, row_state(conn, person, id));
  // Only a pending row can be cancelled; an in_flight or failed_terminal row gives NotCancellable
  // with its current state.
  if (*state != kStatePending) return std::unexpected(VdkOutboxError(VdkOutboxError::NotCancellable{id, *state}));
  // The delete checks pending again, so a row claimed between the lookup and here is not removed;
  // the call returns success either way.
  HS_TRY(stmt, conn.prepare("DELETE FROM outbox WHERE id = ?1 AND state = 'pending'"), from_sql_error);
  HS_CHECK(stmt->bind_text(1, id), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

OutboxResult<std::optional<DrainKey>> requeue_failed_row(Connection& conn, const Person& person, const std::string& id,
                                                         std::int64_t now) {
  // Only the person's failed_terminal rows qualify; any other state gives the NotCancellable error
  // carrying that state.
  HS_TRY(state, row_state(conn, person, id));
  if (*state != kStateFailedTerminal) {
    return std::unexpected(VdkOutboxError(VdkOutboxError::NotCancellable{id, *state}));
  }
  {
    // The reset gives the row a fresh start: attempts 0, last_error cleared, and not_before = now,
    // so it is due at the next claim.
    HS_TRY(stmt,
           conn.prepare(
               "UPDATE outbox SET state = 'pending', attempts = 0, not_before = ?2, last_error = NULL WHERE id = ?1"),
           from_sql_error);
    HS_CHECK(stmt->bind_text(1, id), from_sql_error);
    HS_CHECK(stmt->bind_int64(2, now), from_sql_error);
    HS_CHECK(stmt->run(), from_sql_error);
  }
  // The row is retried; not finding its key only means no drain is woken.
  auto stmt = conn.prepare("SELECT channel, conversation_id FROM outbox WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::optional<DrainKey>();
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::optional<DrainKey>();
  // A channel text that channel_from_text does not recognise gives no key, just as a failed lookup
  // does.
  auto channel = channel_from_text(stmt->column_text(0));
  if (!channel) return std::optional<DrainKey>();
  return std::optional<DrainKey>(DrainKey{*channel, stmt->column_text(1)});
}

// Deletes the person's rows in every state, in_flight included, whose expires_at is at or before
// now. Returns how many were removed.
OutboxResult<std::uint64_t> delete_expired_rows(Connection& conn, const Person& person, std::int64_t now) {
  HS_TRY(stmt, conn.prepare("DELETE FROM outbox WHERE expires_at <= ?1 AND " + person_clause(2)), from_sql_error);
  HS_CHECK(stmt->bind_int64(1, now), from_sql_error);
  HS_CHECK(bind_person(*stmt, 2, person), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return changed_rows(conn);
}

// Returns every in_flight row of every person to pending, and reports how many were moved.
OutboxResult<std::uint64_t> requeue_in_flight_rows(Connection& conn) {
  HS_CHECK(conn.execute_batch("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'"), from_sql_error);
  return changed_rows(conn);
}

// Selects only pending and failed_terminal rows, leaving in_flight ones out. The filter is the
// same as delete_expired_waiting_rows, so a caller can read the rows and then delete them with the
// same now.
OutboxResult<std::vector<ExpiredRow>> select_expired_waiting_rows(Connection& conn, std::int64_t now) {
  HS_TRY(stmt,
         conn.prepare("SELECT id, channel, conversation_id, account_id, user_id FROM outbox WHERE state IN "
                      "('pending', 'failed_terminal') AND expires_at <= ?1"),
         from_sql_error);
  HS_CHECK(stmt->bind_int64(1, now), from_sql_error);
  std::vector<ExpiredRow> rows;
  for (;;) {
    HS_TRY(has_row, stmt->step(), from_sql_error);
    if (!*has_row) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                    Person{stmt->column_text(3), stmt->column_optional_text(4)}});
  }
  return rows;
}

OutboxResult<std::uint64_t> delete_expired_waiting_rows(Connection& conn, std::int64_t now) {
  return run_with_time(conn, "DELETE FROM outbox WHERE state IN ('pending', 'failed_terminal') AND expires_at <= ?1",
                       now);
}

// claim_due_row leaves not_before unchanged, so this compares the cutoff with the time the
// in_flight row became due. Rows due at or before the cutoff go back to pending.
OutboxResult<std::uint64_t> requeue_stuck_rows(Connection& conn, std::int64_t cutoff) {
  return run_with_time(conn, "UPDATE outbox SET state = 'pending' WHERE state = 'in_flight' AND not_before <= ?1",
                       cutoff);
}

// No error comes back from this: a failed prepare gives an empty list, and a failed step ends the
// list with the pairs read so far.
std::vector<PendingPair> select_pending_pairs(Connection& conn) {
  std::vector<PendingPair> pairs;
  auto stmt = conn.prepare(kPendingPairsQuery);
  if (!stmt) return pairs;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (stmt->column_type(0) != ColumnType::Text || stmt->column_type(1) != ColumnType::Text) {
      continue;  // a row that does not read as two texts is left out
    }
    pairs.push_back(PendingPair{stmt->column_text(0), stmt->column_text(1)});
  }
  return pairs;
}

std::vector<PendingPair> select_pending_pairs_of_person(Connection& conn, const Person& person) {
  std::vector<PendingPair> pairs;
  // Joins the person's pending queue keys with every conversation that holds a kept reply, under
  // channel "ai". UNION drops duplicate pairs, and expired kept replies are included as well. The
  // person fills ?1 and ?2, and both halves reuse them.
  auto stmt = conn.prepare(
      "SELECT DISTINCT channel, conversation_id FROM outbox WHERE state = 'pending' AND account_id = ?1 AND "
      "(user_id IS NULL OR user_id = ?2) UNION SELECT 'ai', conversation_id FROM outbox_replies WHERE "
      "account_id = ?1 AND (user_id IS NULL OR user_id = ?2)");
  // A failed bind also gives an empty list rather than an error.
  if (!stmt || !bind_person(*stmt, 1, person)) return pairs;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (stmt->column_type(0) != ColumnType::Text || stmt->column_type(1) != ColumnType::Text) continue;
    pairs.push_back(PendingPair{stmt->column_text(0), stmt->column_text(1)});
  }
  return pairs;
}

// ---- kept AI replies ----

OutboxResult<void> insert_reply(Connection& conn, const NewReply& reply) {
  // stage starts at 0, which first_kept_reply reads as Question. An absent reply is stored as
  // empty text with has_reply = 0, so that an empty reply (has_reply = 1) differs from no reply.
  HS_TRY(stmt,
         conn.prepare_cached("INSERT INTO outbox_replies (row_id, conversation_id, account_id, user_id, metadata, "
                             "reply_id, reply_text, stage, delivered_at, expires_at, has_reply) VALUES (?1, ?2, ?3, "
                             "?4, ?5, ?6, ?7, 0, ?8, ?9, ?10)"),
         from_sql_error);
  HS_CHECK(stmt->bind_text(1, reply.row_id), from_sql_error);
  HS_CHECK(stmt->bind_text(2, reply.conversation_id), from_sql_error);
  HS_CHECK(bind_person(*stmt, 3, reply.person), from_sql_error);
  HS_CHECK(stmt->bind_text(5, reply.metadata), from_sql_error);
  HS_CHECK(stmt->bind_text(6, reply.reply_id), from_sql_error);
  HS_CHECK(stmt->bind_text(7, reply.reply_text.value_or(std::string())), from_sql_error);
  HS_CHECK(stmt->bind_int64(8, reply.delivered_at), from_sql_error);
  HS_CHECK(stmt->bind_int64(9, reply.expires_at), from_sql_error);
  HS_CHECK(stmt->bind_int64(10, reply.reply_text ? 1 : 0), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

OutboxResult<std::optional<KeptReply>> first_kept_reply(Connection& conn, std::string_view conversation_id,
                                                        const Person& person, std::int64_t now) {
  // Only a reply with expires_at strictly after now counts. A reply with expires_at equal to now
  // is skipped here and is also removed by delete_expired_replies, which deletes at or before now.
  HS_TRY(
      stmt,
      conn.prepare_cached("SELECT row_id, account_id, user_id, metadata, reply_id, reply_text, stage, has_reply FROM "
                          "outbox_replies WHERE conversation_id = ?1 AND account_id = ?2 AND (user_id IS NULL OR "
                          "user_id = ?3) AND expires_at > ?4 ORDER BY seq LIMIT 1"),
      from_sql_error);
  HS_CHECK(stmt->bind_text(1, conversation_id), from_sql_error);
  HS_CHECK(bind_person(*stmt, 2, person), from_sql_error);
  HS_CHECK(stmt->bind_int64(4, now), from_sql_error);
  HS_TRY(has_row, stmt->step(), from_sql_error);
  if (!*has_row) return std::optional<KeptReply>();
  KeptReply reply;
  reply.row_id = stmt->column_text(0);
  reply.person = Person{stmt->column_text(1), stmt->column_optional_text(2)};
  reply.metadata = stmt->column_text(3);
  reply.reply_id = stmt->column_text(4);
  // The reply text is read only when has_reply is set, so a stored empty placeholder stays absent.
  if (stmt->column_int64(7) != 0) reply.reply_text = stmt->column_text(5);
  const std::int64_t stage = stmt->column_int64(6);
  // Maps any stage of 0 or below to Question, 1 to Reply, and anything above 1 to Replaced.
  // Example: 2 and 7 both give Replaced, and -1 gives Question.
  reply.stage = stage <= 0 ? ReplyStage::Question : stage == 1 ? ReplyStage::Reply : ReplyStage::Replaced;
  return std::optional<KeptReply>(std::move(reply));
}

namespace {

// The text id of the metadata's question; none when the metadata does not
// read as an object or its question has no text id.
std::optional<std::string> question_id_of(std::string_view metadata) {
  // Example: {"question":{"id":"q1"}} gives "q1". A numeric id, a missing question or metadata
  // that is not JSON gives none.
  auto parsed = core::parse_strict(metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto question = parsed->find("question");
  if (question == parsed->end() || !question->is_object()) return std::nullopt;
  auto id = question->find("id");
  if (id == question->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

OutboxResult<std::vector<KeptEntry>> list_kept_replies(Connection& conn, const Person& person, std::int64_t now,
                                                       std::uint32_t limit) {
  // Uses the same person and expiry filter as first_kept_reply, in order of seq: person ?1 and ?2,
  // now ?3, limit ?4.
  HS_TRY(stmt,
         conn.prepare_cached("SELECT row_id, conversation_id, reply_id, metadata, has_reply, reply_text, expires_at "
                             "FROM outbox_replies WHERE account_id = ?1 AND (user_id IS NULL OR user_id = ?2) AND "
                             "expires_at > ?3 ORDER BY seq LIMIT ?4"),
         from_sql_error);
  HS_CHECK(bind_person(*stmt, 1, person), from_sql_error);
  HS_CHECK(stmt->bind_int64(3, now), from_sql_error);
  HS_CHECK(stmt->bind_int64(4, limit), from_sql_error);
  std::vector<KeptEntry> entries;
  for (;;) {
    HS_TRY(has_row, stmt->step(), from_sql_error);
    if (!*has_row) break;
    KeptEntry entry;
    entry.id = stmt->column_text(0);
    entry.conversation_id = stmt->column_text(1);
    entry.reply_id = stmt->column_text(2);
    entry.question_id = question_id_of(stmt->column_text(3));
    entry.has_reply = stmt->column_int64(4) != 0;
    // reply_text is filled only for entries with a reply, so the JSON shows null for one without a
    // reply.
    if (entry.has_reply) entry.reply_text = stmt->column_text(5);
    entry.expires_at = stmt->column_int64(6);
    entries.push_back(std::move(entry));
  }
  return entries;
}

OutboxResult<void> set_reply_stage(Connection& conn, std::string_view row_id, ReplyStage stage) {
  // Stores the enum's numeric value at ?2, for every reply row with the id.
  return run_by_id(conn, "UPDATE outbox_replies SET stage = ?2 WHERE row_id = ?1", row_id,
                   static_cast<std::int64_t>(stage), nullptr);
}

OutboxResult<void> delete_reply(Connection& conn, std::string_view row_id) {
  return run_by_id(conn, "DELETE FROM outbox_replies WHERE row_id = ?1", row_id, std::nullopt, nullptr);
}

// Deletes every person's kept replies that expire at or before now, and returns the count.
OutboxResult<std::uint64_t> delete_expired_replies(Connection& conn, std::int64_t now) {
  return run_with_time(conn, "DELETE FROM outbox_replies WHERE expires_at <= ?1", now);
}

// ---- the instant-message cursor ----

OutboxResult<std::optional<std::int64_t>> read_im_cursor_seq(Connection& conn, std::string_view conversation_id) {
  HS_TRY(stmt, conn.prepare("SELECT last_seq FROM im_inbox_cursor WHERE conversation_id = ?1"), from_sql_error);
  HS_CHECK(stmt->bind_text(1, conversation_id), from_sql_error);
  HS_TRY(has_row, stmt->step(), from_sql_error);
  // No cursor row for the conversation gives absent, not an error.
  if (!*has_row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

OutboxResult<void> write_im_cursor(Connection& conn, std::string_view conversation_id, std::int64_t seq,
                                   std::int64_t now_ms) {
  auto bind_all = [&](Statement& stmt) -> SqlResult<void> {
    HS_CHECK(stmt.bind_text(1, conversation_id));
    HS_CHECK(stmt.bind_int64(2, seq));
    return stmt.bind_int64(3, now_ms);
  };
  {
    // The insert creates the row if it is missing and leaves an existing one alone. The update
    // then writes the values in both cases. seq is stored as given, with no comparison against the
    // previous value.
    HS_TRY(stmt,
           conn.prepare(
               "INSERT OR IGNORE INTO im_inbox_cursor (conversation_id, last_seq, last_updated) VALUES (?1, ?2, ?3)"),
           from_sql_error);
    HS_CHECK(bind_all(*stmt), from_sql_error);
    HS_CHECK(stmt->run(), from_sql_error);
  }
  HS_TRY(stmt, conn.prepare("UPDATE im_inbox_cursor SET last_seq = ?2, last_updated = ?3 WHERE conversation_id = ?1"),
         from_sql_error);
  HS_CHECK(bind_all(*stmt), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

OutboxResult<void> insert_im_gap(Connection& conn, std::string_view conversation_id, std::int64_t start,
                                 std::int64_t end, std::int64_t now_ms) {
  // INSERT OR IGNORE skips, without an error, any row that conflicts with a constraint of the
  // table.
  HS_TRY(stmt,
         conn.prepare("INSERT OR IGNORE INTO im_inbox_gaps (conversation_id, gap_start, gap_end, detected_at) VALUES "
                      "(?1, ?2, ?3, ?4)"),
         from_sql_error);
  HS_CHECK(stmt->bind_text(1, conversation_id), from_sql_error);
  HS_CHECK(stmt->bind_int64(2, start), from_sql_error);
  HS_CHECK(stmt->bind_int64(3, end), from_sql_error);
  HS_CHECK(stmt->bind_int64(4, now_ms), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return {};
}

OutboxResult<std::vector<Gap>> read_im_gaps(Connection& conn, std::string_view conversation_id) {
  // Gaps come back in ascending order of gap_start.
  HS_TRY(stmt,
         conn.prepare(
             "SELECT gap_start, gap_end, detected_at FROM im_inbox_gaps WHERE conversation_id = ?1 ORDER BY gap_start"),
         from_sql_error);
  HS_CHECK(stmt->bind_text(1, conversation_id), from_sql_error);
  std::vector<Gap> gaps;
  for (;;) {
    HS_TRY(has_row, stmt->step(), from_sql_error);
    if (!*has_row) break;
    gaps.push_back(Gap{stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2)});
  }
  return gaps;
}

OutboxResult<std::uint64_t> delete_filled_im_gaps(Connection& conn, std::string_view conversation_id, std::int64_t from,
                                                  std::int64_t to) {
  // Deletes only gaps that lie wholly inside [from, to]. Example: from 10 to 20 removes gap 12–15
  // but keeps 18–25. Returns the count removed.
  HS_TRY(stmt,
         conn.prepare("DELETE FROM im_inbox_gaps WHERE conversation_id = ?1 AND gap_start >= ?2 AND gap_end <= ?3"),
         from_sql_error);
  HS_CHECK(stmt->bind_text(1, conversation_id), from_sql_error);
  HS_CHECK(stmt->bind_int64(2, from), from_sql_error);
  HS_CHECK(stmt->bind_int64(3, to), from_sql_error);
  HS_CHECK(stmt->run(), from_sql_error);
  return changed_rows(conn);
}

}  // namespace heathstall::outbox
