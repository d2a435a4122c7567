// Outbox delivery end to end, against a loopback service on 127.0.0.1. Every
// round runs, in this order:
//
// (f) storage floor: the statements that delivery runs for a row (the
//     enqueue's insert, the claim's transaction of select and update, the
//     delivered row's delete), for the same number of rows, in a tight loop on
//     one raw connection to an outbox file with no HTTP and no other work.
// (b) plain loop: 1,000 conversations x 10 POSTs (same bytes, headers and
//     paths as the outbox sends) through one core::HttpClient, each
//     conversation's posts in order, conversations in parallel; no outbox.
// (a) outbox: the same 1,000 x 10 rows enqueued through vdk_outbox_enqueue
//     (each conversation's rows in order, conversations in parallel) and
//     delivered by the drains through the real transports; rows per second
//     from the first enqueue to the last "outbox://delivered" event, and the
//     enqueue-to-delivered latency of every row. Run twice: with 100 and with
//     10,000 other rows already queued in the file.
// (c) enqueue command latency with 10,000 rows already queued. The queued rows
//     are spread over four accounts and two channels (1,250 per pair, below the
//     back-pressure limit of 5,000 per pair) and stay queued because the
//     service holds every request without answering. Beside each call's
//     latency, the run-queue wait of the program's threads during the call
//     (time runnable but without a CPU, from /proc/self/task/*/schedstat),
//     and the percentiles of the latency less that wait. The wait is summed
//     over all threads, also those off the call's own path and those waiting
//     at the same moment, so it can exceed the latency: the remainder is a
//     lower bound of what the call would take with a CPU always free.
//
// The rows "already queued" in (a) and (f) are pending rows of other accounts'
// conversations that no drain serves during the run (as the rows of a
// signed-out account wait), written straight into the file before the phase.
//
// Each phase uses a fresh outbox file; (a) and (b) share a runtime and client
// per round. The table gives every round and the medians; the busy-handler
// columns count the pool's waits on a locked database during (a). Structured
// log lines (the product's default filter is kept, so their cost is counted)
// go to /dev/null; the table goes to the original standard output.
//
//   hs_bench_outbox_delivery_bench [--rounds=N] [--conversations=N] [--rows=N]
//                                  [--queued=N] [--probes=N] [--only=PHASE ...]
//   PHASE: floor, plain, outbox, outbox-queued, enqueue (for profiling one phase)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/commands.hpp"
#include "outbox/drain.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"
#include "platform/clock.hpp"

namespace {

using namespace heathstall;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "bench-token";
// Bounds a broken run; a healthy phase ends in seconds.
constexpr auto kPhaseLimit = 300s;

struct Options {
  int rounds = 5;
  int conversations = 1'000;
  int rows = 10;
  int queued = 10'000;
  int probes = 1'000;
  int few_queued = 100;
  std::vector<std::string> only;  // phases to run; empty: all

  bool runs(std::string_view phase) const {
    return only.empty() || std::find(only.begin(), only.end(), phase) != only.end();
  }
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, int& out) {
      if (a.starts_with(name)) out = std::max(1, std::atoi(std::string(a.substr(name.size())).c_str()));
    };
    value("--rounds=", o.rounds);
    value("--conversations=", o.conversations);
    value("--rows=", o.rows);
    value("--queued=", o.queued);
    value("--probes=", o.probes);
    if (a.starts_with("--only=")) o.only.emplace_back(a.substr(7));
  }
  return o;
}

// A temporary folder removed with its contents at the end.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "hs-outbox-delivery-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ---- The loopback service

// The data plane and the data API on 127.0.0.1, HTTP/1.1 with keep-alive, one
// thread per connection (the client opens at most 16 per host). Answers 201
// with an empty body on the REST paths and 200 with a short reply on the AI
// path, or, in Hold mode, reads every request and never answers.
class LoopbackService {
 public:
  enum class Mode { Answer, Hold };

