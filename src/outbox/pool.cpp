#include "outbox/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "outbox/migrations.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"

namespace heathstall::outbox {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Waits on a locked database before reporting it busy, so that concurrent
// writers on different pooled connections queue instead of failing at once.
constexpr int kBusyTimeoutMs = 5'000;
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(10);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1'000);
constexpr std::string_view kKeyLabel = "HeathStall outbox database key";
// The writer connection's page cache, in KiB (a negative cache_size).
constexpr std::string_view kWriterCacheSize = "-8192";
// One write transaction takes at most this many steps, or the steps it has
// begun within this time after its start: a step that arrives behind a long
// queue waits for a commit of its own soon, not for the whole queue.
constexpr std::size_t kMaxStepsPerTransaction = 256;
constexpr auto kMaxTransactionTime = std::chrono::milliseconds(4);
// A log of this many pages is checkpointed (the engine's own default).
constexpr int kCheckpointFrames = 1'000;

void log_connection_error(const std::string& text) {
  core::log::plain(core::log::Level::Error, kPoolLogTarget, "[outbox] pool connection error: " + text);
}

}  // namespace

// ---- PragmaSetup

SqlResult<void> PragmaSetup::on_acquire(Connection& conn) const {
  HS_CHECK(conn.set_pragma("key", key));
  {
    HS_TRY(stmt, conn.prepare("PRAGMA cipher_version"));
    HS_TRY(row, stmt->step());
    if (!*row)
      return std::unexpected(SqlError{101, "PRAGMA cipher_version returned no rows: engine without encryption"});
  }
  HS_CHECK(conn.set_pragma("journal_mode", "WAL"));
  HS_CHECK(conn.set_pragma("synchronous", "NORMAL"));
  HS_CHECK(conn.set_pragma("foreign_keys", "ON"));
  return {};
}

// ---- Pool internals

struct PooledConnection::Shared final : WalListener {
  struct Idle {
    std::unique_ptr<Connection> conn;
    SteadyClock::time_point created;
    SteadyClock::time_point last_used;
  };
  struct OpenJob {
    SteadyClock::time_point due;
    std::chrono::milliseconds delay;
  };

  fs::path path;
  PragmaSetup setup;
  PoolSettings settings;

  std::mutex mu;
  std::condition_variable available;  // an idle connection appeared, or shutdown
  std::condition_variable work;       // a job is queued, or shutdown
  std::vector<Idle> idle;
  // The connection the writer used last, kept apart while idle so that the
  // next batch gets it again with its page cache still valid (a connection's
  // cache is dropped whenever another connection has committed). Others take
  // it only when no other connection is idle.
  std::optional<Idle> writer_idle;
  std::deque<OpenJob> jobs;
  std::size_t lent = 0;
  std::size_t opening = 0;  // queued or running open jobs
  std::size_t running = 0;  // open jobs running right now
  // Until one connection has opened, opens run one at a time: connections
  // racing to create a new file would read its half-written first page.
  bool any_opened = false;
  std::string last_error;
  bool shutting_down = false;
  SteadyClock::time_point next_housekeeping;
  std::vector<std::thread> threads;

  // Every wait of the pool's connections on a locked database.
  BusyStats busy;

  // A commit left the log this long: once it has grown by kCheckpointFrames
  // since the last checkpoint a maintenance thread checkpoints it (the
  // writer's commits never do). While the writer keeps the log busy it cannot
  // start again from its beginning and stays long: counting from the last
  // checkpoint keeps that from asking for a checkpoint after every commit.
  std::atomic<bool> checkpoint_wanted{false};
  std::atomic<int> checkpointed_frames{0};  // the log's length at the last checkpoint
  bool checkpoint_running = false;          // under `mu`: one checkpoint at a time
  std::atomic<std::uint64_t> checkpoints{0};
  void committed(int log_frames) override {
    int since = checkpointed_frames.load();
    if (log_frames < since) {  // the log started again from its beginning
      checkpointed_frames.store(0);
      since = 0;
    }
    if (log_frames - since < kCheckpointFrames || checkpoint_wanted.exchange(true)) return;
    std::lock_guard lock(mu);
    work.notify_one();
  }

