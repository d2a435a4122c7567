// The encrypted outbox database: its location, its key, the pool of
// connections every outbox unit borrows from, and the start-up opening with
// quarantine of a database that cannot be opened.
//
// Threading: OutboxPool is shared (std::shared_ptr) and safe to use from any
// thread. `acquire` and `write` block (up to the checkout time-out, and
// `write` until its transaction has committed): call them on the blocking pool
// (core::run_blocking, `with_pooled_connection`) or a thread of your own.
// `write_async` (and `with_writer_connection`) hands the step to the writer
// from a task of the runtime without holding any thread while it waits; the
// task resumes on its own executor once the step's transaction has ended. A
// PooledConnection is used by one thread at a time and goes back to the pool
// when it ends. The pool runs three maintenance threads of its own that open,
// test and replace connections and checkpoint the write-ahead log, one writer
// thread, and one finisher thread that hands the writer's results to the
// callers.
//
// Writes: every change to the database goes through `write` or `write_async`,
// so the pool's writes never queue on the engine's write lock (whose busy
// handler sleeps in steps of up to 100 ms) and never have to turn a read into
// a write while another connection writes. The writer thread runs the queued
// steps in arrival order, as many as are queued (up to 256 steps or 4 ms of
// them) in one transaction with one commit, on the connection it used last
// (that connection's page cache and its prepared statements stay valid, as no
// other connection commits); each caller learns its result once that
// transaction has ended. Reads use the other connections and go on beside the
// writes (write-ahead log). The pool's connections never checkpoint the log
// at the end of a commit; a maintenance thread checkpoints it (passive: it
// neither waits for nor blocks the writer) once it has grown past 1,000
// pages, so no commit waits for the checkpoint's copying and syncing.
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
#include "identity.hpp"
#include "log_targets.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

inline constexpr std::string_view kKeyringService = identity::kIdentifier;
inline constexpr std::string_view kDbKeyAccount = "uk.heathstall.vdk.outbox.v1";
inline constexpr std::string_view kDataFolderName = "heathstall";
inline constexpr std::string_view kDbFileName = "outbox.sqlite";
// Target of the pool's log records.
inline constexpr std::string_view kPoolLogTarget = log_targets::kOutboxPool;

