#include "outbox/commands.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json_args.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "outbox/drain.hpp"
#include "outbox/pool.hpp"
#include "outbox/telemetry.hpp"
#include "outbox/transport.hpp"
#include "outbox/ulid.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {

OutboxResult<Channel> parse_channel(std::string_view text) {
  if (auto channel = channel_from_text(text)) return *channel;
  return std::unexpected(
      VdkOutboxError::invalid_argument(fmt::format("channel must be 'ai', 'im' or 'chat', got '{}'", text)));
}

core::Task<OutboxResult<core::Json>> vdk_set_session_context(std::shared_ptr<OutboxState> state, std::string account_id,
                                                             std::string access_token, std::string data_plane_url,
                                                             std::string supabase_url) {
  if (core::is_blank(account_id))
    co_return std::unexpected(VdkOutboxError::invalid_argument("account_id must be non-empty"));
  if (core::is_blank(access_token))
    co_return std::unexpected(VdkOutboxError::invalid_argument("access_token must be non-empty"));
  if (core::is_blank(data_plane_url))
    co_return std::unexpected(VdkOutboxError::invalid_argument("data_plane_url must be non-empty"));
  if (core::is_blank(supabase_url))
    co_return std::unexpected(VdkOutboxError::invalid_argument("supabase_url must be non-empty"));

  state->set_current_account(std::move(account_id));
  state->set_access_token(std::move(access_token));
  state->set_data_plane_url(std::move(data_plane_url));
  state->set_supabase_url(std::move(supabase_url));
  co_return core::Json(nullptr);
}

core::Task<OutboxResult<core::Json>> vdk_clear_session_context(std::shared_ptr<OutboxState> state) {
  state->clear_session();
  co_return core::Json(nullptr);
}

// ---- Queue commands ----

namespace {

OutboxResult<std::uint64_t> count_pending_for_account(Connection& conn, const std::string& channel,
                                                      const std::string& account_id) {
  auto stmt = conn.prepare_cached(
      "SELECT COUNT(*) FROM outbox WHERE channel = ?1 AND account_id = ?2 AND state IN ('pending', 'in_flight')");
  if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
  if (auto b = stmt->bind_text(1, channel); !b) return std::unexpected(from_sql_error(b.error()));
  if (auto b = stmt->bind_text(2, account_id); !b) return std::unexpected(from_sql_error(b.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(from_sql_error(has_row.error()));
  if (!*has_row) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int64(0), 0));
}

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
};

OutboxResult<void> insert_outbox_row(Connection& conn, const NewRow& row) {
  auto stmt = conn.prepare_cached(
      "INSERT INTO outbox ( id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
      "last_error, state, expires_at, idempotency_fingerprint, metadata ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, NULL, "
      "'pending', ?8, ?9, ?10)");
  if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
  auto fail = [](const SqlError& e) { return std::unexpected(from_sql_error(e)); };
  if (auto b = stmt->bind_text(1, row.id); !b) return fail(b.error());
  if (auto b = stmt->bind_text(2, row.channel); !b) return fail(b.error());
  if (auto b = stmt->bind_text(3, row.conversation_id); !b) return fail(b.error());
  if (auto b = stmt->bind_text(4, row.account_id); !b) return fail(b.error());
  if (auto b = stmt->bind_blob(5, std::string_view(row.payload)); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(6, row.now); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(7, row.now); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(8, row.expires_at); !b) return fail(b.error());
  if (auto b = stmt->bind_text(9, row.fingerprint); !b) return fail(b.error());
  if (auto b = stmt->bind_optional_text(10, row.metadata); !b) return fail(b.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  return {};
}

std::string placeholder_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += fmt::format("?{}", i);
  }
  return out;
}

