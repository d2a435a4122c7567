// The encrypted outbox database: its location, its key, the pool of
// connections every outbox unit borrows from, and the start-up opening with
// quarantine of a database that cannot be opened.
//
// Threading: OutboxPool is shared (std::shared_ptr) and safe to use from any
// thread. `acquire` and `write` block (up to the checkout time-out, and
// `write` until its transaction has committed): call them on the blocking pool
// (core::run_blocking, `with_pooled_connection`, `with_writer_connection`). A
// PooledConnection is used by one thread at a time and goes back to the pool
// when it ends. The pool runs three maintenance threads of its own that open,
// test and replace connections, and one writer thread.
//
// Writes: every change to the database goes through `write`, so the pool's
// writes never queue on the engine's write lock (whose busy handler sleeps in
// steps of up to 100 ms) and never have to turn a read into a write while
// another connection writes. The writer thread takes all steps queued while
// its last transaction ran into the next one, on the connection it used last
// (that connection's page cache stays valid, as no other connection commits),
// with one commit for all of them; each caller waits for its own step's
// transaction. Reads use the other connections and go on beside the writes
// (write-ahead log).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

inline constexpr std::string_view kKeyringService = "uk.heathstall.desktop";
inline constexpr std::string_view kDbKeyAccount = "uk.heathstall.vdk.outbox.v1";
inline constexpr std::string_view kDataFolderName = "heathstall";
inline constexpr std::string_view kDbFileName = "outbox.sqlite";
// Target of the pool's log records.
inline constexpr std::string_view kPoolLogTarget = "heathstall_desktop_lib::outbox::pool";

// The pool's settings; the defaults are the product's.
struct PoolSettings {
  std::size_t max_size = 16;
  std::chrono::milliseconds connection_timeout{30'000};  // checkout, and building all connections
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds housekeeping_interval{30'000};
  std::size_t maintenance_threads = 3;
  bool test_on_checkout = true;
};

// Per-connection set-up: the database key.
struct PragmaSetup {
  std::string key;

  // On every new connection, in this order: PRAGMA key='{key}'; "PRAGMA
  // cipher_version" must yield a row; journal_mode WAL; synchronous NORMAL;
  // foreign_keys ON. The first failure fails the connection.
  SqlResult<void> on_acquire(Connection& conn) const;
};

class OutboxPool;

// A connection lent by the pool; returned to it when this object ends.
// Move-only.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& connection() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  friend class OutboxPool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created, bool writer);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
  bool writer_ = false;  // lent to the writer: comes back to the writer's place
};

class OutboxPool {
 public:
  // Builds the pool over `path` and waits until all `max_size` connections are
  // open and set up; fails with PoolError (carrying the last connection
  // error's text) when that takes longer than the connection time-out.
  static std::expected<std::shared_ptr<OutboxPool>, PoolError> build(std::filesystem::path path, PragmaSetup setup,
                                                                     PoolSettings settings = {});
  ~OutboxPool();
  OutboxPool(const OutboxPool&) = delete;
  OutboxPool& operator=(const OutboxPool&) = delete;

  // Lends a tested connection, waiting at most the connection time-out.
  std::expected<PooledConnection, PoolError> acquire();

  // Runs `step` (a function of Connection& returning OutboxResult<T>) in the
  // pool's write transaction ("BEGIN IMMEDIATE" ... "COMMIT"), which it shares
  // with the steps of other callers that arrive at the same time, and returns
  // its result once that transaction has committed: a caller that emits an
  // event after `write` returns emits it for a stored change. The step runs in
  // a savepoint of its own (a Transaction inside it is one as well): a step
  // that fails leaves nothing behind and the others still commit. Steps run in
  // the order they arrived. Errors: the step's own; Pool (no connection in
  // time); Sql when the transaction could not begin or commit, in which case
  // nothing of the step is stored.
  template <class F>
  auto write(F step) -> std::invoke_result_t<F&, Connection&>;

  const std::filesystem::path& path() const;
  const PoolSettings& settings() const;