// The pool's settings; the defaults are the product's.
struct PoolSettings {
  std::size_t max_size = 16;
  std::chrono::milliseconds connection_timeout{30'000};  // a checkout
  std::chrono::milliseconds build_timeout{30'000};       // building all connections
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

// How the writer keeps a failed step from leaving anything behind.
enum class StepChanges {
  // Any number of statements: the step runs in a savepoint of its own, which
  // is rolled back when the step fails.
  Many,
  // At most one statement that changes rows, and nothing after it that can
  // fail: the step runs without a savepoint, since the engine undoes a failed
  // statement by itself (so the pages it changes are not first copied, and
  // encrypted, into a statement journal). Should such a step fail after all
  // with its change made, the writer rolls the whole transaction back and
  // every step of it fails: nothing of a failed step is ever committed.
  One,
};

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
  // error's text) when that takes longer than the build time-out.
  static std::expected<std::shared_ptr<OutboxPool>, PoolError> build(std::filesystem::path path, PragmaSetup setup,
                                                                     PoolSettings settings = {});
  ~OutboxPool();
  OutboxPool(const OutboxPool&) = delete;
  OutboxPool& operator=(const OutboxPool&) = delete;

  // Lends a tested connection, waiting at most the connection time-out.
  std::expected<PooledConnection, PoolError> acquire();

  // Runs `step` (a function of Connection& returning OutboxResult<T>) on the
  // writer thread, in the pool's write transaction ("BEGIN IMMEDIATE" ...
  // "COMMIT"), which it shares with the steps of other callers that arrive at
  // the same time, and returns its result once that transaction has
  // committed: a caller that emits an event after `write` returns emits it for
  // a stored change. The step runs in a savepoint of its own (a Transaction
  // inside it is one as well), unless `changes` says it needs none: a step
  // that fails leaves nothing behind and the others still commit. Steps run
  // in the order they arrived. Errors: the step's own; Pool (no connection in
  // time); Sql when the transaction could not begin or commit, in which case
  // nothing of the step is stored. Blocks: a step that throws throws again
  // here.
  template <class F>
  auto write(F step, StepChanges changes = StepChanges::Many) -> std::invoke_result_t<F&, Connection&>;

  // As `write`, awaited by a task of the runtime without holding a thread:
  // the task resumes on its own executor. A step that throws gives Join. The
  // caller keeps the pool alive until it resumes (it holds a shared_ptr), and
  // the step owns what it uses (captures by value): a runtime that ends
  // destroys its waiting tasks, also one whose step the writer still runs.
  template <class F>
  auto write_async(F step, StepChanges changes = StepChanges::Many)
      -> core::Task<std::invoke_result_t<F&, Connection&>>;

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
  // The writer: transactions it ran (committed or not), steps run in them,
  // and the log checkpoints of the maintenance threads.
  struct WriterCounts {
    std::uint64_t batches = 0;
    std::uint64_t steps = 0;
    std::uint64_t checkpoints = 0;
  };
  WriterCounts writer_counts() const;

  // One step handed to the writer (see `write`); the writer calls `run` or
  // `fail` (or both: a step that ran can still fail with its transaction),
  // then the finisher thread calls `finish` once the step's transaction has
  // ended.
  class WriteJob {
   public:
    explicit WriteJob(StepChanges changes) : changes_(changes) {}
    virtual ~WriteJob() = default;
    StepChanges changes() const { return changes_; }
    virtual bool run(Connection& conn) = 0;       // runs the step; true when it succeeded
    virtual void fail(VdkOutboxError error) = 0;  // its result becomes this error
    virtual void finish() = 0;                    // hands the result to the caller

   private:
    StepChanges changes_;
  };

 private:
  using Shared = PooledConnection::Shared;
  template <class F>
  class SyncWrite;
  template <class F>
  class AsyncWrite;
  explicit OutboxPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<PooledConnection, PoolError> acquire_for(bool writer);
  void queue_write(std::shared_ptr<WriteJob> job);
  void writer_loop();
  void run_transaction();
  std::shared_ptr<Shared> shared_;
};

template <class F>
class OutboxPool::SyncWrite final : public OutboxPool::WriteJob {
 public:
  using R = std::invoke_result_t<F&, Connection&>;
  SyncWrite(F& step, StepChanges changes) : WriteJob(changes), step_(step) {}
  bool run(Connection& conn) override {
    try {
      result_.emplace(step_(conn));
    } catch (...) {
      thrown_ = std::current_exception();
      return false;
    }
    return result_->has_value();
  }
  void fail(VdkOutboxError error) override { result_.emplace(std::unexpect, std::move(error)); }
  void finish() override { finished_.release(); }
  // Waits for `finish`; throws what the step threw.
  R wait() {
    finished_.acquire();
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(*result_);
  }

 private:
  F& step_;
  std::optional<R> result_;
  std::exception_ptr thrown_;
  std::binary_semaphore finished_{0};
};

template <class F>
class OutboxPool::AsyncWrite final : public OutboxPool::WriteJob {
 public:
  using R = std::invoke_result_t<F&, Connection&>;
  AsyncWrite(F step, core::Completion<R> done, StepChanges changes)
      : WriteJob(changes), step_(std::move(step)), done_(std::move(done)) {}
  bool run(Connection& conn) override {
    try {
      result_.emplace(step_(conn));
    } catch (...) {
      thrown_ = std::current_exception();
      return false;
    }
    return result_->has_value();
  }
  void fail(VdkOutboxError error) override { result_.emplace(std::unexpect, std::move(error)); }
  void finish() override {
    if (thrown_) {
      done_.fail("write step failed: " + core::detail::describe_exception(thrown_));
    } else if (result_) {
      done_.complete(std::move(*result_));
    }  // else: never run; the completion ends unfinished (Join)
  }

 private:
  F step_;
  std::optional<R> result_;
  std::exception_ptr thrown_;
  core::Completion<R> done_;
};

template <class F>
auto OutboxPool::write(F step, StepChanges changes) -> std::invoke_result_t<F&, Connection&> {
  auto job = std::make_shared<SyncWrite<F>>(step, changes);
  queue_write(job);
  return job->wait();
}

template <class F>
auto OutboxPool::write_async(F step, StepChanges changes) -> core::Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  // Named local (g++ 12 and temporaries inside a co_await expression).
  auto start = [this, step = std::move(step), changes](core::Completion<R> done) mutable {
    queue_write(std::make_shared<AsyncWrite<F>>(std::move(step), std::move(done), changes));
  };
  auto joined = co_await core::await_completion<R>(std::move(start));
  if (!joined) co_return R(std::unexpect, from_join_error(joined.error()));
  co_return std::move(*joined);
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

// Runs `step` through the pool's writer (`write_async`, with `changes`): no
// thread of the runtime waits for it. Errors: Disabled (from ready_pool),
// those of `write`, Join (the step threw).
template <class F>
auto with_writer_connection(const OutboxState& state, F step, StepChanges changes = StepChanges::Many)
    -> core::Task<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto pool = state.ready_pool();
  if (!pool) co_return R(std::unexpect, std::move(pool).error());
  std::shared_ptr<OutboxPool> writer = std::move(*pool);  // alive until the step has ended
  co_return co_await writer->write_async(std::move(step), changes);
}

}  // namespace heathstall::outbox