  explicit LoopbackService(Mode mode) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackService() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }

  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::uint64_t requests() const { return requests_.load(); }
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::optional<std::size_t> content_length(std::string_view head) {
    std::size_t pos = 0;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      constexpr std::string_view kName = "content-length:";
      if (line.size() > kName.size()) {
        bool match = true;
        for (std::size_t i = 0; i < kName.size(); ++i) {
          if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
            match = false;
            break;
          }
        }
        if (match)
          return static_cast<std::size_t>(std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10));
      }
      pos = end + 2;
    }
    return std::nullopt;
  }

  void serve(int fd) {
    static constexpr std::string_view kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    static const std::string kAiReply = [] {
      const std::string body =
          R"({"content":[{"type":"text","text":"hello"}],"model":"m","usage":{"input_tokens":1,"output_tokens":2}})";
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         body.size(), body);
    }();
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t head_end = buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const std::string_view head(buffer.data(), head_end);
        const std::size_t body = content_length(head).value_or(0);
        if (buffer.size() < head_end + 4 + body) break;
        const std::size_t path_start = head.find(' ') + 1;
        const std::string_view path = head.substr(path_start, head.find(' ', path_start) - path_start);
        const bool ai = path == outbox::kAiProxyPath;
        buffer.erase(0, head_end + 4 + body);
        requests_.fetch_add(1);
        if (mode_ == Mode::Hold) continue;
        const std::string_view answer = ai ? std::string_view(kAiReply) : kCreated;
        std::size_t sent = 0;
        while (sent < answer.size()) {
          ssize_t w = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
      }
    }
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
};

// ---- Measuring

// Timestamps every delivery and counts the other outcomes.
class DeliveryClock final : public core::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    const auto now = Clock::now();
    if (event == "outbox://delivered") {
      auto it = payload.find("id");
      std::string id = it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
      {
        std::lock_guard lock(mu_);
        delivered_.emplace_back(std::move(id), now);
      }
      cv_.notify_all();
    } else if (event == "outbox://failed" || event == "outbox://retrying") {
      failures_.fetch_add(1);
    }
    return {};
  }
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPhaseLimit, [&] { return delivered_.size() >= n; });
  }
  std::vector<std::pair<std::string, Clock::time_point>> delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> delivered_;
  std::atomic<std::uint64_t> failures_{0};
};

// Counts finished tasks and lets the main thread wait for all of them.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPhaseLimit, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// How long the program's threads have been runnable but waiting for a CPU
// (the scheduler's run-queue delay, second field of
// /proc/self/task/*/schedstat), in ms. On a shared machine this is the part
// of a latency that the program's own work does not explain.
double run_queue_wait_ms() {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long cpu = 0;
    unsigned long long wait = 0;
    if (std::fscanf(f, "%llu %llu", &cpu, &wait) == 2) ns += static_cast<double>(wait);
    std::fclose(f);
  }
  return ns / 1e6;
}

// One message as the page sends it for a direct message (an encrypted body
// for each device), about 400 bytes once stored.
core::Json message_payload(int conversation, int row) {
  return core::Json{
      {"conversation_id", fmt::format("user-{:04}:user-peer", conversation)},
      {"client_seq", row},
      {"ciphertexts", core::Json::array({{{"device", "d1"}, {"body", std::string(160, 'A' + row % 26)}},
                                         {{"device", "d2"}, {"body", std::string(160, 'a' + row % 26)}}})}};
}

std::string conversation_id(int conversation) { return fmt::format("user-{:04}:user-peer", conversation); }

// The conversation's channel: half of them direct messages, half team chat,
// so that no (channel, account) pair ever holds 5,000 undelivered rows.
const char* channel_of(int conversation) { return conversation % 2 == 0 ? "im" : "chat"; }

