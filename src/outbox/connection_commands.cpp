/*
 * Implements the connection and instant-message commands on top of the shared ConnectionTracker
 * and OutboxState, which supply the session URLs, the access token, the database pool and the
 * event emitter. vdk_set_im_connection maps a status word to one ChannelHealth operation, emits
 * any change and wakes waiting rows when the channel turns online. The cursor read and the range
 * fetch's database work run as jobs on the blocking pool. A range fetch checks its arguments, asks
 * the server for the sequence numbers, applies them in one job, emits gap events from the outcomes
 * and ends with a fresh cursor read for the gaps that remain.
 */
#include "outbox/connection_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/http_client.hpp"
#include "core/json_args.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/store.hpp"
#include "outbox/writeback.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {

// ---- Connection state ----

core::OrderedJson ConnectionSnapshot::to_ordered_json() const {
  // Keys come out as "ai" then "im", each the lowercase text of its state.
  return core::OrderedJson{{"ai", std::string(connection_state_text(ai))},
                           {"im", std::string(connection_state_text(im))}};
}

// No lock spans both reads, so a change landing between them can yield a pair the tracker never
// held at one moment.
core::Task<ConnectionSnapshot> vdk_connection_state(std::shared_ptr<ConnectionTracker> tracker) {
  ConnectionSnapshot snapshot;
  snapshot.ai = tracker->ai.current_state();
  snapshot.im = tracker->im.current_state();
  co_return snapshot;
}

core::Task<OutboxResult<void>> vdk_set_im_connection(std::shared_ptr<OutboxState> state,
                                                     std::shared_ptr<ConnectionTracker> tracker, std::string status) {
  ChannelHealth& im = tracker->im;
  std::optional<ConnectionState> change;
  // "degraded" and "reconnecting" both count as a failure: from online, ten such reports in a row
  // move the channel to offline on the tenth. "connecting" changes only an offline channel.
  if (status == "online") {
    change = im.record_success();
  } else if (status == "offline") {
    change = im.mark_offline();
  } else if (status == "connecting") {
    change = im.mark_connecting();
  } else if (status == "degraded" || status == "reconnecting") {
    change = im.record_failure();
  } else {
    co_return std::unexpected(
        VdkOutboxError::invalid_argument(fmt::format("unknown im connection status '{}'", status)));
  }
  // An empty change means the report repeated the current state, so nothing is emitted and nothing
  // is woken.
  if (change) emit_connection(*state, "im", *change);
  // The page's socket is back: rows that wait for the service try again now.
  if (change == ConnectionState::Online) state->wake(OutboxWake::ConnectionBack);
  co_return OutboxResult<void>();
}

// ---- IM cursor ----

namespace {

core::OrderedJson gaps_json(const std::vector<Gap>& gaps) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& gap : gaps) list.push_back(gap.to_ordered_json());
  return list;
}

// Runs before the pool is touched, so a blank id fails without any database work.
OutboxResult<void> check_conversation_id(std::string_view id) {
  if (core::is_blank(id)) return std::unexpected(VdkOutboxError::invalid_argument("conversation_id must be non-empty"));
  return {};
}

}  // namespace

core::OrderedJson ImCursor::to_ordered_json() const {
  return core::OrderedJson{{"last_seq", last_seq}, {"gaps", gaps_json(gaps)}};
}

std::expected<ImCursorArgs, std::string> parse_im_cursor_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "ImCursorArgs"));
  HS_TRY(conversation_id, core::args::required_string(**object, "conversation_id"));
  return ImCursorArgs{std::move(*conversation_id)};
}

OutboxResult<ImCursor> read_im_cursor(OutboxPool& pool, std::string_view conversation_id) {
  HS_TRY(lease, pool.acquire(), from_pool_error);
  Connection& conn = lease->connection();
  ImCursor cursor;
  // A cursor that cannot be read answers 0.
  if (auto seq = read_im_cursor_seq(conn, conversation_id); seq && *seq) cursor.last_seq = **seq;
  HS_TRY(gaps, read_im_gaps(conn, conversation_id));
  cursor.gaps = std::move(*gaps);
  return cursor;
}