  // Opens one connection and runs the per-connection set-up on it.
  SqlResult<std::unique_ptr<Connection>> open_one() {
    HS_TRY(conn, Connection::open(path));
    HS_CHECK(conn->set_busy_handler(kBusyTimeoutMs, busy));
    conn->take_over_checkpoints(*this);
    HS_CHECK(setup.on_acquire(*conn));
    return std::make_unique<Connection>(std::move(*conn));
  }

  // A passive checkpoint on an idle connection other than the writer's (caller
  // holds `mu`, released meanwhile), one at a time. With none idle, the next
  // commit asks again. A log that another process is checkpointing right now
  // (busy) is left to it.
  void checkpoint(std::unique_lock<std::mutex>& lock) {
    checkpoint_wanted.store(false);
    if (idle.empty() || checkpoint_running) return;
    Idle entry = std::move(idle.back());
    idle.pop_back();
    ++lent;
    checkpoint_running = true;
    lock.unlock();
    auto done = entry.conn->checkpoint_passive();
    if (done) {
      checkpointed_frames.store(done->log_frames);
    } else if ((done.error().code & 0xff) != 5) {  // SQLITE_BUSY
      log_connection_error("checkpoint: " + done.error().display());
    }
    checkpoints.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    checkpoint_running = false;
    --lent;
    if (shutting_down) {
      lock.unlock();
      entry.conn.reset();
      lock.lock();
      return;
    }
    entry.last_used = SteadyClock::now();
    idle.push_back(std::move(entry));
    available.notify_one();
  }

  // Caller holds `mu`.
  void queue_open(SteadyClock::time_point due, std::chrono::milliseconds delay) {
    jobs.push_back(OpenJob{due, delay});
    ++opening;
    work.notify_one();
  }

  bool expired(const Idle& entry, SteadyClock::time_point now) const {
    return now - entry.created >= settings.max_lifetime || now - entry.last_used >= settings.idle_timeout;
  }

  void maintenance_loop() {
    std::unique_lock lock(mu);
    while (!shutting_down) {
      auto now = SteadyClock::now();
      if (now >= next_housekeeping) {
        next_housekeeping = now + settings.housekeeping_interval;
        std::vector<Idle> retired;
        auto keep = std::partition(idle.begin(), idle.end(), [&](const Idle& e) { return !expired(e, now); });
        std::move(keep, idle.end(), std::back_inserter(retired));
        idle.erase(keep, idle.end());
        if (writer_idle && expired(*writer_idle, now)) {
          retired.push_back(std::move(*writer_idle));
          writer_idle.reset();
        }
        for (std::size_t i = 0; i < retired.size(); ++i) queue_open(now, kFirstRetryDelay);
        lock.unlock();
        retired.clear();  // closes them outside the lock
        lock.lock();
        continue;
      }
      if (checkpoint_wanted.load()) {
        checkpoint(lock);
        continue;
      }
      auto due_job =
          std::min_element(jobs.begin(), jobs.end(), [](const OpenJob& a, const OpenJob& b) { return a.due < b.due; });
      const bool may_run = any_opened || running == 0;
      if (may_run && due_job != jobs.end() && due_job->due <= now) {
        OpenJob job = *due_job;
        jobs.erase(due_job);
        ++running;
        lock.unlock();
        auto opened = open_one();
        if (!opened) log_connection_error(opened.error().display());
        lock.lock();
        --running;
        if (opened && !any_opened) {
          any_opened = true;
          work.notify_all();
        }
        if (opened && !shutting_down) {
          idle.push_back(Idle{std::move(*opened), SteadyClock::now(), SteadyClock::now()});
          --opening;
          available.notify_one();
        } else if (opened) {
          --opening;
          lock.unlock();
          opened->reset();
          lock.lock();
        } else {
          last_error = opened.error().display();
          auto next_delay = std::min<std::chrono::milliseconds>(job.delay * 2, kMaxRetryDelay);
          jobs.push_back(OpenJob{SteadyClock::now() + job.delay, next_delay});
        }
        continue;
      }
      auto wake = next_housekeeping;
      if (may_run && due_job != jobs.end()) wake = std::min(wake, due_job->due);
      work.wait_until(lock, wake);
    }
  }