struct Outbox {
  BenchDir dir;
  std::shared_ptr<outbox::OutboxPool> pool;
  std::shared_ptr<outbox::OutboxState> state;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The schema as every opening leaves it: migrations, then the back-pressure and claim indexes.
void prepare_schema(outbox::Connection& conn) {
  if (auto m = outbox::run_migrations(conn); !m) die("migrations: " + m.error().display());
  if (auto i = outbox::ensure_query_indexes(conn); !i) die("index: " + i.error().display());
}

// `n` pending rows of other accounts' conversations, due now, written in one
// transaction; no drain serves their keys during a run.
void write_backlog(outbox::Connection& conn, int n) {
  if (n <= 0) return;
  auto fail = [](const std::string& what) { die("backlog: " + what); };
  if (!conn.execute_batch("BEGIN IMMEDIATE")) fail("begin");
  const std::int64_t now = platform::now_ms();
  for (int i = 0; i < n; ++i) {
    auto stmt = conn.prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
        "last_error, state, expires_at, idempotency_fingerprint, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 0, "
        "NULL, 'pending', ?7, ?8, NULL)");
    if (!stmt) fail(stmt.error().display());
    const std::string payload = *outbox::payload_bytes(message_payload(i, i));
    const bool ok =
        stmt->bind_text(1, fmt::format("BACKLOG{:019}", i)) && stmt->bind_text(2, i % 2 == 0 ? "im" : "chat") &&
        stmt->bind_text(3, fmt::format("backlog-{:04}:user-peer", i % 500)) &&
        stmt->bind_text(4, fmt::format("acct-away-{}", i % 4)) && stmt->bind_blob(5, std::string_view(payload)) &&
        stmt->bind_int64(6, now) && stmt->bind_int64(7, now + 604'800'000) &&
        stmt->bind_text(8, outbox::payload_fingerprint(payload)) && stmt->run();
    if (!ok) fail("insert");
  }
  if (!conn.execute_batch("COMMIT")) fail("commit");
}

Outbox open_outbox(int backlog = 0) {
  Outbox o;
  auto pool = outbox::build_pool(o.dir.path / "outbox.sqlite", kKey);
  if (!pool) die("pool: " + pool.error().display());
  {
    auto lease = (*pool)->acquire();
    if (!lease) die("no connection");
    prepare_schema(lease->connection());
    write_backlog(lease->connection(), backlog);
  }
  o.pool = *pool;
  o.state = std::make_shared<outbox::OutboxState>(outbox::OutboxStatus::ready(o.pool));
  return o;
}

void set_session(outbox::OutboxState& state, const std::string& account, const std::string& base_url) {
  state.set_current_account(account);
  state.set_access_token(std::string(kToken));
  state.set_data_plane_url(base_url);
  state.set_supabase_url(base_url);
}

struct DeliveryFigures {
  double rows_per_s = 0;
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
  std::uint64_t failures = 0;
  std::uint64_t busy_calls = 0;
  double busy_slept_ms = 0;
  double steps_per_commit = 0;
  bool complete = false;
};