core::Task<OutboxResult<ImCursor>> im_cursor_snapshot(std::shared_ptr<OutboxState> state, std::string conversation_id) {
  HS_CO_CHECK(check_conversation_id(conversation_id));
  HS_CO_TRY(pool, state->ready_pool());
  // The job owns the pool handle and its own copy of the id, so it does not depend on this
  // coroutine's frame while it runs on the blocking pool.
  auto job = [pool = std::move(*pool), id = std::move(conversation_id)]() { return read_im_cursor(*pool, id); };
  HS_CO_TRY(joined, co_await core::run_blocking(std::move(job)), from_join_error);
  // The job's own result, errors included, is passed through unchanged; only a failed join is
  // mapped by from_join_error.
  co_return std::move(*joined);
}

core::Task<OutboxResult<ImCursor>> vdk_im_cursor(std::shared_ptr<OutboxState> state, ImCursorArgs args) {
  co_return co_await im_cursor_snapshot(std::move(state), std::move(args.conversation_id));
}

// ---- IM range fetch ----

namespace {

// Hex digits in either case plus "-", the characters of a hyphenated UUID.
bool is_dm_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Everything but the unreserved characters and ":" is percent-encoded.
std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Iterating as unsigned char keeps c >> 4 in 0..15 for bytes above 127; a space (0x20) becomes
  // "%20" and "/" becomes "%2F".
  for (unsigned char c : value) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == ':';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "401 Unauthorized"; the code alone when it has no standard phrase.
std::string status_text(int status) {
  // A code without a standard phrase, such as 599, comes out as "599".
  auto phrase = http_reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

// The fetched sequence numbers in answer order.
std::expected<std::vector<std::int64_t>, std::string> parse_range_rows(std::string_view body) {
  HS_TRY(doc, core::parse(body));
  // The body must be a JSON array of objects, each with an integer "seq"; the first bad element
  // fails the whole parse.
  if (!doc->is_array()) return std::unexpected(core::args::invalid_type(*doc, "a sequence"));
  std::vector<std::int64_t> seqs;
  seqs.reserve(doc->size());
  for (const auto& element : *doc) {
    HS_TRY(object, core::args::require_struct(element, "RangeRow"));
    HS_TRY(seq, core::args::required_i64(**object, "seq"));
    seqs.push_back(*seq);
  }
  return seqs;
}

struct AppliedRange {
  std::vector<SeqOutcome> outcomes;
  std::optional<std::uint64_t> cleared;  // set when the clearing ran
  std::int64_t low = 0;
  std::int64_t high = 0;
};

// Blocking: one observation per number, in answer order, then the clearing
// over the lowest..highest fetched number.
OutboxResult<AppliedRange> apply_im_range(OutboxPool& pool, const std::string& conversation_id,
                                          const std::vector<std::int64_t>& seqs) {
  // One timestamp serves every observation in the batch.
  const std::int64_t now = platform::now_ms();
  AppliedRange applied;
  applied.outcomes.reserve(seqs.size());
  for (std::int64_t seq : seqs) {
    // The first failing observation ends the batch, so the clearing never runs after an error.
    HS_TRY(outcome, observe_im_seq(pool, conversation_id, seq, now));
    applied.outcomes.push_back(*outcome);
  }
  if (seqs.empty()) return applied;
  // The span comes from the returned numbers, not the requested bounds: asking for 1..100 and
  // receiving 5, 9, 7 clears gaps only within 5..9.
  auto [low, high] = std::minmax_element(seqs.begin(), seqs.end());
  applied.low = *low;
  applied.high = *high;
  HS_TRY(cleared, clear_filled_gaps(pool, conversation_id, applied.low, applied.high));
  applied.cleared = *cleared;
  return applied;
}

}  // namespace

// Only the total time limit is set; every other option keeps its default.
core::HttpClientOptions im_range_client_options() {
  core::HttpClientOptions options;
  options.total_timeout = kImRangeTimeout;
  return options;
}

core::OrderedJson FetchRangeResult::to_ordered_json() const {
  return core::OrderedJson{{"applied", applied}, {"remaining_gaps", gaps_json(remaining_gaps)}};
}

std::expected<ImFetchRangeArgs, std::string> parse_im_fetch_range_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "ImFetchRangeArgs"));
  HS_TRY(conversation_id, core::args::required_string(**object, "conversation_id"));
  HS_TRY(from, core::args::required_i64(**object, "from"));
  HS_TRY(to, core::args::required_i64(**object, "to"));
  return ImFetchRangeArgs{std::move(*conversation_id), *from, *to};
}

