/*
 * Wraps the SQLite C API for the outbox. A Connection owns a sqlite3 handle and a StatementCache
 * shared with the statements it lends. A Statement either owns its prepared statement or borrows
 * one from that cache, and Transaction brackets work in BEGIN/COMMIT or in a savepoint. When a
 * borrowed Statement ends, it clears its entry's lent mark and resets itself. If the connection
 * has closed meanwhile, it finalizes itself instead. Errors are returned as SqlError values
 * carrying the extended result code when a connection is at hand. The connection can also install
 * a busy handler that follows the engine's default delays, and it can hand WAL checkpoints to a
 * listener.
 */
#include "outbox/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <climits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/try.hpp"

namespace heathstall::outbox {

namespace {

// SQLite takes lengths as int, so any size above INT_MAX is passed as INT_MAX.
int clamp_length(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

std::string SqlError::display() const { return fmt::format("{} (code {})", message, code); }

// Extended codes are switched on at open, so the low byte is masked to map, for example,
// SQLITE_CONSTRAINT_UNIQUE onto the primary SQLITE_CONSTRAINT.
bool SqlError::is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

std::string sql_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // Example: O'Brien becomes 'O''Brien'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// ---- The statement cache of a connection

// The kept statements of one connection, by SQL text. Lives as long as the
// connection or any statement it lent, whichever is longer; once the
// connection has closed (`db` null) a returning statement is finalized.
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // Once 64 texts are kept, every further text gets a private statement that is finalized when it
  // ends.
  static constexpr std::size_t kMaxKept = 64;

  sqlite3* db = nullptr;
  // Entries are never erased, and unordered_map nodes keep their address across rehashing, so the
  // `lent` pointers held by statements stay valid.
  std::unordered_map<std::string, Entry> entries;  // elements stay put: statements point at `lent`
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  // Finalizes every kept statement that is not lent; lent ones finalize
  // themselves when they end.
  void close() {
    for (auto& [text, entry] : entries) {
      // The pointer is nulled even for a lent entry: that Statement still holds the handle and
      // finalizes it itself, because `db` is null by then.
      if (!entry.lent && entry.stmt != nullptr) sqlite3_finalize(entry.stmt);
      entry.stmt = nullptr;
    }
    db = nullptr;
  }
};

// ---- Statement

void Statement::release() {
  if (stmt_ == nullptr) return;
  // The statement goes back to a live cache: it is reset and unbound so the next lender starts
  // clean, and its entry becomes available to prepare_cached again.
  if (cache_ && cache_->db != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    // Reached for uncached statements and for statements whose connection closed while they were
    // lent.
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_.reset();
  lent_ = nullptr;
}

Statement::~Statement() { release(); }

// The moved-from object ends with a null handle, so its destructor does nothing.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement currently held is returned or finalized first, so it is neither leaked nor
    // left marked as lent.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

SqlError Statement::last_error(int code) const {
  // The connection's message and extended code are preferred; without a connection, the text for
  // `code` is used.
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : code;
  // When the connection reports no extended code (0), the step's own `code` is kept.
  return SqlError{extended != 0 ? extended : code, msg != nullptr ? msg : sqlite3_errstr(code)};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the engine copy the bytes, so `value` need not outlive the binding.
  int rc = sqlite3_bind_text(stmt_, index, value.data(), clamp_length(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const char kEmpty = 0;
  // An empty span may have a null data(), and binding a null pointer would store NULL, so the
  // address of a static byte is passed with length 0 instead.
  const void* data = value.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(value.data());
  int rc = sqlite3_bind_blob(stmt_, index, data, clamp_length(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  // The characters are reinterpreted as raw bytes, with no conversion.
  return bind_blob(index, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    HS_TRY(more, step());
    // Rows are stepped through and discarded; the first error stops the loop and is returned.
    if (!*more) return {};
  }
}

SqlResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    // The default case covers SQLITE_NULL.
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  // A NULL value and empty text both give ""; column_optional_text is the way to tell them apart.
  if (text == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is checked before reading, because column_text cannot distinguish NULL from empty
  // text.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return column_text(column);
}

std::string Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  // An empty blob and NULL both read as "".
  if (data == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(n));
}

// ---- Connection

SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // With SQLITE_OPEN_NOMUTEX, the engine does no locking of its own, so each connection must stay
  // on one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The engine can return a handle even when opening fails, so its message is copied before the
    // handle is closed.
    SqlError err{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  // Turned on so that every error carries its extended code; is_constraint masks it back down.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) { cache_->db = db; }

void Connection::close() {
  // The cache closes first, so statements returned afterwards see a null `db` and finalize instead
  // of resetting against a closed handle.
  if (cache_) cache_->close();
  cache_.reset();
  // A statement still lent by the cache keeps the engine's connection open
  // until it ends (close_v2 defers the close).
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection::~Connection() { close(); }

// busy_ moves as a pointer, so the BusyWait address registered with the engine stays valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), busy_(std::move(other.busy_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current handle and cache are released before they are replaced.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

SqlError Connection::last_error(int code) const {
  if (db_ == nullptr) return SqlError{code, sqlite3_errstr(code)};
  int extended = sqlite3_extended_errcode(db_);
  return SqlError{extended != 0 ? extended : code, sqlite3_errmsg(db_)};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of `sql` is compiled, and any remaining text is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), clamp_length(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // Text made only of whitespace or comments compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, db_);
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) return prepare(sql);
  StatementCache& cache = *cache_;
  // The key is the exact text, so the same statement with different spacing gets a separate entry.
  auto it = cache.entries.find(std::string(sql));
  if (it != cache.entries.end() && !it->second.lent && it->second.stmt != nullptr) {
    ++cache.hits;
    it->second.lent = true;
    // The same handle is lent again; release() reset it and cleared its bindings when it came
    // back.
    return Statement(it->second.stmt, db_, cache_, &it->second.lent);
  }
  ++cache.misses;
  auto fresh = prepare(sql);
  // An uncached statement is returned when preparation failed, when this text's kept statement is
  // lent right now, or when the cache is full.
  if (!fresh || it != cache.entries.end() || cache.entries.size() >= StatementCache::kMaxKept) return fresh;
  // A new entry starts out lent, because the statement is handed out immediately.
  auto [kept, inserted] = cache.entries.emplace(std::string(sql), StatementCache::Entry{fresh->stmt_, true});
  (void)inserted;
  // The handle is taken out of `fresh` so that fresh's destructor, which has no cache, does not
  // finalize the statement now kept.
  sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
  return Statement(stmt, db_, cache_, &kept->second.lent);
}

SqlResult<void> Connection::execute_cached(std::string_view sql) {
  HS_TRY(stmt, prepare_cached(sql));
  return stmt->run();
}

Connection::CacheCounts Connection::cache_counts() const {
  if (!cache_) return {};
  return CacheCounts{cache_->hits, cache_->misses, cache_->entries.size()};
}

SqlResult<void> Connection::execute_batch(std::string_view sql) {
  // Step through every statement of the batch in turn.
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) {
      if (stmt != nullptr) sqlite3_finalize(stmt);
      return std::unexpected(last_error(rc));
    }
    // tail marks the start of the next statement; a null tail ends the walk.
    cursor = tail != nullptr ? tail : end;
    if (stmt == nullptr) continue;  // white space or a comment
    // Each statement is owned without the cache and is finalized at the end of its iteration.
    Statement owned(stmt, db_);
    // The first failure returns at once; statements earlier in the batch have already taken
    // effect.
    HS_CHECK(owned.run());
  }
  return {};
}

SqlResult<void> Connection::set_pragma(std::string_view name, std::string_view value) {
  std::string sql = "PRAGMA ";
  sql.append(name);
  sql.push_back('=');
  sql.append(sql_quote(value));
  HS_TRY(stmt, prepare(sql));
  return stmt->run();
}

SqlResult<std::int64_t> Connection::query_int64(std::string_view sql) {
  HS_TRY(stmt, prepare(sql));
  HS_TRY(row, stmt->step());
  // A query with no rows is reported under the code SQLITE_DONE.
  if (!*row) return std::unexpected(SqlError{SQLITE_DONE, "query returned no rows"});
  return stmt->column_int64(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

namespace {

// The engine's own busy-time-out schedule (sqliteDefaultBusyCallback): the
// n-th call sleeps kBusyDelaysMs[n] after kBusyTotalsMs[n] already slept,
// then 100 ms per call; the last sleep is cut to the time-out.
constexpr std::array<int, 12> kBusyDelaysMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Each total is the sum of the delays before it, for example 18 = 1 + 2 + 5 + 10.
constexpr std::array<int, 12> kBusyTotalsMs = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};

}  // namespace

// count is the number of earlier calls for the current wait. Example with a 30 ms timeout: at
// count 4, the delay is 15 and prior is 18, and 33 > 30, so it sleeps 12 ms; at count 5, prior is
// 33, the delay becomes -3, and it gives up. Past the table, count 12 gives prior 328 and a 100 ms
// delay.
int Connection::on_busy(void* arg, int count) {
  auto* wait = static_cast<const BusyWait*>(arg);
  const auto n = static_cast<std::size_t>(count);
  int delay = 0;
  long long prior = 0;
  if (n < kBusyDelaysMs.size()) {
    delay = kBusyDelaysMs[n];
    prior = kBusyTotalsMs[n];
  } else {
    delay = kBusyDelaysMs.back();
    prior =
        kBusyTotalsMs.back() + static_cast<long long>(delay) * static_cast<long long>(n - (kBusyDelaysMs.size() - 1));
  }
  // A call is counted even when it gives up without sleeping.
  wait->stats->calls.fetch_add(1, std::memory_order_relaxed);
  if (prior + delay > wait->timeout_ms) {
    delay = static_cast<int>(wait->timeout_ms - prior);
    // Returning 0 makes the engine report SQLITE_BUSY to the caller.
    if (delay <= 0) return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // The time actually slept is measured, because sleep_for may overshoot the requested delay.
  const auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  wait->stats->slept_us.fetch_add(static_cast<std::uint64_t>(slept.count()), std::memory_order_relaxed);
  return 1;
}

SqlResult<void> Connection::set_busy_handler(int timeout_ms, BusyStats& stats) {
  // The settings live on the heap so their address survives moves of the Connection. busy_ is
  // replaced only after the engine has accepted the new pointer.
  auto wait = std::make_unique<BusyWait>(BusyWait{timeout_ms, &stats});
  int rc = sqlite3_busy_handler(db_, &Connection::on_busy, wait.get());
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  busy_ = std::move(wait);
  return {};
}

namespace {

// The hook must return SQLITE_OK; the frame count is passed straight on to the listener.
int on_wal_commit(void* listener, sqlite3* /*db*/, const char* /*schema*/, int frames) {
  static_cast<WalListener*>(listener)->committed(frames);
  return SQLITE_OK;
}

}  // namespace

void Connection::take_over_checkpoints(WalListener& listener) {
  // Replaces the engine's own hook, which checkpoints once the log has 1,000
  // pages (wal_autocheckpoint).
  sqlite3_wal_hook(db_, &on_wal_commit, &listener);
}

SqlResult<Connection::CheckpointCounts> Connection::checkpoint_passive() {
  CheckpointCounts counts;
  // A null schema name checkpoints every attached database.
  int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &counts.log_frames, &counts.copied_frames);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return counts;
}

// ---- Transaction

SqlResult<Transaction> Transaction::begin(Connection& conn) {
  // autocommit is false inside an open transaction, for example the writer's shared one, so a
  // savepoint is nested in it instead of a new BEGIN.
  const bool savepoint = !conn.autocommit();
  HS_CHECK(conn.execute_cached(savepoint ? "SAVEPOINT step" : "BEGIN DEFERRED"));
  return Transaction(&conn, savepoint);
}

Transaction::~Transaction() {
  // Nothing is done after a commit (conn_ null), on a closed connection, or when no transaction is
  // open anymore.
  if (conn_ == nullptr || !conn_->is_open() || conn_->autocommit()) return;
  if (savepoint_) {
    (void)conn_->execute_cached("ROLLBACK TO step");
    (void)conn_->execute_cached("RELEASE step");
  } else {
    (void)conn_->execute_cached("ROLLBACK");
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), savepoint_(other.savepoint_) {}

SqlResult<void> Transaction::commit() {
  Connection* conn = conn_;
  if (conn == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "transaction already finished"});
  auto done = conn->execute_cached(savepoint_ ? "RELEASE step" : "COMMIT");
  if (!done) return done;  // still open: the destructor rolls back
  // Nulling conn_ turns the destructor into a no-op and makes a second commit fail with
  // SQLITE_MISUSE.
  conn_ = nullptr;
  return {};
}

}  // namespace heathstall::outbox