OutboxResult<ListResult> list_outbox_rows(Connection& conn, const std::vector<std::string>& states,
                                          const std::optional<std::string>& channel, std::uint32_t limit) {
  const std::size_t n = states.size();
  const std::string placeholders = placeholder_list(n);
  std::string where = "WHERE state IN (" + placeholders + ")";
  if (channel) where += fmt::format(" AND channel = ?{}", n + 1);
  const std::size_t limit_index = channel ? n + 2 : n + 1;
  auto fail = [](const SqlError& e) { return std::unexpected(from_sql_error(e)); };
  auto bind_filters = [&](Statement& stmt) -> SqlResult<void> {
    for (std::size_t i = 0; i < n; ++i) {
      if (auto b = stmt.bind_text(static_cast<int>(i + 1), states[i]); !b) return b;
    }
    if (channel) return stmt.bind_text(static_cast<int>(n + 1), *channel);
    return {};
  };

  ListResult result;
  {
    auto stmt = conn.prepare(
        "SELECT id, channel, conversation_id, account_id, state, attempts, enqueued_at, not_before, expires_at, "
        "last_error FROM outbox " +
        where + fmt::format(" ORDER BY enqueued_at DESC, id LIMIT ?{}", limit_index));
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_filters(*stmt); !b) return fail(b.error());
    if (auto b = stmt->bind_int64(static_cast<int>(limit_index), limit); !b) return fail(b.error());
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return fail(has_row.error());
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
      result.rows.push_back(std::move(row));
    }
  }
  auto count = conn.prepare("SELECT COUNT(*) FROM outbox " + where);
  if (!count) return fail(count.error());
  if (auto b = bind_filters(*count); !b) return fail(b.error());
  auto has_row = count->step();
  if (!has_row) return fail(has_row.error());
  if (*has_row) result.total = static_cast<std::uint64_t>(std::max<std::int64_t>(count->column_int64(0), 0));
  return result;
}

OutboxResult<StatusCounts> count_by_state(Connection& conn, const std::optional<std::string>& channel,
                                          const std::optional<std::string>& conversation_id) {
  auto fail = [](const SqlError& e) { return std::unexpected(from_sql_error(e)); };
  auto stmt = conn.prepare(
      "SELECT state, COUNT(*) FROM outbox WHERE (?1 IS NULL OR channel = ?1) AND (?2 IS NULL OR conversation_id = ?2) "
      "GROUP BY state");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_optional_text(1, channel); !b) return fail(b.error());
  if (auto b = stmt->bind_optional_text(2, conversation_id); !b) return fail(b.error());
  StatusCounts counts;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    const std::string state = stmt->column_text(0);
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int64(1), 0));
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

// The state of the row with the id; NotFound when there is none or the lookup fails.
OutboxResult<std::string> lookup_state(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT state FROM outbox WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::unexpected(VdkOutboxError::not_found(id));
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::unexpected(VdkOutboxError::not_found(id));
  return stmt->column_text(0);
}