  std::string timeout_text() const {
    if (last_error.empty()) return "timed out waiting for connection";
    return "timed out waiting for connection: " + last_error;
  }

  void shutdown() {
    std::vector<Idle> closing;
    {
      std::lock_guard lock(mu);
      if (shutting_down) return;
      shutting_down = true;
      jobs.clear();
      closing = std::move(idle);
      idle.clear();
      if (writer_idle) closing.push_back(std::move(*writer_idle));
      writer_idle.reset();
    }
    work.notify_all();
    available.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    closing.clear();
  }

  // A lent connection comes back; the writer's goes to the writer's place.
  void give_back(std::unique_ptr<Connection> conn, SteadyClock::time_point created, bool writer) {
    // A connection returned inside a transaction would hand that transaction
    // to the next borrower: end it here.
    if (conn && conn->is_open() && !conn->autocommit()) (void)conn->execute_batch("ROLLBACK");
    std::unique_lock lock(mu);
    --lent;
    auto now = SteadyClock::now();
    bool healthy = conn && conn->is_open() && conn->autocommit();
    if (shutting_down || !healthy || now - created >= settings.max_lifetime) {
      if (!shutting_down) queue_open(now, kFirstRetryDelay);
      lock.unlock();
      conn.reset();
      return;
    }
    if (writer && !writer_idle) {
      writer_idle = Idle{std::move(conn), created, now};
    } else {
      idle.push_back(Idle{std::move(conn), created, now});
    }
    available.notify_one();
  }

  bool any_idle() const { return !idle.empty() || writer_idle.has_value(); }

  // Takes an idle connection (caller holds `mu`, and one is idle): for the
  // writer its own when idle, for everyone else any other first.
  Idle take_idle(bool for_writer) {
    Idle entry;
    if (writer_idle && (for_writer || idle.empty())) {
      entry = std::move(*writer_idle);
      writer_idle.reset();
    } else {
      entry = std::move(idle.back());
      idle.pop_back();
    }
    return entry;
  }

  // ---- The writer: one write transaction for the steps that arrive together.
  std::mutex write_mu;
  std::condition_variable write_work;  // a step is queued, or the writer stops
  std::deque<std::shared_ptr<OutboxPool::WriteJob>> write_queue;
  bool write_stopping = false;
  std::thread writer_thread;
  Connection* writer_cache_sized = nullptr;  // the connection whose cache the writer enlarged last
  std::atomic<std::uint64_t> write_batches{0};
  std::atomic<std::uint64_t> write_steps{0};

  // ---- The finisher: hands each ended transaction's results to its steps'
  // callers (waking their threads or posting to their executors), so that the
  // writer's next transaction does not wait for that. Batches in the order
  // the writer ended them; the ones queued when the pool ends are finished
  // before the thread stops.
  using Batch = std::vector<std::shared_ptr<OutboxPool::WriteJob>>;
  std::mutex finish_mu;
  std::condition_variable finish_work;  // a batch is queued, or the finisher stops
  std::deque<Batch> finish_queue;
  bool finish_stopping = false;
  std::thread finisher_thread;

  void hand_to_finisher(Batch batch) {
    {
      std::lock_guard lock(finish_mu);
      finish_queue.push_back(std::move(batch));
    }
    finish_work.notify_one();
  }

  void finisher_loop() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(finish_mu);
        finish_work.wait(lock, [&] { return !finish_queue.empty() || finish_stopping; });
        if (finish_queue.empty()) return;
        batch = std::move(finish_queue.front());
        finish_queue.pop_front();
      }
      for (auto& job : batch) job->finish();
      batch.clear();  // the steps end here, outside the lock
    }
  }
};