// (a) Enqueue everything and wait for every delivery, with `backlog` other
// rows queued.
DeliveryFigures run_outbox(const Options& o, core::Runtime& rt, const std::shared_ptr<core::HttpClient>& client,
                           const std::string& base_url, int backlog) {
  Outbox ob = open_outbox(backlog);
  const auto busy_before = ob.pool->busy_waits();
  const auto writer_before = ob.pool->writer_counts();
  auto clock = std::make_shared<DeliveryClock>();
  ob.state->set_emitter(clock);
  set_session(*ob.state, "acct-bench", base_url);
  auto registry = std::make_shared<outbox::DrainRegistry>(rt);
  auto transports = outbox::make_transport_registry(client, ob.state);

  const std::size_t total = static_cast<std::size_t>(o.conversations) * static_cast<std::size_t>(o.rows);
  std::mutex started_mu;
  std::map<std::string, Clock::time_point> started;
  std::atomic<std::uint64_t> refused{0};
  Countdown producers(static_cast<std::size_t>(o.conversations));

  for (int c = 0; c < o.conversations; ++c) {
    rt.spawn_fn([&, c]() -> core::Task<void> {
      std::vector<std::pair<std::string, Clock::time_point>> mine;
      for (int r = 0; r < o.rows; ++r) {
        outbox::EnqueueArgs args{channel_of(c), conversation_id(c), "acct-bench", message_payload(c, r), std::nullopt};
        auto state = ob.state;
        auto reg = registry;
        auto tr = transports;
        const auto start = Clock::now();
        auto result =
            co_await outbox::vdk_outbox_enqueue(std::move(state), std::move(reg), std::move(tr), std::move(args));
        if (result) {
          mine.emplace_back(result->id, start);
        } else {
          refused.fetch_add(1);
        }
      }
      {
        std::lock_guard lock(started_mu);
        for (auto& [id, t] : mine) started.emplace(std::move(id), t);
      }
      producers.done();
    });
  }

  DeliveryFigures f;
  const bool produced = producers.wait();
  const std::size_t accepted = total - refused.load();
  const bool delivered_all = produced && clock->wait_delivered(accepted);
  f.complete = produced && delivered_all && refused.load() == 0;
  f.failures = clock->failures() + refused.load();
  const auto busy_after = ob.pool->busy_waits();
  f.busy_calls = busy_after.calls - busy_before.calls;
  f.busy_slept_ms = static_cast<double>((busy_after.slept - busy_before.slept).count()) / 1000.0;
  const auto writer_after = ob.pool->writer_counts();
  const auto batches = writer_after.batches - writer_before.batches;
  if (batches > 0) {
    f.steps_per_commit = static_cast<double>(writer_after.steps - writer_before.steps) / static_cast<double>(batches);
  }

  auto delivered = clock->delivered();
  std::vector<double> latencies;
  latencies.reserve(delivered.size());
  Clock::time_point first = Clock::time_point::max();
  Clock::time_point last = Clock::time_point::min();
  {
    std::lock_guard lock(started_mu);
    for (const auto& [id, t] : started) first = std::min(first, t);
    for (const auto& [id, t] : delivered) {
      auto it = started.find(id);
      if (it == started.end()) continue;
      latencies.push_back(ms_between(it->second, t));
      last = std::max(last, t);
    }
  }
  if (!latencies.empty()) {
    f.rows_per_s = static_cast<double>(latencies.size()) / (ms_between(first, last) / 1000.0);
    f.latency_p50_ms = percentile(latencies, 0.50);
    f.latency_p99_ms = percentile(latencies, 0.99);
  }

  // The drains end on their own once idle; let them, so that the next phase
  // runs alone.
  const auto deadline = Clock::now() + 30s;
  while (registry->running_drains() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return f;
}

struct FloorFigures {
  double rows_per_s = 0;
  std::uint64_t failures = 0;
};

// (f) Insert, claim and delete of every row in turn on one raw connection,
// each statement prepared when it runs, as the outbox's database steps do.
FloorFigures run_floor(const Options& o, int backlog) {
  BenchDir dir;
  auto conn = outbox::Connection::open(dir.path / "outbox.sqlite");
  if (!conn) die("floor: open");
  if (auto r = outbox::PragmaSetup{kKey}.on_acquire(*conn); !r) die("floor: " + r.error().display());
  prepare_schema(*conn);
  write_backlog(*conn, backlog);

  FloorFigures f;
  const int total = o.conversations * o.rows;
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    const int c = i % o.conversations;
    const std::string id = fmt::format("FLOOR{:021}", i);
    const std::string payload = *outbox::payload_bytes(message_payload(c, i / o.conversations));
    const std::int64_t now = platform::now_ms();
    bool ok = false;
    {
      auto ins = conn->prepare(
          "INSERT INTO outbox ( id, channel, conversation_id, account_id, payload, enqueued_at, not_before, "
          "attempts, last_error, state, expires_at, idempotency_fingerprint, metadata ) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6, ?7, 0, NULL, 'pending', ?8, ?9, ?10)");
      ok = ins && ins->bind_text(1, id) && ins->bind_text(2, channel_of(c)) && ins->bind_text(3, conversation_id(c)) &&
           ins->bind_text(4, "acct-bench") && ins->bind_blob(5, std::string_view(payload)) && ins->bind_int64(6, now) &&
           ins->bind_int64(7, now) && ins->bind_int64(8, now + 604'800'000) &&
           ins->bind_text(9, outbox::payload_fingerprint(payload)) && ins->bind_null(10) && ins->run();
    }
    if (ok) {
      auto tx = outbox::Transaction::begin(*conn);
      ok = tx.has_value();
      std::string claimed;
      if (ok) {
        auto sel = conn->prepare(
            "SELECT id, channel, account_id, payload, enqueued_at, attempts, idempotency_fingerprint, metadata FROM "
            "outbox WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending' AND not_before <= ?3 ORDER BY "
            "enqueued_at, id LIMIT 1");
        ok = sel && sel->bind_text(1, channel_of(c)) && sel->bind_text(2, conversation_id(c)) &&
             sel->bind_int64(3, now) && sel->step().value_or(false);
        if (ok) claimed = sel->column_text(0);
      }
      if (ok) {
        auto upd = conn->prepare("UPDATE outbox SET state = 'in_flight' WHERE id = ?1");
        ok = upd && upd->bind_text(1, claimed) && upd->run();
      }
      ok = ok && tx->commit();
    }
    if (ok) {
      auto del = conn->prepare("DELETE FROM outbox WHERE id = ?1");
      ok = del && del->bind_text(1, id) && del->run();
    }
    if (!ok) ++f.failures;
  }
  f.rows_per_s = static_cast<double>(total) / (ms_between(start, Clock::now()) / 1000.0);
  return f;
}

