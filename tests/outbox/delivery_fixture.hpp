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
#include <cstdlib>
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
#include "support/tls_listener.hpp"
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

// A JWT of the given expiry (Unix seconds); its signature is not looked at.
inline std::string jwt_expiring_at(std::int64_t exp) {
  auto b64url = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : in) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out.push_back(kAlphabet[(bits >> count) & 63]);
      }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    return out;
  };
  return b64url(R"({"alg":"ES256","typ":"JWT"})") + "." + b64url(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}") +
         ".c2ln";
}

// The `exp` of a token made by jwt_expiring_at, as the service reads it; none
// for another text.
inline std::optional<std::int64_t> jwt_expiry(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : token.substr(first + 1, second - first - 1)) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* at = std::strchr(alphabet, c);
    if (at == nullptr || c == '\0') return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - alphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  auto claims = core::parse(bytes);
  if (!claims || !claims->is_object() || !claims->contains("exp") || !claims->at("exp").is_number_integer()) {
    return std::nullopt;
  }
  return claims->at("exp").get<std::int64_t>();
}

// The service's own clock (the machine's, whatever the program's reads).
inline std::int64_t service_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An https server on 127.0.0.1 whose certificate (self-signed, made here)
// the program does not trust: every handshake with it fails.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const std::string key = (dir_.path() / "key.pem").string();
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=test"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      served_.fetch_add(1);
      res.status = 201;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~UntrustedTlsServer() {
    server_->stop();
    thread_.join();
  }
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_.load(); }

 private:
  heathstall::test::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> served_{0};
};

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
        res.set_content(
            R"({"content":[{"type":"text","text":"hello"}],"model":"m","usage":{"input_tokens":1,"output_tokens":2}})",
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
    client_ = std::make_shared<core::HttpClient>(runtime_, http_options());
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
  virtual core::HttpClientOptions http_options() const { return {}; }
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
      ASSERT_TRUE(ensure_query_indexes(lease->connection()));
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

// A delivery fixture whose HTTP client trusts the test's own certificate, for
// TLS listeners on loopback made with it (support/tls_listener.hpp): what
// fails against them is the handshake's own doing, not the trust.
template <class Base>
class TrustingTestCertificate : public Base {
 protected:
  core::HttpClientOptions http_options() const override {
    core::HttpClientOptions options = Base::http_options();
    options.extra_ca_file = certificate_.ca_file();
    return options;
  }
  std::string tls_url(heathstall::test::TlsListener::Mode mode) {
    listeners_.push_back(std::make_unique<heathstall::test::TlsListener>(certificate_, mode));
    return listeners_.back()->url();
  }

  heathstall::test::TlsCertificate certificate_;
  std::vector<std::unique_ptr<heathstall::test::TlsListener>> listeners_;
};

}  // namespace heathstall::outbox::test