OutboxResult<void> cancel_row(Connection& conn, const std::string& id) {
  auto state = lookup_state(conn, id);
  if (!state) return std::unexpected(std::move(state).error());
  if (*state != kStatePending) return std::unexpected(VdkOutboxError(VdkOutboxError::NotCancellable{id, *state}));
  auto stmt = conn.prepare("DELETE FROM outbox WHERE id = ?1 AND state = 'pending'");
  if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
  if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(from_sql_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(from_sql_error(r.error()));
  return {};
}

// After the update, the row's drain key, so that its drain can be woken.
OutboxResult<std::optional<DrainKey>> retry_terminal_row(Connection& conn, const std::string& id, std::int64_t now) {
  auto state = lookup_state(conn, id);
  if (!state) return std::unexpected(std::move(state).error());
  if (*state != kStateFailedTerminal) {
    return std::unexpected(VdkOutboxError(VdkOutboxError::NotCancellable{id, *state}));
  }
  auto fail = [](const SqlError& e) { return std::unexpected(from_sql_error(e)); };
  {
    auto stmt = conn.prepare(
        "UPDATE outbox SET state = 'pending', attempts = 0, not_before = ?2, last_error = NULL WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_text(1, id); !b) return fail(b.error());
    if (auto b = stmt->bind_int64(2, now); !b) return fail(b.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
  }
  // The row is retried; not finding its key only means no drain is woken.
  auto stmt = conn.prepare("SELECT channel, conversation_id FROM outbox WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::optional<DrainKey>();
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::optional<DrainKey>();
  auto channel = channel_from_text(stmt->column_text(0));
  if (!channel) return std::optional<DrainKey>();
  return std::optional<DrainKey>(DrainKey{*channel, stmt->column_text(1)});
}

OutboxResult<std::uint64_t> purge_expired_rows(Connection& conn, std::int64_t now) {
  auto stmt = conn.prepare("DELETE FROM outbox WHERE expires_at <= ?1");
  if (!stmt) return std::unexpected(from_sql_error(stmt.error()));
  if (auto b = stmt->bind_int64(1, now); !b) return std::unexpected(from_sql_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(from_sql_error(r.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(conn.changes(), 0));
}

std::string base64url_no_pad(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = unsigned{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

OutboxResult<void> check_id(const std::string& id) {
  if (core::is_blank(id)) return std::unexpected(VdkOutboxError::invalid_argument("id must be non-empty"));
  return {};
}

}  // namespace

std::expected<EnqueueArgs, std::string> parse_enqueue_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "EnqueueArgs"));
  EnqueueArgs args;
  HS_TRY(channel, core::args::required_string(**object, "channel"));
  HS_TRY(conversation_id, core::args::required_string(**object, "conversation_id"));
  HS_TRY(account_id, core::args::required_string(**object, "account_id"));
  HS_TRY(payload, core::args::required_value(**object, "payload"));
  args.channel = std::move(*channel);
  args.conversation_id = std::move(*conversation_id);
  args.account_id = std::move(*account_id);
  args.payload = std::move(*payload);
  if (auto it = (*object)->find("metadata"); it != (*object)->end() && !it->is_null()) args.metadata = *it;
  return args;
}

std::expected<ListArgs, std::string> parse_list_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "ListArgs"));
  HS_TRY(channel, core::args::optional_string(**object, "channel"));
  HS_TRY(limit, core::args::optional_u32(**object, "limit"));
  HS_TRY(states, core::args::optional_string_list(**object, "states"));
  return ListArgs{std::move(*channel), *limit, std::move(*states)};
}

std::expected<StatusArgs, std::string> parse_status_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "StatusArgs"));
  HS_TRY(channel, core::args::optional_string(**object, "channel"));
  HS_TRY(conversation_id, core::args::optional_string(**object, "conversation_id"));
  return StatusArgs{std::move(*channel), std::move(*conversation_id)};
}

std::expected<CancelArgs, std::string> parse_cancel_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "CancelArgs"));
  HS_TRY(id, core::args::required_string(**object, "id"));
  return CancelArgs{std::move(*id)};
}

std::expected<RetryTerminalArgs, std::string> parse_retry_terminal_args(const core::Json& value) {
  HS_TRY(object, core::args::require_struct(value, "RetryTerminalArgs"));
  HS_TRY(id, core::args::required_string(**object, "id"));
  return RetryTerminalArgs{std::move(*id)};
}

core::OrderedJson EnqueueResult::to_ordered_json() const {
  return core::OrderedJson{{"id", id}, {"backpressure_warn", backpressure_warn}};
}

core::OrderedJson OutboxRow::to_ordered_json() const {
  return core::OrderedJson{{"id", id},
                           {"channel", channel},
                           {"conversation_id", conversation_id},
                           {"account_id", account_id},
                           {"state", state},
                           {"attempts", attempts},
                           {"enqueued_at", enqueued_at},
                           {"not_before", not_before},
                           {"expires_at", expires_at},
                           {"last_error", last_error ? core::OrderedJson(*last_error) : core::OrderedJson(nullptr)}};
}

