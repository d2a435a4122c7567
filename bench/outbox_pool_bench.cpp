// Outbox pool: the time to open the pool (16 connections, each keyed and set
// up), and the single-row insert/delete rate through a pooled connection
// (checkout, tested, returned per operation) against the same statements on one
// raw SQLCipher connection, in the same run and on the same kind of file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include <cstdlib>

namespace {

using namespace heathstall;
namespace fs = std::filesystem;

// A temporary folder removed with its contents at the end.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "hs-outbox-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const char* name) const { return path / name; }
};

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kInsert =
    "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
    "last_error, state, expires_at, idempotency_fingerprint, metadata) VALUES (?1, 'im', 'u1:u2', 'acc', ?2, 1, 1, 0, "
    "NULL, 'pending', 9, NULL, NULL)";
constexpr std::string_view kDelete = "DELETE FROM outbox WHERE id = ?1";

// One insert and one delete of the same row on `conn`, prepared each time as
// the product's database steps do.
bool insert_delete(outbox::Connection& conn, const std::string& id) {
  static const std::string kPayload(512, 'p');
  auto ins = conn.prepare(kInsert);
  if (!ins || !ins->bind_text(1, id) || !ins->bind_blob(2, std::string_view(kPayload)) || !ins->run()) return false;
  auto del = conn.prepare(kDelete);
  return del && del->bind_text(1, id) && del->run();
}

void BM_PoolOpen16(benchmark::State& state) {
  BenchDir tmp;
  const fs::path path = tmp / "outbox.sqlite";
  for (auto _ : state) {
    auto pool = outbox::OutboxPool::build(path, outbox::PragmaSetup{kKey});
    if (!pool) {
      state.SkipWithError(pool.error().message.c_str());
      return;
    }
    state.PauseTiming();
    pool->reset();  // closing is not part of the figure
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PoolOpen16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_InsertDeleteRaw(benchmark::State& state) {
  BenchDir tmp;
  auto conn = outbox::Connection::open(tmp / "outbox.sqlite");
  if (!conn || !outbox::PragmaSetup{kKey}.on_acquire(*conn) || !outbox::run_migrations(*conn)) {
    state.SkipWithError("raw connection set-up failed");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!insert_delete(*conn, "row-" + std::to_string(n++))) {
      state.SkipWithError("statement failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_InsertDeleteRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InsertDeletePooled(benchmark::State& state) {
  BenchDir tmp;
  auto pool = outbox::OutboxPool::build(tmp / "outbox.sqlite", outbox::PragmaSetup{kKey});
  if (!pool) {
    state.SkipWithError(pool.error().message.c_str());
    return;
  }
  {
    auto lease = (*pool)->acquire();
    if (!lease || !outbox::run_migrations(lease->connection())) {
      state.SkipWithError("migration failed");
      return;
    }
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto lease = (*pool)->acquire();
    if (!lease || !insert_delete(lease->connection(), "row-" + std::to_string(n++))) {
      state.SkipWithError("pooled statement failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_InsertDeletePooled)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
