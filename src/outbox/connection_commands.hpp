// The connection and instant-message commands as the router calls them:
// plain values in, a value or a VdkOutboxError out. Each is one task on the
// runtime; database work runs on the blocking pool.
//
// Threading: each command is a task of the runtime; `read_im_cursor` blocks
// on the database (call it on the blocking pool); the parsers and URL helpers
// are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/connection.hpp"
#include "outbox/error.hpp"
#include "outbox/pool.hpp"
#include "outbox/reconcile.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

// ---- Connection state ----

struct ConnectionSnapshot {
  ConnectionState ai = ConnectionState::Offline;
  ConnectionState im = ConnectionState::Offline;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// Both channels' states, read one after the other. Never fails.
core::Task<ConnectionSnapshot> vdk_connection_state(std::shared_ptr<ConnectionTracker> tracker);

// Applies the front end's report ("online", "offline", "connecting",
// "degraded", "reconnecting"; exact match) to the "im" channel and emits a
// change. Answers null. Errors: InvalidArgument "unknown im connection status '{}'".
core::Task<OutboxResult<void>> vdk_set_im_connection(std::shared_ptr<OutboxState> state,
                                                     std::shared_ptr<ConnectionTracker> tracker, std::string status);

// ---- IM cursor ----

struct ImCursorArgs {
  std::string conversation_id;
};

struct ImCursor {
  std::int64_t last_seq = 0;
  std::vector<Gap> gaps;                      // by gap_start ascending
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// Conversion of the "args" value; the reasons name "struct ImCursorArgs".
std::expected<ImCursorArgs, std::string> parse_im_cursor_args(const core::Json& value);

// Blocking: the cursor (0 without a row) and the gaps. Errors: Pool, Sql.
OutboxResult<ImCursor> read_im_cursor(OutboxPool& pool, std::string_view conversation_id);

// Checks the id, then reads the cursor on the blocking pool.
// Errors: InvalidArgument, Disabled, Pool, Sql, Join.
core::Task<OutboxResult<ImCursor>> im_cursor_snapshot(std::shared_ptr<OutboxState> state, std::string conversation_id);

core::Task<OutboxResult<ImCursor>> vdk_im_cursor(std::shared_ptr<OutboxState> state, ImCursorArgs args);

// ---- IM range fetch ----

inline constexpr std::uint32_t kImRangeLimit = 500;
inline constexpr std::chrono::milliseconds kImRangeTimeout{10'000};

struct ImFetchRangeArgs {
  std::string conversation_id;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

struct FetchRangeResult {
  std::uint64_t applied = 0;
  std::vector<Gap> remaining_gaps;
  core::OrderedJson to_ordered_json() const;  // fields in declaration order
};

// Conversion of the "args" value; the reasons name "struct ImFetchRangeArgs".
std::expected<ImFetchRangeArgs, std::string> parse_im_fetch_range_args(const core::Json& value);

// Two parts split at ":", each 36 bytes of 0-9, a-f, A-F and "-".
bool check_dm_conversation_id(std::string_view id);

// "{base}/rest/v1/desktop_im_range?conversation_id=eq.{id}&seq=gte.{from}&seq=lte.{to}&order=seq&limit=500",
// the base without trailing slashes and the id percent-encoded (a checked id
// holds nothing that needs it, but no id can ever add to the query).
std::string im_range_url(std::string_view base, std::string_view conversation_id, std::int64_t from, std::int64_t to);

// Fetches the conversation's sequence numbers from..to (at most 500, lowest
// first), observes each, clears the gaps the fetched span covers and emits
// "im://gap_detected" / "im://gap_filled", asking through `client` (made
// with im_range_client_options(); it must outlive the task). Errors:
// InvalidArgument, NoSessionContext, Io, Disabled, Pool, Sql, Join.
core::Task<OutboxResult<FetchRangeResult>> vdk_im_fetch_range(core::HttpClient& client,
                                                              std::shared_ptr<OutboxState> state,
                                                              ImFetchRangeArgs args);

// The range fetch's client options: its time limit, kImRangeTimeout.
core::HttpClientOptions im_range_client_options();

}  // namespace heathstall::outbox