  // Diagnostics and tests.
  struct Counts {
    std::size_t open = 0;  // idle + lent
    std::size_t idle = 0;
  };
  Counts counts() const;
  // The busy handler of the pool's connections: how often it was called (each
  // call is one wait on a database that another connection had locked) and how
  // long its sleeps took in all.
  struct BusyCounts {
    std::uint64_t calls = 0;
    std::chrono::microseconds slept{0};
  };
  BusyCounts busy_waits() const;
  // The writer: transactions committed and steps run in them.
  struct WriterCounts {
    std::uint64_t batches = 0;
    std::uint64_t steps = 0;
  };
  WriterCounts writer_counts() const;

  // One step handed to the writer (see `write`).
  struct WriteJob {
    WriteJob(std::function<bool(Connection&)> run_step, std::function<void(VdkOutboxError)> fail_step)
        : run(std::move(run_step)), fail(std::move(fail_step)) {}
    std::function<bool(Connection&)> run;      // runs the step; true when it succeeded
    std::function<void(VdkOutboxError)> fail;  // its result becomes this error
    std::exception_ptr thrown;                 // what the step threw, thrown again to its caller
    std::binary_semaphore finished{0};         // released once its transaction has ended
  };

 private:
  using Shared = PooledConnection::Shared;
  explicit OutboxPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<PooledConnection, PoolError> acquire_for(bool writer);
  void run_write(WriteJob& job);
  void writer_loop();
  void run_batch(const std::vector<WriteJob*>& batch);
  std::shared_ptr<Shared> shared_;
};

template <class F>
auto OutboxPool::write(F step) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  std::optional<R> result;
  WriteJob job{[&](Connection& conn) {
                 result.emplace(step(conn));
                 return result->has_value();
               },
               [&](VdkOutboxError error) { result.emplace(std::unexpect, std::move(error)); }};
  run_write(job);
  return std::move(*result);
}

// The database path: roaming application data / "heathstall" / "outbox.sqlite".
// Errors: Io "data_dir unavailable".
OutboxResult<std::filesystem::path> outbox_database_path();

// The database key from the credential store, made on first use (32 random
// bytes as 64 lowercase hex characters). Errors: KeyringUnavailable,
// KeyringBackend.
OutboxResult<std::string> get_or_create_db_key();

// OutboxPool::build with the error as Pool.
OutboxResult<std::shared_ptr<OutboxPool>> build_pool(const std::filesystem::path& path, const std::string& key,
                                                     const PoolSettings& settings = {});

// The start-up opening (blocks): folder, key, pool, migrations, the
// back-pressure index; a database that fails to open or migrate is quarantined
// (outbox.sqlite.corrupt.{seconds}) and one fresh attempt is made.
OutboxResult<std::shared_ptr<OutboxPool>> open_outbox_pool(const PoolSettings& settings = {});

// Runs `step` (a function of Connection& returning OutboxResult<T>) with one
// pooled connection on the runtime's blocking pool. Errors: Disabled (from
// ready_pool), Pool (no connection in time), the step's own, Join (the
// blocking task failed or was cancelled).
template <class F>
auto with_pooled_connection(const OutboxState& state, F step) -> core::Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto pool = state.ready_pool();
  if (!pool) co_return R(std::unexpect, std::move(pool).error());
  auto job = [pool = std::move(*pool), step = std::move(step)]() mutable -> R {
    auto lease = pool->acquire();
    if (!lease) return R(std::unexpect, from_pool_error(lease.error()));
    return step(lease->connection());
  };
  auto joined = co_await core::run_blocking(std::move(job));
  if (!joined) co_return R(std::unexpect, from_join_error(joined.error()));
  co_return std::move(*joined);
}

// As with_pooled_connection, with the step run through the pool's `write`.
template <class F>
auto with_writer_connection(const OutboxState& state, F step) -> core::Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto pool = state.ready_pool();
  if (!pool) co_return R(std::unexpect, std::move(pool).error());
  auto job = [pool = std::move(*pool), step = std::move(step)]() mutable -> R { return pool->write(std::move(step)); };
  auto joined = co_await core::run_blocking(std::move(job));
  if (!joined) co_return R(std::unexpect, from_join_error(joined.error()));
  co_return std::move(*joined);
}

}  // namespace heathstall::outbox