// ---- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> conn,
                                   SteadyClock::time_point created, bool writer)
    : shared_(std::move(shared)), conn_(std::move(conn)), created_(created), writer_(writer) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : shared_(std::move(other.shared_)),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      writer_(other.writer_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (shared_ && conn_) shared_->give_back(std::move(conn_), created_, writer_);
    shared_ = std::move(other.shared_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    writer_ = other.writer_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (shared_ && conn_) shared_->give_back(std::move(conn_), created_, writer_);
}

// ---- OutboxPool

std::expected<std::shared_ptr<OutboxPool>, PoolError> OutboxPool::build(fs::path path, PragmaSetup setup,
                                                                        PoolSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  shared->setup = std::move(setup);
  shared->settings = settings;
  shared->settings.max_size = std::max<std::size_t>(1, settings.max_size);
  shared->settings.maintenance_threads = std::max<std::size_t>(1, settings.maintenance_threads);
  const auto start = SteadyClock::now();
  shared->next_housekeeping = start + settings.housekeeping_interval;
  {
    std::lock_guard lock(shared->mu);
    for (std::size_t i = 0; i < shared->settings.max_size; ++i) shared->queue_open(start, kFirstRetryDelay);
  }
  Shared* raw = shared.get();
  for (std::size_t i = 0; i < shared->settings.maintenance_threads; ++i) {
    shared->threads.emplace_back([raw] { raw->maintenance_loop(); });
  }

  std::unique_lock lock(shared->mu);
  const auto deadline = start + settings.build_timeout;
  bool full = shared->available.wait_until(
      lock, deadline, [&] { return shared->idle.size() >= shared->settings.max_size || shared->shutting_down; });
  if (!full) {
    PoolError err{shared->timeout_text()};
    lock.unlock();
    shared->shutdown();
    return std::unexpected(std::move(err));
  }
  lock.unlock();
  std::shared_ptr<OutboxPool> pool(new OutboxPool(std::move(shared)));
  OutboxPool* raw_pool = pool.get();
  pool->shared_->writer_thread = std::thread([raw_pool] { raw_pool->writer_loop(); });
  // The finisher keeps the shared part alive: the last owner of the pool may
  // let go on that thread (a step that held the pool ends there).
  pool->shared_->finisher_thread = std::thread([keep = pool->shared_] { keep->finisher_loop(); });
  return pool;
}

OutboxPool::~OutboxPool() {
  {
    std::lock_guard lock(shared_->write_mu);
    shared_->write_stopping = true;
  }
  shared_->write_work.notify_all();
  if (shared_->writer_thread.joinable()) {
    // The last owner may let go on the writer thread itself (a step's
    // result that held the pool): that thread ends on its own, after this.
    if (shared_->writer_thread.get_id() == std::this_thread::get_id()) {
      shared_->writer_thread.detach();
    } else {
      shared_->writer_thread.join();
    }
  }
  // After the writer: its last batches are finished before the finisher stops.
  {
    std::lock_guard lock(shared_->finish_mu);
    shared_->finish_stopping = true;
  }
  shared_->finish_work.notify_all();
  if (shared_->finisher_thread.joinable()) {
    if (shared_->finisher_thread.get_id() == std::this_thread::get_id()) {
      shared_->finisher_thread.detach();
    } else {
      shared_->finisher_thread.join();
    }
  }
  shared_->shutdown();
}

std::expected<PooledConnection, PoolError> OutboxPool::acquire() { return acquire_for(false); }

std::expected<PooledConnection, PoolError> OutboxPool::acquire_for(bool writer) {
  Shared& s = *shared_;
  const auto deadline = SteadyClock::now() + s.settings.connection_timeout;
  std::unique_lock lock(s.mu);
  for (;;) {
    bool ready = s.available.wait_until(lock, deadline, [&] { return s.any_idle() || s.shutting_down; });
    if (s.shutting_down) return std::unexpected(PoolError{"connection pool is shut down"});
    if (!ready) return std::unexpected(PoolError{s.timeout_text()});
    auto entry = s.take_idle(writer);
    ++s.lent;
    if (!s.settings.test_on_checkout) {
      return PooledConnection(shared_, std::move(entry.conn), entry.created, writer);
    }
    lock.unlock();
    auto alive = entry.conn->query_int64("SELECT 1");
    if (alive) return PooledConnection(shared_, std::move(entry.conn), entry.created, writer);
    log_connection_error(alive.error().display());
    entry.conn.reset();
    lock.lock();
    --s.lent;
    s.last_error = alive.error().display();
    s.queue_open(SteadyClock::now(), kFirstRetryDelay);
  }
}

const fs::path& OutboxPool::path() const { return shared_->path; }

const PoolSettings& OutboxPool::settings() const { return shared_->settings; }

OutboxPool::Counts OutboxPool::counts() const {
  std::lock_guard lock(shared_->mu);
  const std::size_t idle = shared_->idle.size() + (shared_->writer_idle ? 1 : 0);
  return Counts{idle + shared_->lent, idle};
}

OutboxPool::WriterCounts OutboxPool::writer_counts() const {
  return WriterCounts{shared_->write_batches.load(), shared_->write_steps.load(), shared_->checkpoints.load()};
}

// ---- The writer

namespace {

VdkOutboxError rolled_back_error() {
  return from_sql_error(SqlError{4, "the write transaction was rolled back by the engine"});  // SQLITE_ABORT
}

}  // namespace

void OutboxPool::queue_write(std::shared_ptr<WriteJob> job) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.write_mu);
    s.write_queue.push_back(std::move(job));
  }
  s.write_work.notify_one();
}

