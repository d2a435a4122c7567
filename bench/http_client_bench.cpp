// Requests per second of core::HttpClient against a loopback server (URL in
// HS_BENCH_HTTP_URL, started by bench/http_client.sh): sequential requests over
// one reused connection, and 64 requests in flight at once. HS_BENCH_WORKERS
// sets the runtime's worker count (default: the application's 4),
// HS_BENCH_MULTI the client's multi handles (default: the client's default).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace heathstall::core {
namespace {

std::string target_url() {
  const char* url = std::getenv("HS_BENCH_HTTP_URL");
  return url == nullptr ? std::string() : std::string(url);
}

// Sends `count` requests one after another; returns how many got a 200.
Task<int> sequential(HttpClient& client, std::string url, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    HttpRequest request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (response && response->status() == 200) ++ok;
  }
  co_return ok;
}

void run_streams(benchmark::State& state, int streams, int per_stream) {
  const std::string url = target_url();
  if (url.empty()) {
    state.SkipWithError("HS_BENCH_HTTP_URL is not set (run bench/http_client.sh)");
    return;
  }
  Runtime::Options runtime_options;
  if (const char* w = std::getenv("HS_BENCH_WORKERS")) runtime_options.workers = static_cast<unsigned>(std::atoi(w));
  Runtime rt(runtime_options);
  HttpClientOptions options;
  options.max_connections_per_host = streams;
  if (const char* m = std::getenv("HS_BENCH_MULTI")) options.multi_handles = static_cast<unsigned>(std::atoi(m));
  HttpClient client(rt, options);
  // Warm-up: open the connections.
  (void)rt.block_on(sequential(client, url, 1));
  for (auto _ : state) {
    std::vector<std::future<int>> tasks;
    tasks.reserve(static_cast<std::size_t>(streams));
    for (int s = 0; s < streams; ++s) {
      tasks.push_back(asio::co_spawn(rt.io(), sequential(client, url, per_stream), asio::use_future));
    }
    int ok = 0;
    for (auto& t : tasks) ok += t.get();
    if (ok != streams * per_stream) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * streams * per_stream);
}

void BM_HttpClientOneConnection(benchmark::State& state) { run_streams(state, 1, 2000); }
void BM_HttpClient64Streams(benchmark::State& state) { run_streams(state, 64, 200); }

BENCHMARK(BM_HttpClientOneConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_HttpClient64Streams)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace heathstall::core

BENCHMARK_MAIN();