struct PlainFigures {
  double rows_per_s = 0;
  double post_p50_ms = 0;
  double post_p99_ms = 0;
  std::uint64_t failures = 0;
};

// (b) The same POSTs through the same client, without the outbox.
PlainFigures run_plain(const Options& o, core::Runtime& rt, const std::shared_ptr<core::HttpClient>& client,
                       const std::string& base_url) {
  std::atomic<std::uint64_t> failures{0};
  std::mutex mu;
  std::vector<double> post_ms;
  Clock::time_point last = Clock::time_point::min();
  Countdown chains(static_cast<std::size_t>(o.conversations));

  const auto first = Clock::now();
  for (int c = 0; c < o.conversations; ++c) {
    rt.spawn_fn([&, c]() -> core::Task<void> {
      const std::string path(std::string_view(channel_of(c)) == "im" ? outbox::kDirectMessagesPath
                                                                     : outbox::kTeamMessagesPath);
      std::vector<double> mine;
      Clock::time_point end{};
      for (int r = 0; r < o.rows; ++r) {
        core::HttpRequest request;
        request.method = "POST";
        request.url = outbox::join_url(base_url, path);
        request.body = *outbox::payload_bytes(message_payload(c, r));
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
        request.headers.emplace_back("apikey", kToken);
        request.headers.emplace_back("Prefer", "return=minimal");
        core::StreamHandlers handlers;
        handlers.on_head = [](const core::HttpResponseHead&) { return true; };
        handlers.on_chunk = [](std::string_view) { return true; };
        const auto start = Clock::now();
        auto result = co_await client->stream(std::move(request), std::move(handlers));
        end = Clock::now();
        if (!result || result->status != 201) failures.fetch_add(1);
        mine.push_back(ms_between(start, end));
      }
      {
        std::lock_guard lock(mu);
        post_ms.insert(post_ms.end(), mine.begin(), mine.end());
        last = std::max(last, end);
      }
      chains.done();
    });
  }
  PlainFigures f;
  if (!chains.wait()) failures.fetch_add(1);
  std::lock_guard lock(mu);
  f.rows_per_s = static_cast<double>(post_ms.size()) / (ms_between(first, last) / 1000.0);
  f.post_p50_ms = percentile(post_ms, 0.50);
  f.post_p99_ms = percentile(post_ms, 0.99);
  f.failures = failures.load();
  return f;
}

