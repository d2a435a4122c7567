// A thin RAII layer over the SQLCipher engine for the outbox.
//
// Every call into the engine lives in src/outbox; nothing else includes
// <sqlite3.h>. Values always travel as bound parameters: SQL text is fixed at
// the call site and never assembled from values (the one exception, the
// pragma statements, quotes its value with `sql_quote`).
//
// Threading: a Connection (and its Statements) is used by one thread at a time;
// the engine is opened without its internal mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace heathstall::outbox {

// An error reported by the database engine: its result code and its message.
struct SqlError {
  int code = 0;
  std::string message;

  // The engine's message with its code name, e.g. "file is not a database (code 26)".
  std::string display() const;
  // True for a constraint failure (CHECK, NOT NULL, PRIMARY KEY ...).
  bool is_constraint() const;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// What a connection's busy handler has done: how often the engine called it
// (each call is one wait on a database another connection had locked) and how
// long it slept in all. Shared by the connections of one pool; read by
// diagnostics, benchmarks and tests.
struct BusyStats {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> slept_us{0};
};

// Learns the size of the write-ahead log after each commit of a connection
// whose checkpoints it has taken over (Connection::take_over_checkpoints).
// Called on the committing thread, inside the commit.
class WalListener {
 public:
  virtual void committed(int log_frames) = 0;

 protected:
  ~WalListener() = default;
};

// Column type of a result value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

// A single-quoted SQL string literal of `value`, single quotes doubled.
std::string sql_quote(std::string_view value);

class Connection;
struct StatementCache;

// One prepared statement. Parameter indexes start at 1 (?1, ?2 ...), column
// indexes at 0. Move-only. One lent by its connection's statement cache
// (Connection::prepare_cached) goes back there, reset and with its bindings
// cleared, when it ends.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const std::byte> value);
  SqlResult<void> bind_blob(int index, std::string_view bytes);
  SqlResult<void> bind_null(int index);
  // Binds the text, or NULL when absent.
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);

  // Runs one step: true when a row is available, false when done.
  SqlResult<bool> step();
  // Steps until done, ignoring rows.
  SqlResult<void> run();
  // Back to the start, bindings kept.
  SqlResult<void> reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  // NULL reads as absent.
  std::optional<std::string> column_optional_text(int column) const;
  std::string column_blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> cache, bool* lent)
      : stmt_(stmt), db_(db), cache_(std::move(cache)), lent_(lent) {}
  SqlError last_error(int code) const;
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set when lent by the cache
  bool* lent_ = nullptr;                   // the cache entry's mark, cleared on return
};

// One open database connection. Move-only; closes on destruction.
class Connection {
 public:
  // Opens `path` for reading and writing, created when missing, URI names
  // allowed, without the engine's internal mutex. No key is set yet.
  static SqlResult<Connection> open(const std::filesystem::path& path);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Prepares one statement (the first of `sql`).
  SqlResult<Statement> prepare(std::string_view sql);
  // As prepare, but the statement is prepared once per connection and kept:
  // the next call with the same text lends the kept one again (reset, its
  // bindings cleared). For the fixed texts of the hot paths. A text whose
  // statement is lent right now, or one beyond the cache's size, gets a
  // statement of its own. The cache ends with the connection, so a replaced
  // connection starts with an empty one.
  SqlResult<Statement> prepare_cached(std::string_view sql);
  // Runs one statement without parameters through the cache, ignoring rows.
  SqlResult<void> execute_cached(std::string_view sql);
  // Diagnostics and tests: the cache's lends of a kept statement (hits), its
  // preparations (misses), and the texts it keeps.
  struct CacheCounts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t kept = 0;
  };
  CacheCounts cache_counts() const;
  // Runs a batch of statements without parameters, ignoring their rows.
  SqlResult<void> execute_batch(std::string_view sql);
  // Sets a pragma: "PRAGMA {name}='{value}'" (value quoted), rows ignored.
  SqlResult<void> set_pragma(std::string_view name, std::string_view value);
  // Runs a single-row query and reads column 0 of its first row as an
  // integer; a query without rows is an error.
  SqlResult<std::int64_t> query_int64(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every completed INSERT, UPDATE or DELETE since the
  // connection opened (a statement that failed and was undone counts none).
  std::int64_t total_changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  // Waits on a locked database before reporting it busy: sleeps in the
  // engine's own growing steps (1, 2, 5, 10 ... 100 ms) for at most
  // `timeout_ms` in all, and counts every call and its sleep in `stats`, which
  // must outlive the connection.
  SqlResult<void> set_busy_handler(int timeout_ms, BusyStats& stats);

  // The engine no longer checkpoints the write-ahead log at the end of this
  // connection's commits; `listener`, which must outlive the connection,
  // learns the log's size after each commit instead and has the log
  // checkpointed elsewhere.
  void take_over_checkpoints(WalListener& listener);
  // A passive checkpoint: copies into the database file as much of the log as
  // no reader still needs, and syncs, without waiting for or blocking readers
  // and the writer.
  struct CheckpointCounts {
    int log_frames = 0;     // frames in the log
    int copied_frames = 0;  // of these, now in the database file
  };
  SqlResult<CheckpointCounts> checkpoint_passive();

  sqlite3* raw() const { return db_; }

 private:
  struct BusyWait {
    int timeout_ms = 0;
    BusyStats* stats = nullptr;
  };
  static int on_busy(void* wait, int count);
  explicit Connection(sqlite3* db);
  SqlError last_error(int code) const;
  void close();
  sqlite3* db_ = nullptr;
  // Shared with the statements it lends, which may end after the connection.
  std::shared_ptr<StatementCache> cache_;
  // Where the busy handler finds its settings; stays put when the connection moves.
  std::unique_ptr<BusyWait> busy_;
};

// "BEGIN DEFERRED" ... "COMMIT"; a transaction still open when the object ends
// is rolled back (a failing rollback is ignored). On a connection that is
// already inside a transaction (the pool's writer runs every step inside its
// shared write transaction) it is a savepoint of that transaction instead:
// "SAVEPOINT step" ... "RELEASE step", and "ROLLBACK TO step" then "RELEASE
// step" when it ends unfinished, so the statements in it still take effect
// together or not at all.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  SqlResult<void> commit();

 private:
  Transaction(Connection* conn, bool savepoint) : conn_(conn), savepoint_(savepoint) {}
  Connection* conn_ = nullptr;
  bool savepoint_ = false;
};

}  // namespace heathstall::outbox
