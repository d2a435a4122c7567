// Shared set-up of the delivery tests: a real encrypted outbox in a temporary
// folder, a runtime, a loopback server that plays the data plane and the data
// API, the shared HTTP client, the transports and a drain registry, and a
// recording event emitter.
//
// Threading: the fixture is set up and torn down on the test's thread; the
// recording emitter and the loopback service take calls from the runtime's
// and the server's threads (each under its own mutex).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "outbox/commands.hpp"
#include "outbox/drain.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"
#include "support/unanswered_listener.hpp"

namespace heathstall::outbox::test {

using namespace std::chrono_literals;

// Waits well beyond anything the tests need; it only bounds a broken run.
inline constexpr auto kPatience = 30s;

struct RecordedEvent {
  std::string name;
  core::Json payload;
};

class RecordingEmitter final : public core::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
    return {};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::size_t count(std::string_view name) const { return named(name).size(); }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `count(name) >= n`; false when that never happened.
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (const auto& e : events_)
        if (e.name == name) ++c;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// A random source that always gives the same 64-bit value (0 makes every
// retry due at once).
class FixedRandom final : public platform::RandomSource {
 public:
  explicit FixedRandom(std::uint64_t value) : value_(value) {}
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>((value_ >> (8 * (i % 8))) & 0xff);
    return {};
  }

 private:
  std::uint64_t value_;
};

// A door that handlers wait at until the test opens it (or a generous limit
// passes, so a failing test cannot hang a server's shutdown).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using heathstall::test::UnansweredListener;

// An HTTP server on 127.0.0.1 that takes every POST and never answers it
// (until it goes).
class SilentServer {
 public:
  SilentServer() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      taken_.fetch_add(1);
      never_.wait();
      res.status = 201;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SilentServer() {
    never_.open();
    server_.stop();
    thread_.join();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int taken() const { return taken_.load(); }

 private:
  Gate never_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> taken_{0};
};

// A loopback address where nothing listens (the port of a socket that was
// bound and closed): a connect is refused at once.
inline std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

struct SeenRequest {
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// The data plane and the data API on 127.0.0.1. Every POST is recorded; the
// answer comes from `respond` (default: 201, or 200 with an Anthropic reply on
// the AI path).
class FakeService {
 public:
  using Responder = std::function<void(const SeenRequest&, httplib::Response&)>;

  FakeService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen;
      seen.path = req.path;
      for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
      seen.body = req.body;
      Responder responder;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        responder = respond_;
      }
      cv_.notify_all();
      if (responder) {
        responder(seen, res);
      } else if (seen.path == std::string(kAiProxyPath)) {
        res.status = 200;
        res.set_content(R"({"content":[{"type":"text","text":"hello"}],"model":"m","usage":{"input_tokens":1,"output_tokens":2}})",
                        "application/json");
      } else {
        res.status = 201;
      }
    };
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_responder(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Forgets the requests seen and the responder.
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
    respond_ = nullptr;
  }
  std::vector<SeenRequest> requests_to(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> requests_;
  Responder respond_;
};

class DeliveryTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "acct-1";
  static constexpr const char* kToken = "tok-1";

  void SetUp() override {
    platform::set_clock(nullptr);
    platform::set_random_source(std::make_shared<FixedRandom>(0));
    open_state();
    client_ = std::make_shared<core::HttpClient>(runtime_);
    transports_ = make_transport_registry(client_, state_, delivery_limits());
    registry_ = std::make_shared<DrainRegistry>(runtime_, drain_options());
    install_drain_wakeups(registry_, state_, transports_);
  }

  void TearDown() override {
    // Let the drains end before the runtime goes.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (registry_ && registry_->running_drains() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    runtime_.shutdown();
    platform::set_random_source(nullptr);
    platform::set_clock(nullptr);
  }

  virtual std::chrono::steady_clock::duration idle_time() const { return 200ms; }
  virtual DeliveryLimits delivery_limits() const { return {}; }
  virtual DrainOptions drain_options() const {
    DrainOptions options;
    options.idle_time = idle_time();
    return options;
  }

  // The session context as the page sets it (the command: it wakes what waits for one).
  void set_context(const std::string& account, std::optional<std::string> supabase_url = std::nullopt) {
    auto set = runtime_.block_on(vdk_set_session_context(state_, account, kToken, service_.base_url() + "/",
                                                         supabase_url.value_or(service_.base_url())));
    ASSERT_TRUE(set) << set.error().display();
  }

  std::int64_t attempts_of(const std::string& id) {
    return query_int("SELECT attempts FROM outbox WHERE id = '" + id + "'");
  }

  std::filesystem::path db_path() const { return tmp_.path() / "outbox.sqlite"; }

  void open_state() {
    PoolSettings settings;
    settings.max_size = 6;
    auto pool = build_pool(db_path(), "test-key", settings);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    {
      auto lease = pool_->acquire();
      ASSERT_TRUE(lease);
      ASSERT_TRUE(run_migrations(lease->connection()));
    }
    state_ = std::make_shared<OutboxState>(OutboxStatus::ready(pool_));
    emitter_ = std::make_shared<RecordingEmitter>();
    state_->set_emitter(emitter_);
    set_session(kAccount);
  }

  void set_session(const std::string& account) {
    state_->set_current_account(account);
    state_->set_access_token(std::string(kToken));
    state_->set_data_plane_url(service_.base_url() + "/");
    state_->set_supabase_url(service_.base_url());
  }

  OutboxResult<EnqueueResult> enqueue(std::string channel, std::string conversation, core::Json payload,
                                      std::optional<core::Json> metadata = std::nullopt,
                                      std::string account = kAccount) {
    EnqueueArgs args{std::move(channel), std::move(conversation), std::move(account), std::move(payload),
                     std::move(metadata)};
    return runtime_.block_on(vdk_outbox_enqueue(state_, registry_, transports_, std::move(args)));
  }

  // One SQL statement with an integer result, on a pooled connection.
  std::int64_t query_int(const std::string& sql) {
    auto lease = pool_->acquire();
    EXPECT_TRUE(lease);
    auto v = lease->connection().query_int64(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  void exec(const std::string& sql) {
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    auto r = lease->connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::int64_t row_count() { return query_int("SELECT COUNT(*) FROM outbox"); }

  // Waits until the outbox table is empty.
  bool wait_empty() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (row_count() == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  heathstall::test::TempDir tmp_;
  FakeService service_;
  core::Runtime runtime_;
  std::shared_ptr<OutboxPool> pool_;
  std::shared_ptr<OutboxState> state_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::shared_ptr<core::HttpClient> client_;
  std::shared_ptr<TransportRegistry> transports_;
  std::shared_ptr<DrainRegistry> registry_;
};

}  // namespace heathstall::outbox::test