struct EnqueueFigures {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  // Per call, its latency less the run-queue wait of the program's threads
  // during it (at least 0): a lower bound of the call's time with a CPU
  // always free (the wait is summed over all threads).
  double p50_less_wait_ms = 0;
  double p99_less_wait_ms = 0;
  double wait_share = 0;  // run-queue wait over latency, summed over the calls
  std::uint64_t queued_before = 0;
  std::uint64_t failures = 0;
};

// (c) Enqueue latency with `queued` rows in the table that stay queued.
EnqueueFigures run_enqueue_latency(const Options& o) {
  LoopbackService holding(LoopbackService::Mode::Hold);
  EnqueueFigures f;
  {
    core::Runtime rt;
    auto client = std::make_shared<core::HttpClient>(rt);
    Outbox ob = open_outbox();
    auto registry = std::make_shared<outbox::DrainRegistry>(rt);
    auto transports = outbox::make_transport_registry(client, ob.state);
    std::atomic<std::uint64_t> failures{0};

    auto enqueue = [&](std::string channel, std::string conversation, std::string account,
                       core::Json payload) -> core::Task<bool> {
      outbox::EnqueueArgs args{std::move(channel), std::move(conversation), std::move(account), std::move(payload),
                               std::nullopt};
      auto state = ob.state;
      auto reg = registry;
      auto tr = transports;
      auto result =
          co_await outbox::vdk_outbox_enqueue(std::move(state), std::move(reg), std::move(tr), std::move(args));
      co_return result.has_value();
    };

    // Four accounts, one after another (the session names one account at a
    // time); per account, both channels, 10 conversations each.
    constexpr int kAccounts = 4;
    constexpr int kPairConversations = 10;
    const int per_pair = o.queued / (kAccounts * 2);
    for (int a = 0; a < kAccounts; ++a) {
      const std::string account = fmt::format("acct-{}", a);
      set_session(*ob.state, account, holding.base_url());
      constexpr int kProducers = 16;
      Countdown producers(kProducers);
      for (int p = 0; p < kProducers; ++p) {
        rt.spawn_fn([&, p, account]() -> core::Task<void> {
          for (int i = p; i < per_pair * 2; i += kProducers) {
            const int conversation = (i / 2) % kPairConversations;
            // Named locals: no temporaries inside the co_await expression.
            std::string channel = i % 2 == 0 ? "im" : "chat";
            std::string conv = conversation_id(a * 100 + conversation);
            std::string acct = account;
            core::Json payload = message_payload(conversation, i);
            const bool ok = co_await enqueue(std::move(channel), std::move(conv), std::move(acct), std::move(payload));
            if (!ok) failures.fetch_add(1);
          }
          producers.done();
        });
      }
      producers.wait();
    }
    {
      auto lease = ob.pool->acquire();
      if (lease) {
        auto n = lease->connection().query_int64("SELECT COUNT(*) FROM outbox");
        if (n) f.queued_before = static_cast<std::uint64_t>(*n);
      }
    }

    // The measured calls: one after another on one task, as the page's calls
    // for one conversation view arrive, into the pair (im, acct-0).
    set_session(*ob.state, "acct-0", holding.base_url());
    std::vector<double> latencies;
    std::vector<double> less_wait;
    double latency_sum = 0;
    double wait_sum = 0;
    latencies.reserve(static_cast<std::size_t>(o.probes));
    less_wait.reserve(static_cast<std::size_t>(o.probes));
    Countdown measured(1);
    rt.spawn_fn([&]() -> core::Task<void> {
      for (int i = 0; i < o.probes; ++i) {
        std::string channel = "im";
        std::string conv = conversation_id(i % kPairConversations);
        std::string acct = "acct-0";
        core::Json payload = message_payload(i % kPairConversations, i);
        const double waited_before = run_queue_wait_ms();
        const auto start = Clock::now();
        const bool ok = co_await enqueue(std::move(channel), std::move(conv), std::move(acct), std::move(payload));
        const double latency = ms_between(start, Clock::now());
        const double waited = run_queue_wait_ms() - waited_before;
        latencies.push_back(latency);
        less_wait.push_back(std::max(0.0, latency - waited));
        latency_sum += latency;
        wait_sum += waited;
        if (!ok) failures.fetch_add(1);
      }
      measured.done();
    });
    if (!measured.wait()) failures.fetch_add(1);
    f.p50_ms = percentile(latencies, 0.50);
    f.p99_ms = percentile(latencies, 0.99);
    f.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    f.p50_less_wait_ms = percentile(less_wait, 0.50);
    f.p99_less_wait_ms = percentile(less_wait, 0.99);
    f.wait_share = latency_sum > 0 ? wait_sum / latency_sum : 0;
    f.failures = failures.load();
    // The drains still wait on held requests: stop the runtime under them.
    rt.shutdown();
  }
  return f;
}