// A valid id is 73 bytes: two 36-byte parts joined by the first ":".
bool check_dm_conversation_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view first = id.substr(0, colon);
  const std::string_view second = id.substr(colon + 1);
  auto part_ok = [](std::string_view part) {
    return part.size() == 36 && std::all_of(part.begin(), part.end(), is_dm_id_char);
  };
  // A second ":" makes a third part, which the character check refuses.
  return part_ok(first) && part_ok(second);
}

std::string im_range_url(std::string_view base, std::string_view conversation_id, std::int64_t from, std::int64_t to) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The limit caps the answer at 500 rows, so with order=seq a wider span returns only its lowest
  // 500 numbers.
  return fmt::format("{}/rest/v1/desktop_im_range?conversation_id=eq.{}&seq=gte.{}&seq=lte.{}&order=seq&limit={}", base,
                     encode_query_value(conversation_id), from, to, kImRangeLimit);
}

core::Task<OutboxResult<FetchRangeResult>> vdk_im_fetch_range(core::HttpClient& client,
                                                              std::shared_ptr<OutboxState> state,
                                                              ImFetchRangeArgs args) {
  const std::string& id = args.conversation_id;
  HS_CO_CHECK(check_conversation_id(id));
  // The blank check runs first so an empty id gets its own message rather than the format one.
  if (!check_dm_conversation_id(id)) {
    co_return std::unexpected(
        VdkOutboxError::invalid_argument(fmt::format("DM conversation_id must be uuid1:uuid2 format, got '{}'", id)));
  }
  // from == to is allowed and fetches a single number.
  if (args.to < args.from) {
    co_return std::unexpected(
        VdkOutboxError::invalid_argument(fmt::format("fetch range invalid: to ({}) < from ({})", args.to, args.from)));
  }
  auto base = state->supabase_url();
  auto token = state->access_token();
  // Both the server URL and the token are required; the token is then sent as the Bearer
  // credential and as the apikey header.
  if (!base || !token) co_return std::unexpected(VdkOutboxError::no_session_context());

  core::HttpRequest request;
  request.method = "GET";
  request.url = im_range_url(*base, id, args.from, args.to);
  request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"apikey", *token}};
  auto answer = co_await client.send(std::move(request));
  // A transport failure, including the client's time limit, and a non-2xx status both become Io
  // errors; in either case the body is never parsed.
  if (!answer) co_return std::unexpected(VdkOutboxError::io(fmt::format("im range fetch: {}", answer.error().message)));
  if (answer->status() < 200 || answer->status() > 299) {
    co_return std::unexpected(
        VdkOutboxError::io(fmt::format("im range fetch returned {}", status_text(answer->status()))));
  }
  auto seqs = parse_range_rows(answer->body);
  if (!seqs) co_return std::unexpected(VdkOutboxError::io(fmt::format("im range parse: {}", seqs.error())));

  HS_CO_TRY(pool, state->ready_pool());
  // The id is captured by value (a copy of the referenced string) and the numbers are moved into
  // the job.
  auto job = [pool = std::move(*pool), id, seqs = std::move(*seqs)]() { return apply_im_range(*pool, id, seqs); };
  HS_CO_TRY(joined, co_await core::run_blocking(std::move(job)), from_join_error);
  // There are two layers here: HS_CO_TRY handles a failed join, and this line handles an error
  // returned by apply_im_range itself.
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  const AppliedRange& applied = **joined;

  FetchRangeResult result;
  for (const auto& outcome : applied.outcomes) {
    // Only outcomes that moved the cursor count toward "applied"; a recorded gap also counts, and
    // it additionally emits its start and end.
    if (!outcome.moved_cursor()) continue;
    ++result.applied;
    if (outcome.kind == SeqOutcome::Kind::GapRecorded) {
      state->emit("im://gap_detected",
                  core::Json{{"conversation_id", id}, {"gap_start", outcome.gap_start}, {"gap_end", outcome.gap_end}});
    }
  }
  // Reports the fetched span low..high and fires only when at least one gap was actually cleared.
  if (applied.cleared && *applied.cleared > 0) {
    state->emit("im://gap_filled", core::Json{{"conversation_id", id},
                                              {"from_seq", applied.low},
                                              {"to_seq", applied.high},
                                              {"gaps_cleared", *applied.cleared}});
  }
  // Re-reads the store after the clearing; if this read fails, the command fails even though the
  // range was already applied.
  HS_CO_TRY(snapshot, co_await im_cursor_snapshot(state, id));
  result.remaining_gaps = std::move(snapshot->gaps);
  co_return result;
}

}  // namespace heathstall::outbox