// The writer's thread: one transaction after the other while steps are
// queued. Steps still queued when the pool ends are run before it stops.
void OutboxPool::writer_loop() {
  Shared& s = *shared_;
  for (;;) {
    {
      std::unique_lock lock(s.write_mu);
      s.write_work.wait(lock, [&] { return !s.write_queue.empty() || s.write_stopping; });
      if (s.write_queue.empty()) return;
    }
    run_transaction();
  }
}

// One write transaction: the steps queued at its start and those that arrive
// while it runs, up to kMaxStepsPerTransaction or kMaxTransactionTime, each in
// a savepoint of its own (or none, see StepChanges), then one commit; then
// every step's caller learns its result (from the finisher thread).
void OutboxPool::run_transaction() {
  Shared& s = *shared_;
  std::vector<std::shared_ptr<WriteJob>> taken;  // every step of this transaction
  taken.reserve(kMaxStepsPerTransaction);
  auto take_next = [&]() -> WriteJob* {
    std::lock_guard lock(s.write_mu);
    if (s.write_queue.empty()) return nullptr;
    taken.push_back(std::move(s.write_queue.front()));
    s.write_queue.pop_front();
    return taken.back().get();
  };
  // The transaction could not run: the steps queued now fail with `error`.
  auto fail_queued = [&](const VdkOutboxError& error) {
    while (taken.size() < kMaxStepsPerTransaction && take_next() != nullptr) {
    }
    for (auto& job : taken) job->fail(error);
  };
  // The callers learn their results from the finisher thread.
  auto finish_all = [&] { s.hand_to_finisher(std::move(taken)); };

  s.write_batches.fetch_add(1, std::memory_order_relaxed);
  auto lease = acquire_for(true);
  if (!lease) {
    fail_queued(from_pool_error(lease.error()));
    s.write_steps.fetch_add(taken.size(), std::memory_order_relaxed);
    return finish_all();
  }
  Connection& conn = lease->connection();
  // The writer's connection keeps the pages that the steps touch: the
  // engine's default cache (2,000 pages) holds less than a queue of a few
  // thousand rows with their indexes.
  if (s.writer_cache_sized != &conn) {
    (void)conn.set_pragma("cache_size", kWriterCacheSize);
    s.writer_cache_sized = &conn;
  }
  // The write lock is taken at the start: no step has to turn a read into a
  // write while another connection writes, and none waits on the busy handler
  // for a lock held by another step of this pool (they all come here).
  if (auto began = conn.execute_cached("BEGIN IMMEDIATE"); !began) {
    fail_queued(from_sql_error(began.error()));
    s.write_steps.fetch_add(taken.size(), std::memory_order_relaxed);
    return finish_all();
  }
  std::vector<WriteJob*> kept;  // steps that succeeded, committed below
  kept.reserve(kMaxStepsPerTransaction);
  bool rolled_back = false;
  const auto deadline = SteadyClock::now() + kMaxTransactionTime;
  while (taken.size() < kMaxStepsPerTransaction && (taken.empty() || SteadyClock::now() < deadline)) {
    WriteJob* job = take_next();
    if (job == nullptr) break;
    // Each step in a savepoint of its own, unless its one statement is undone
    // by the engine when it fails: a failing step leaves nothing behind, and
    // the others still commit.
    std::optional<Transaction> step_tx;
    if (job->changes() == StepChanges::Many) {
      auto began = Transaction::begin(conn);
      if (!began) {
        job->fail(from_sql_error(began.error()));
        continue;
      }
      step_tx.emplace(std::move(*began));
    }
    const std::int64_t changes_before = conn.total_changes();
    const bool ok = job->run(conn);
    if (conn.autocommit()) {
      // Some failures (a full disk, an I/O error) make the engine roll the
      // whole transaction back: nothing of it is stored. Steps not taken yet
      // wait for the next transaction.
      if (ok) job->fail(rolled_back_error());
      for (WriteJob* k : kept) k->fail(rolled_back_error());
      rolled_back = true;
      break;
    }
    if (!ok && !step_tx && conn.total_changes() != changes_before) {
      // A step without a savepoint failed after its change was made: only the
      // whole transaction can take that change back.
      (void)conn.execute_cached("ROLLBACK");
      for (WriteJob* k : kept) k->fail(rolled_back_error());
      rolled_back = true;
      break;
    }
    if (ok) {
      if (step_tx) {
        if (auto released = step_tx->commit(); !released) {
          job->fail(from_sql_error(released.error()));
          continue;
        }
      }
      kept.push_back(job);
    }
  }
  s.write_steps.fetch_add(taken.size(), std::memory_order_relaxed);
  if (!rolled_back) {
    if (auto committed = conn.execute_cached("COMMIT"); !committed) {
      if (!conn.autocommit()) (void)conn.execute_cached("ROLLBACK");
      for (WriteJob* k : kept) k->fail(from_sql_error(committed.error()));
    }
  }
  { PooledConnection back = std::move(*lease); }  // the connection goes back before the callers go on
  finish_all();
}