core::OrderedJson ListResult::to_ordered_json() const {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& row : rows) list.push_back(row.to_ordered_json());
  return core::OrderedJson{{"rows", std::move(list)}, {"total", total}};
}

core::OrderedJson StatusCounts::to_ordered_json() const {
  return core::OrderedJson{{"pending", pending}, {"in_flight", in_flight}, {"failed_terminal", failed_terminal}};
}

core::OrderedJson PurgeResult::to_ordered_json() const { return core::OrderedJson{{"removed", removed}}; }

OutboxResult<std::string> payload_bytes(const core::Json& payload) {
  try {
    return payload.dump(-1, ' ', false, core::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(VdkOutboxError::invalid_argument(fmt::format("payload not serialisable: {}", e.what())));
  }
}

std::string payload_fingerprint(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url_no_pad(digest, length);
}

std::vector<std::string> filter_known_states(const std::vector<std::string>& states) {
  std::vector<std::string> kept;
  for (const auto& s : states) {
    if (s == kStatePending || s == kStateInFlight || s == kStateFailedTerminal) kept.push_back(s);
  }
  return kept;
}

core::Task<OutboxResult<EnqueueResult>> vdk_outbox_enqueue(std::shared_ptr<OutboxState> state,
                                                           std::shared_ptr<DrainRegistry> registry,
                                                           std::shared_ptr<TransportRegistry> transports,
                                                           EnqueueArgs args) {
  auto channel = parse_channel(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  core::log::info("outbox.enqueue", "enqueueing",
                  {{"channel", args.channel}, {"conversation_id_hash", hash_id(args.conversation_id)}});
  if (core::is_blank(args.conversation_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("conversation_id must be non-empty"));
  }
  if (core::is_blank(args.account_id)) {
    co_return std::unexpected(VdkOutboxError::invalid_argument("account_id must be non-empty"));
  }
  if (auto account = state->check_account(args.account_id); !account)
    co_return std::unexpected(std::move(account).error());
  auto bytes = payload_bytes(args.payload);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  if (bytes->size() > kMaxPayloadBytes) {
    co_return std::unexpected(VdkOutboxError(VdkOutboxError::PayloadTooLarge{bytes->size()}));
  }

  // The count and the insert are one step of the writer, in this order and in
  // one transaction: a caller waits for the writer once, not twice, and no
  // other row of the pair can come in between the count and the insert (the
  // insert is its one change and its last statement: no savepoint). The
  // count runs on the writer's connection, whose page cache holds the index
  // pages it reads (any other connection would read and decrypt them again
  // after every commit).
  struct Accepted {
    std::uint64_t n = 0;  // undelivered rows of the pair before this one
    bool warn = false;
    std::string id;
  };
  NewRow row;
  row.channel = args.channel;
  row.conversation_id = args.conversation_id;
  row.account_id = args.account_id;
  row.fingerprint = payload_fingerprint(*bytes);
  row.payload = std::move(*bytes);
  if (args.metadata) row.metadata = core::dump_compact(*args.metadata);
  const std::int64_t lifetime = *channel == Channel::Ai ? kAiExpiryMs : kDefaultExpiryMs;
  auto enqueue_step = [state, row = std::move(row), lifetime](Connection& conn) mutable -> OutboxResult<Accepted> {
    auto counted = count_pending_for_account(conn, row.channel, row.account_id);
    if (!counted) return std::unexpected(std::move(counted).error());
    const std::uint64_t n = *counted;
    if (n >= kBackpressureLimit) {
      return std::unexpected(VdkOutboxError(VdkOutboxError::Backpressure{row.channel, row.account_id, n}));
    }
    const bool warn = n >= kBackpressureWarnAt && state->should_warn_backpressure(row.channel, row.account_id);
    row.id = new_ulid();
    row.now = platform::now_ms();
    row.expires_at = row.now + lifetime;
    if (auto inserted = insert_outbox_row(conn, row); !inserted) return std::unexpected(std::move(inserted).error());
    return Accepted{n, warn, row.id};
  };
  auto accepted = co_await with_writer_connection(*state, std::move(enqueue_step), StepChanges::One);
  if (!accepted) co_return std::unexpected(std::move(accepted).error());
  const std::uint64_t n = accepted->n;
  const bool warn = accepted->warn;
  const std::string id = std::move(accepted->id);

  state->emit("outbox://enqueued", core::Json{{"id", id}, {"channel", args.channel}});
  if (warn) {
    const std::uint64_t pending = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
    state->emit("outbox://backpressure_warn",
                core::Json{{"channel", args.channel}, {"account_id", args.account_id}, {"pending", pending}});
  }
  if (registry && transports) wake_drain(registry, state, *transports, *channel, args.conversation_id);
  co_return EnqueueResult{id, warn};
}

core::Task<OutboxResult<ListResult>> vdk_outbox_list(std::shared_ptr<OutboxState> state, ListArgs args) {
  if (args.channel) {
    if (auto channel = parse_channel(*args.channel); !channel) co_return std::unexpected(std::move(channel).error());
  }
  std::vector<std::string> states = filter_known_states(args.states ? *args.states : LIST_DEFAULT_STATES);
  if (states.empty()) co_return ListResult{};
  std::uint32_t limit = args.limit.value_or(LIST_DEFAULT_LIMIT);
  limit = std::clamp<std::uint32_t>(limit, 1, LIST_MAX_LIMIT);
  auto step = [states = std::move(states), channel = std::move(args.channel), limit](Connection& conn) {
    return list_outbox_rows(conn, states, channel, limit);
  };
  co_return co_await with_pooled_connection(*state, std::move(step));
}

core::Task<OutboxResult<StatusCounts>> vdk_outbox_status(std::shared_ptr<OutboxState> state, StatusArgs args) {
  if (args.channel) {
    if (auto channel = parse_channel(*args.channel); !channel) co_return std::unexpected(std::move(channel).error());
  }
  auto step = [channel = std::move(args.channel), conversation = std::move(args.conversation_id)](Connection& conn) {
    return count_by_state(conn, channel, conversation);
  };
  co_return co_await with_pooled_connection(*state, std::move(step));
}

core::Task<OutboxResult<void>> vdk_outbox_cancel(std::shared_ptr<OutboxState> state, CancelArgs args) {
  if (auto checked = check_id(args.id); !checked) co_return checked;
  auto step = [id = std::move(args.id)](Connection& conn) { return cancel_row(conn, id); };
  co_return co_await with_writer_connection(*state, std::move(step));
}

core::Task<OutboxResult<void>> vdk_outbox_retry_terminal(std::shared_ptr<OutboxState> state,
                                                         std::shared_ptr<DrainRegistry> registry,
                                                         std::shared_ptr<TransportRegistry> transports,
                                                         RetryTerminalArgs args) {
  if (auto checked = check_id(args.id); !checked) co_return checked;
  const std::int64_t now = platform::now_ms();
  auto step = [id = std::move(args.id), now](Connection& conn) { return retry_terminal_row(conn, id, now); };
  auto retried = co_await with_writer_connection(*state, std::move(step));
  if (!retried) co_return std::unexpected(std::move(retried).error());
  // The row is due now: start or wake its conversation's drain, as an enqueue does.
  if (*retried && registry && transports) {
    wake_drain(registry, state, *transports, (*retried)->channel, (*retried)->conversation_id);
  }
  co_return OutboxResult<void>();
}

core::Task<OutboxResult<PurgeResult>> vdk_outbox_purge_expired(std::shared_ptr<OutboxState> state) {
  const std::int64_t now = platform::now_ms();
  auto step = [now](Connection& conn) { return purge_expired_rows(conn, now); };
  auto removed = co_await with_writer_connection(*state, std::move(step));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return PurgeResult{*removed};
}

}  // namespace heathstall::outbox