std::string ratio_text(double value, double base) {
  return base > 0 && value > 0 ? fmt::format("{:.2f}x", value / base) : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  // Log lines to /dev/null, the table to the original standard output.
  std::fflush(stdout);
  const int table_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (table_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "cannot redirect standard output\n");
    return 1;
  }
  FILE* table = ::fdopen(table_fd, "w");
  auto print = [table](const std::string& line) {
    std::fputs(line.c_str(), table);
    std::fputc('\n', table);
    std::fflush(table);
  };

  print(fmt::format(
      "outbox delivery: {} conversations x {} rows, with {} and with {} other rows queued; enqueue latency with {} "
      "rows queued ({} calls); {} rounds",
      o.conversations, o.rows, o.few_queued, o.queued, o.queued, o.probes, o.rounds));
  print("");
  print(fmt::format(
      "| round | floor rows/s | plain rows/s | outbox rows/s | vs floor | vs plain | outbox rows/s, {} queued | vs {} "
      "queued | delivered p50 ms | delivered p99 ms | enqueue p50 ms | enqueue p99 ms | enqueue p50 / p99 ms less "
      "run-queue wait | enqueue run-queue wait share | busy calls | busy slept ms | steps per commit | failures |",
      o.queued, o.few_queued));
  print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");

  std::vector<double> floor_rate, plain_rate, outbox_rate, queued_rate, vs_floor, vs_plain, vs_few, lat50, lat99, enq50,
      enq99, enq50_less, enq99_less, enq_wait;
  bool all_complete = true;
  LoopbackService service(LoopbackService::Mode::Answer);
  for (int round = 1; round <= o.rounds; ++round) {
    FloorFigures floor;
    PlainFigures plain;
    DeliveryFigures delivery;
    DeliveryFigures queued;
    EnqueueFigures enqueue;
    if (o.runs("floor")) {
      std::fprintf(stderr, "round %d: storage floor\n", round);
      floor = run_floor(o, o.few_queued);
    }
    {
      core::Runtime rt;
      auto client = std::make_shared<core::HttpClient>(rt);
      if (o.runs("plain")) {
        std::fprintf(stderr, "round %d: plain loop\n", round);
        plain = run_plain(o, rt, client, service.base_url());
      }
      if (o.runs("outbox")) {
        std::fprintf(stderr, "round %d: outbox delivery, %d queued\n", round, o.few_queued);
        delivery = run_outbox(o, rt, client, service.base_url(), o.few_queued);
        all_complete = all_complete && delivery.complete;
      }
      if (o.runs("outbox-queued")) {
        std::fprintf(stderr, "round %d: outbox delivery, %d queued\n", round, o.queued);
        queued = run_outbox(o, rt, client, service.base_url(), o.queued);
        all_complete = all_complete && queued.complete;
      }
      rt.shutdown();
    }
    if (o.runs("enqueue")) {
      std::fprintf(stderr, "round %d: enqueue latency\n", round);
      enqueue = run_enqueue_latency(o);
    }

    floor_rate.push_back(floor.rows_per_s);
    plain_rate.push_back(plain.rows_per_s);
    outbox_rate.push_back(delivery.rows_per_s);
    queued_rate.push_back(queued.rows_per_s);
    vs_floor.push_back(floor.rows_per_s > 0 ? delivery.rows_per_s / floor.rows_per_s : 0);
    vs_plain.push_back(plain.rows_per_s > 0 ? delivery.rows_per_s / plain.rows_per_s : 0);
    vs_few.push_back(delivery.rows_per_s > 0 ? queued.rows_per_s / delivery.rows_per_s : 0);
    lat50.push_back(delivery.latency_p50_ms);
    lat99.push_back(delivery.latency_p99_ms);
    enq50.push_back(enqueue.p50_ms);
    enq99.push_back(enqueue.p99_ms);
    enq50_less.push_back(enqueue.p50_less_wait_ms);
    enq99_less.push_back(enqueue.p99_less_wait_ms);
    enq_wait.push_back(enqueue.wait_share);
    print(fmt::format(
        "| {} | {:.0f} | {:.0f} | {:.0f} | {} | {} | {:.0f} | {} | {:.1f} | {:.1f} | {:.3f} | {:.3f} | {:.3f} / {:.3f} "
        "| "
        "{:.0f}% | {} / {} | {:.1f} / {:.1f} | {:.1f} / {:.1f} | {} |",
        round, floor.rows_per_s, plain.rows_per_s, delivery.rows_per_s,
        ratio_text(delivery.rows_per_s, floor.rows_per_s), ratio_text(delivery.rows_per_s, plain.rows_per_s),
        queued.rows_per_s, ratio_text(queued.rows_per_s, delivery.rows_per_s), delivery.latency_p50_ms,
        delivery.latency_p99_ms, enqueue.p50_ms, enqueue.p99_ms, enqueue.p50_less_wait_ms, enqueue.p99_less_wait_ms,
        enqueue.wait_share * 100, delivery.busy_calls, queued.busy_calls, delivery.busy_slept_ms, queued.busy_slept_ms,
        delivery.steps_per_commit, queued.steps_per_commit,
        floor.failures + delivery.failures + queued.failures + plain.failures + enqueue.failures));
  }
  print(
      fmt::format("| median | {:.0f} | {:.0f} | {:.0f} | {:.2f}x | {:.2f}x | {:.0f} | {:.2f}x | {:.1f} | {:.1f} | "
                  "{:.3f} | {:.3f} | {:.3f} / {:.3f} | {:.0f}% | | | | |",
                  median(floor_rate), median(plain_rate), median(outbox_rate), median(vs_floor), median(vs_plain),
                  median(queued_rate), median(vs_few), median(lat50), median(lat99), median(enq50), median(enq99),
                  median(enq50_less), median(enq99_less), median(enq_wait) * 100));
  print("");
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  print(fmt::format("target outbox >= 0.8x storage floor: {} ({:.2f}x)", verdict(median(vs_floor) >= 0.8),
                    median(vs_floor)));
  print(fmt::format("target outbox >= 0.3x plain loop: {} ({:.2f}x)", verdict(median(vs_plain) >= 0.3),
                    median(vs_plain)));
  print(fmt::format("target {} queued >= 0.8x {} queued: {} ({:.2f}x)", o.queued, o.few_queued,
                    verdict(median(vs_few) >= 0.8), median(vs_few)));
  print(fmt::format("target enqueue p99 < 2 ms with {} rows queued: {} ({:.3f} ms)", o.queued,
                    verdict(median(enq99) < 2.0), median(enq99)));
  print(fmt::format("  enqueue p99 less the run-queue wait of the program's threads: {:.3f} ms", median(enq99_less)));
  if (!all_complete) print("WARNING: a round did not deliver every row");
  std::fclose(table);
  return 0;
}