OutboxPool::BusyCounts OutboxPool::busy_waits() const {
  return BusyCounts{shared_->busy.calls.load(), std::chrono::microseconds(shared_->busy.slept_us.load())};
}

// ---- Opening

OutboxResult<fs::path> outbox_database_path() {
  auto roaming = platform::known_folders().roaming_app_data();
  if (!roaming || roaming->empty()) return std::unexpected(VdkOutboxError::io("data_dir unavailable"));
  return *roaming / kDataFolderName / kDbFileName;
}

OutboxResult<std::string> get_or_create_db_key() {
  auto store = platform::credential_store();
  if (!store) return std::unexpected(VdkOutboxError::keyring_backend("no credential store"));
  const std::string service(kKeyringService);
  const std::string account(kDbKeyAccount);
  auto stored = store->read(service, account);
  if (stored) return std::move(*stored);
  if (stored.error().kind != platform::CredentialErrorKind::NotFound) {
    return std::unexpected(VdkOutboxError::KeyringUnavailable{account, stored.error().message});
  }
  std::array<std::byte, 32> bytes{};
  if (auto filled = platform::random_source().fill(bytes); !filled) {
    return std::unexpected(VdkOutboxError::keyring_backend(filled.error()));
  }
  std::string key = core::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (auto written = store->write(service, account, key, std::string(kKeyLabel)); !written) {
    return std::unexpected(VdkOutboxError::keyring_backend(written.error().message));
  }
  return key;
}

OutboxResult<std::shared_ptr<OutboxPool>> build_pool(const fs::path& path, const std::string& key,
                                                     const PoolSettings& settings) {
  HS_TRY(pool, OutboxPool::build(path, PragmaSetup{key}, settings), from_pool_error);
  return std::move(*pool);
}

namespace {

void warn(const std::string& line) { core::log::plain(core::log::Level::Warn, kPoolLogTarget, line); }

// One attempt: pool, one borrowed connection, migrations, then the
// back-pressure and claim indexes. The outbox works without them, only slower, so a
// failure to make them is a warning (the next opening tries again), never a
// reason to quarantine the file and its queued rows.
OutboxResult<std::shared_ptr<OutboxPool>> open_attempt(const fs::path& path, const std::string& key,
                                                       const PoolSettings& settings) {
  HS_TRY(pool, build_pool(path, key, settings));
  {
    HS_TRY(lease, (*pool)->acquire(), from_pool_error);
    HS_CHECK(run_migrations(lease->connection()));
    if (auto indexed = ensure_query_indexes(lease->connection()); !indexed) {
      warn(fmt::format("[outbox] query indexes not created: {}", indexed.error().display()));
    }
  }
  return pool;
}

fs::path with_extension(fs::path p, std::string_view extension) {
  p.replace_extension(std::string(extension));
  return p;
}

}  // namespace

OutboxResult<std::shared_ptr<OutboxPool>> open_outbox_pool(const PoolSettings& settings) {
  HS_TRY(path, outbox_database_path());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(from_io_error(ec));

  HS_TRY(key, get_or_create_db_key());

  auto first = open_attempt(*path, *key, settings);
  if (first) return first;
  VdkOutboxError first_error = std::move(first).error();  // the attempt's pool is gone by now

  const auto db_status = fs::status(*path, ec);
  if (ec || !fs::exists(db_status)) return std::unexpected(std::move(first_error));

  // Leftover sidecars of the failed database are deleted first.
  for (std::string_view ext : {"sqlite-wal", "sqlite-shm"}) {
    std::error_code ignored;
    fs::remove(with_extension(*path, ext), ignored);
  }

  const std::int64_t seconds = std::max<std::int64_t>(0, platform::now_unix_seconds());
  const fs::path quarantine = with_extension(*path, fmt::format("sqlite.corrupt.{}", seconds));
  std::error_code rename_ec;
  fs::rename(*path, quarantine, rename_ec);
  if (!rename_ec) {
    for (std::string_view ext : {"sqlite-wal", "sqlite-shm"}) {
      fs::path sidecar = with_extension(*path, ext);
      std::error_code probe;
      const auto sidecar_status = fs::status(sidecar, probe);
      if (probe || !fs::exists(sidecar_status)) continue;
      std::error_code ignored;
      fs::rename(sidecar, with_extension(quarantine, fmt::format("{}.corrupt.{}", ext, seconds)), ignored);
    }
  } else {
    std::error_code delete_ec;
    fs::remove(*path, delete_ec);
    if (delete_ec) {
      return std::unexpected(VdkOutboxError::QuarantineFailed{*path, first_error.display(), delete_ec.message()});
    }
    warn(fmt::format("[outbox] corrupt DB deleted (rename failed: {}): {}", rename_ec.message(), path->string()));
  }

  auto second = open_attempt(*path, *key, settings);
  if (!second) return second;
  warn(fmt::format("[outbox] corrupt DB removed and fresh pool created: {}", path->string()));
  return second;
}

}  // namespace heathstall::outbox
