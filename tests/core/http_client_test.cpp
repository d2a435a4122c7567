/*
 * Exercises HttpClient against servers on 127.0.0.1. These are cpp-httplib servers
 * (LoopbackServer), a raw socket server that answers with fixed bytes (RawServer), TLS listeners
 * with certificates made by the openssl command, and an nghttpd process for HTTP/2. Requests run
 * as tasks on a Runtime: `send` blocks the test thread on one, while `send_async` returns a future
 * so that many can be in flight at once. Gate lets handlers hold their answers until the test
 * opens it, which lets tests count requests in flight, force time-outs and cancel. The tests check
 * error kinds and the `reached` flag, header and URL validation, streaming handlers, time limits,
 * connection reuse and caps, and TLS verification.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tls_listener.hpp"
#include "support/unanswered_listener.hpp"
#include "support/wait.hpp"

namespace heathstall::core {
namespace {

using test::UnansweredListener;

using namespace std::chrono_literals;

// A door that handlers wait at until the test opens it (or 10 s pass, so a
// failing test cannot hang the server's shutdown).
class Gate {
 public:
  // The flag never resets, so once the gate is open every later wait returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // Returns when the gate opens or after 10 s, whichever comes first, without telling which.
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // Counts arrivals; `wait_arrivals` returns true once `n` have arrived.
  void arrive() {
    std::lock_guard lock(mu_);
    ++arrivals_;
    cv_.notify_all();
  }
  bool wait_arrivals(int n) {
    std::unique_lock lock(mu_);
    // Returns false if fewer than `n` arrivals happened within 10 s; tests assert on this result.
    return cv_.wait_for(lock, 10s, [&] { return arrivals_ >= n; });
  }

 private:
  // The mutex guards both open_ and arrivals_. The one condition variable serves both kinds of
  // wait, which is why every change wakes all waiters.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrivals_ = 0;
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, run on a thread.
template <class Server = httplib::Server>
class LoopbackServer {
 public:
  template <class... Args>
  explicit LoopbackServer(Args&&... args) : server(std::forward<Args>(args)...) {
    // A pool of 64 worker threads lets many handlers wait at a Gate at the same time without
    // stalling other connections.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A very high keep-alive count keeps the server from closing a connection after a few
    // requests, which the tests that count client ports rely on.
    server.set_keep_alive_max_count(100000);
  }
  ~LoopbackServer() { stop(); }

  // Binds (the socket listens from here on) and starts accepting.
  void start() {
    // A port that is not positive means binding failed. Because the socket already listens once
    // bound, a client can connect before listen_after_bind begins accepting.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  void stop() {
    // Calling stop without start, or calling it twice, does nothing, so the destructor may always
    // call it.
    if (!thread.joinable()) return;
    server.stop();
    thread.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string url(const std::string& path) const { return url("http", path); }

  Server server;
  int port = 0;
  std::thread thread;
};

// 127.0.0.1:`port` (0: any free port, chosen at bind).
sockaddr_in loopback_address(int port = 0) {
  // The address and port are converted to network byte order, as sockaddr_in expects.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A bare TCP server that answers each connection with `reply` (raw bytes)
// after reading the request head (and a Content-Length body), then closes.
class RawServer {
 public:
  // Binds to port 0 so the system picks a free port, then reads the chosen port back with
  // getsockname.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address();
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // If binding fails, the test is marked failed and no serving thread starts, leaving port_ at
    // 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // shutdown makes the blocked accept return an error so serve() ends. The thread is joined
    // before the descriptor is closed, so it never uses a closed descriptor number.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // The default path "/" yields the server's root URL.
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts accepted connections; a test uses it to show that rejected requests never connected.
  int connections() const { return connections_.load(); }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  // Handles one connection at a time: it reads the request, sends the whole reply, then closes. An
  // empty reply therefore closes the connection right after the request was read.
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept fails once the destructor has shut the socket down, which ends the loop.
      if (client < 0) return;
      ++connections_;
      std::string request = read_request(client);
      {
        std::lock_guard lock(mu_);
        last_request_ = request;
      }
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE. A failed send
        // just stops sending, and the connection is closed anyway.
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  // Reads until the head's "\r\n\r\n" plus the Content-Length bytes have arrived, or until the
  // peer closes. For example, a 120-byte head announcing Content-Length: 2 returns once 122 bytes
  // are held.
  static std::string read_request(int client) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          const std::string head = data.substr(0, head_end);
          // The match is exact and case-sensitive, so a head that spells this header any other way
          // is treated as having no body.
          const auto pos = head.find("Content-Length: ");
          // pos + 16 skips the 16 characters of "Content-Length: ", and stoul stops at the "\r"
          // after the digits.
          want = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + want) return data;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // A peer that closes or errors returns whatever has arrived so far.
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::string last_request_;
};

// Only the URL is set; every other field keeps HttpRequest's defaults.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Runs a request from a task on the runtime and waits for it here.
std::expected<HttpResponse, HttpError> send(Runtime& rt, HttpClient& client, HttpRequest request) {
  // block_on runs the task on the runtime and blocks the calling thread until it finishes.
  return rt.block_on(client.send(std::move(request)));
}

std::future<std::expected<HttpResponse, HttpError>> send_async(Runtime& rt, HttpClient& client, HttpRequest request) {
  // co_spawn with use_future starts the task on the runtime's io context and returns at once, so
  // the caller can start many requests before waiting on any.
  return asio::co_spawn(rt.io(), client.send(std::move(request)), asio::use_future);
}

// Values may hold a tab and visible ASCII, and may be empty, but not CR, LF, NUL, DEL or bytes
// above 0x7F. Names must be non-empty token characters, so a space, tab, colon or empty name is
// rejected. The last row lists the punctuation that names accept.
TEST(HttpHeaderChecks, AcceptOnlyTabAndVisibleAsciiValuesAndTokenNames) {
  struct Case {
    std::string text;
    bool value_ok;
    bool name_ok;
  };
  const std::vector<Case> cases = {
      {"plain", true, true},
      {"Bearer abc.DEF-123", true, false},
      {"with\ttab", true, false},
      {"", true, false},
      {"a\r\nX-Injected: 1", false, false},
      {"a\nb", false, false},
      {"a\rb", false, false},
      {std::string("nul\0byte", 8), false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9", false, false},
      {"X:Y", true, false},
      {"X-Ok_1.~!#$%&'*+^`|", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_header_value(c.text), c.value_ok) << c.text;
    EXPECT_EQ(is_valid_header_name(c.text), c.name_ok) << c.text;
  }
}

// Every status from 2xx to 5xx comes back as a value rather than an error. Header lookup ignores
// case and gives the first of repeated headers.
TEST(HttpClient, EveryStatusIsAValueWithItsHeadersAndBody) {
  LoopbackServer<> srv;
  srv.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.headers.emplace("X-Multi", "first");
    res.headers.emplace("X-Multi", "second");
    // A 204 answer carries no body, so the expected body for it is empty.
    if (res.status != 204) res.set_content("body-" + std::string(req.matches[1]), "text/plain");
  });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  for (int status : {200, 201, 204, 400, 404, 500, 503}) {
    auto r = send(rt, client, get(srv.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error().message;
    EXPECT_EQ(r->status(), status);
    EXPECT_EQ(r->header("x-multi"), "first");
    EXPECT_EQ(r->header("X-MULTI"), "first");
    EXPECT_EQ(r->header("X-Missing"), std::nullopt);
    EXPECT_EQ(r->body, status == 204 ? "" : "body-" + std::to_string(status));
    if (status != 204) {
      EXPECT_EQ(r->header("content-type"), "text/plain");
    }
  }
}

// The 302 comes back with its Location header, and the target handler is never hit, so the client
// does not follow redirects.
TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  LoopbackServer<> srv;
  std::atomic<int> target_hits{0};
  srv.server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 302); });
  srv.server.Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("moved here", "text/plain");
  });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  auto r = send(rt, client, get(srv.url("/old")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("Location"), "/new");
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpClient, ResumesOnTheCallersExecutor) {
  LoopbackServer<> srv;
  srv.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  auto strand = asio::make_strand(rt.io());
  auto task = [&]() -> Task<bool> {
    HttpRequest request = get(srv.url("/"));
    auto r = co_await client.send(std::move(request));
    // Checked inside the task after the await, so this proves the task resumed on the strand it
    // was spawned on.
    co_return r.has_value() && strand.running_in_this_thread();
  };
  auto fut = asio::co_spawn(strand, task(), asio::use_future);
  EXPECT_TRUE(fut.get());
}

// RawServer keeps the raw request bytes, so the exact header lines and their order can be checked.
TEST(HttpClient, SendsHeadersAsGivenWithoutCurlDefaults) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Runtime rt;
  HttpClient client(rt);
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/upload");
  req.headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}, {"Authorization", "Bearer t"}};
  req.body = std::string(2 * 1024 * 1024, 'b');  // big enough for curl to want "Expect: 100-continue"
  auto r = send(rt, client, req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  const std::string seen = srv.last_request();
  const std::string head = seen.substr(0, seen.find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
  const auto second = head.find("\r\nX-Second: 2\r\n");
  const auto first = head.find("\r\nX-First: 1\r\n");
  ASSERT_NE(second, std::string::npos) << head;
  ASSERT_NE(first, std::string::npos) << head;
  EXPECT_LT(second, first);
  EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << head;
  // None of these headers were given in the request, so the client must not add them on its own.
  for (const char* unwanted : {"\r\nAccept:", "\r\nExpect:", "\r\nContent-Type:", "\r\nUser-Agent:"}) {
    EXPECT_EQ(head.find(unwanted), std::string::npos) << unwanted << " in " << head;
  }
  // The whole 2 MiB body followed the head; RawServer never sends an interim 100 response.
  EXPECT_EQ(seen.size() - head.size(), req.body.size());
}

// Covers header values with CR, LF, NUL, non-ASCII or DEL bytes, and bad names (empty, with a
// space, with a colon, with CRLF). It also covers unsupported schemes or malformed URLs, and a
// method containing CRLF. Both send and stream must reject each request with InvalidRequest.
TEST(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Runtime rt;
  HttpClient client(rt);
  std::vector<HttpRequest> bad;
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("nul\0x", 5), std::string("caf\xc3\xa9"), std::string("\x7f")}) {
    HttpRequest r = get(srv.url());
    r.headers = {{"X-Fine", "ok"}, {"X-Value", value}};
    bad.push_back(r);
  }
  for (std::string name : {"", "Bad Name", "X:Y", "X\r\nY"}) {
    HttpRequest r = get(srv.url());
    r.headers = {{name, "v"}};
    bad.push_back(r);
  }
  for (std::string url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "no url at all", "http://127.0.0.1/a b"}) {
    bad.push_back(get(url));
  }
  HttpRequest bad_method = get(srv.url());
  bad_method.method = "GET /x HTTP/1.1\r\n";
  bad.push_back(bad_method);

  for (auto& r : bad) {
    auto result = send(rt, client, r);
    ASSERT_FALSE(result.has_value()) << r.url;
    EXPECT_EQ(result.error().kind, HttpErrorKind::InvalidRequest) << r.url << ": " << result.error().message;
    auto streamed = rt.block_on(client.stream(r, StreamHandlers{}));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, HttpErrorKind::InvalidRequest);
  }
  // A good request afterwards is the first to reach the server.
  auto ok = send(rt, client, get(srv.url()));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Exactly one connection means none of the rejected requests to this server opened one.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, StreamDeliversChunksAsTheyArrive) {
  LoopbackServer<> srv;
  std::promise<void> first_seen;
  std::atomic<bool> first_seen_before_second{false};
  srv.server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The provider writes "first", then waits up to 10 s for the client to report that it received
    // it, and only then writes "second".
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      // The second piece is written only once the client has the first.
      first_seen_before_second = first_seen.get_future().wait_for(10s) == std::future_status::ready;
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  std::vector<std::string> events;
  std::string body;
  // Guards set_value, which a std::promise accepts only once; a second call would throw.
  bool signalled = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or(""));
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    events.push_back("chunk");
    body += chunk;
    if (!signalled && body == "first") {
      signalled = true;
      first_seen.set_value();
    }
    return true;
  };
  auto head = rt.block_on(client.stream(get(srv.url("/stream")), std::move(handlers)));
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(body, "firstsecond");
  // True only if the client passed "first" to on_chunk while the server was still holding back
  // "second", so chunks are delivered as they arrive.
  EXPECT_TRUE(first_seen_before_second.load());
  // At least three events: the head, then one or more chunks, since the transport may split the
  // two pieces further.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "head 200 text/event-stream");
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i], "chunk");
}

// Every reply ends early, and both send and stream must report NoAnswer. The stream still hands
// over the bytes that did arrive: "hello" plus the first three bytes of an 8-byte chunk gives
// "hellowor".
TEST(HttpClient, AnAnswerCutShortIsNoAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    std::string partial_body;
  };
  const std::vector<Case> cases = {
      {"cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "0123456789"},
      {"cut mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\nwor", "hellowor"},
      {"cut before last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
      {"cut mid-head", "HTTP/1.1 200 OK\r\nContent-Le", ""},
      {"closed without a byte", "", ""},
  };
  Runtime rt;
  HttpClient client(rt);
  for (const auto& c : cases) {
    RawServer srv(c.reply);
    auto whole = send(rt, client, get(srv.url()));
    ASSERT_FALSE(whole.has_value()) << c.name;
    EXPECT_EQ(whole.error().kind, HttpErrorKind::NoAnswer) << c.name;
    EXPECT_FALSE(whole.error().message.empty()) << c.name;

    std::string body;
    StreamHandlers handlers;
    handlers.on_chunk = [&](std::string_view chunk) {
      body += chunk;
      return true;
    };
    auto streamed = rt.block_on(client.stream(get(srv.url()), std::move(handlers)));
    ASSERT_FALSE(streamed.has_value()) << c.name;
    EXPECT_EQ(streamed.error().kind, HttpErrorKind::NoAnswer) << c.name;
    EXPECT_EQ(body, c.partial_body) << c.name;
  }

  // Nobody listening at all.
  int port = 0;
  {
    RawServer gone("");
    // The server's destructor closes its socket at the end of this scope, so connecting to its
    // port afterwards is refused.
    port = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }
  auto refused = send(rt, client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::NoAnswer);
}

TEST(HttpClient, StreamHandlersCanStopTheRequest) {
  LoopbackServer<> srv;
  srv.server.Get("/",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("some body", "text/plain"); });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  for (bool stop_at_head : {true, false}) {
    int chunks = 0;
    StreamHandlers handlers;
    // Returning false from on_head ends the request before any chunk is delivered; in the other
    // round, returning false from the first on_chunk ends it there.
    handlers.on_head = [&](const HttpResponseHead&) { return !stop_at_head; };
    handlers.on_chunk = [&](std::string_view) {
      ++chunks;
      return false;
    };
    auto r = rt.block_on(client.stream(get(srv.url("/")), std::move(handlers)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
    EXPECT_EQ(chunks, stop_at_head ? 0 : 1);
  }
  // The client stays usable.
  auto after = send(rt, client, get(srv.url("/")));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->body, "some body");
}

// The handler is held by the gate, so only the 150 ms client-wide total limit or the 300 ms
// per-request idle limit can end the request.
TEST(HttpClient, TimeLimitsEndWithTimeout) {
  LoopbackServer<> srv;
  Gate gate;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  srv.start();
  Runtime rt;
  {
    HttpClientOptions options;
    options.total_timeout = 150ms;
    HttpClient total(rt, options);
    auto r = send(rt, total, get(srv.url("/slow")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  }
  {
    HttpClient idle(rt);
    HttpRequest req = get(srv.url("/slow"));
    req.idle_timeout = 300ms;
    auto r = send(rt, idle, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  }
  // Releases the held handlers so the server's stop does not wait out their 10 s.
  gate.open();
}

// The time after which curl says a request ended ("... after 200 ms: ..."),
// or a huge number when it does not say.
long ended_after_ms(const std::string& message) {
  std::smatch m;
  // No match returns 1000000000, which fails any EXPECT_LT below.
  if (!std::regex_search(message, m, std::regex(R"(after (\d+) ms)"))) return 1'000'000'000;
  return std::stol(m[1].str());
}

// The request's own limits replace the client's: a connect limit ends a
// connection that never completes (the client's generous total limit would
// come much later), and a request's total limit ends a slow answer of a
// client that has none.
TEST(HttpClient, RequestTimeLimitsReplaceTheClients) {
  // UnansweredListener takes connections that never complete, so only a connect limit ends them.
  // In the first case the request's 200 ms limit replaces the client's 60 s total, and in the
  // second the client's own connect limit does the same.
  Runtime rt;
  {
    UnansweredListener listener;
    HttpClientOptions options;
    options.total_timeout = 60s;
    HttpClient client(rt, options);
    HttpRequest req = get(listener.url("/"));
    req.connect_timeout = 200ms;
    auto r = send(rt, client, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
    // An end well under 60000 ms shows the 200 ms connect limit fired, not the 60 s total.
    EXPECT_LT(ended_after_ms(r.error().message), 60'000) << r.error().message;
  }
  {
    UnansweredListener listener;
    HttpClientOptions options;
    options.connect_timeout = 200ms;
    options.total_timeout = 60s;
    HttpClient client(rt, options);
    auto r = send(rt, client, get(listener.url("/")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
    EXPECT_LT(ended_after_ms(r.error().message), 60'000) << r.error().message;
  }
  LoopbackServer<> srv;
  Gate gate;
  srv.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  srv.start();
  {
    HttpClient client(rt);
    HttpRequest req = get(srv.url("/slow"));
    // The client has no total limit of its own, so only this per-request limit can end the held
    // request.
    req.total_timeout = 150ms;
    auto r = send(rt, client, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
  }
  gate.open();
}

TEST(HttpClient, ClosingTheClientOrCancellingTheTaskAbortsRunningRequests) {
  LoopbackServer<> srv;
  Gate gate;
  srv.server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    gate.arrive();
    gate.wait();
    res.set_content("too late", "text/plain");
  });
  srv.start();
  Runtime rt;

  // The client is held in a unique_ptr so the test can destroy it while requests are still
  // running.
  auto client = std::make_unique<HttpClient>(rt);
  std::promise<std::expected<HttpResponse, HttpError>> cancelled;
  auto cancelled_result = cancelled.get_future();
  TaskHandle handle = rt.spawn_fn([&]() -> Task<void> {
    HttpRequest request = get(srv.url("/hang"));
    auto result = co_await client->send(std::move(request));
    cancelled.set_value(std::move(result));
  });
  // Waits until the request has reached the handler, so the cancel hits a transfer in progress.
  ASSERT_TRUE(gate.wait_arrivals(1));
  handle.cancel();
  auto c = cancelled_result.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, HttpErrorKind::Aborted);

  std::vector<std::future<std::expected<HttpResponse, HttpError>>> running;
  for (int i = 0; i < 3; ++i) running.push_back(send_async(rt, *client, get(srv.url("/hang"))));
  // Four arrivals means the cancelled request plus all three new ones are held at the server
  // before the client is destroyed.
  ASSERT_TRUE(gate.wait_arrivals(4));
  client.reset();
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
  }
  gate.open();
}

// Starts 200 requests at once. The pre-routing handler records each request's remote port, where
// distinct ports mean distinct connections, then returns Unhandled so the route still answers. At
// most 16 connections may be used.
TEST(HttpClient, ParallelRequestsShareFewConnections) {
  LoopbackServer<> srv;
  std::mutex mu;
  std::set<int> client_ports;
  srv.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.server.Get(R"(/item/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("item " + std::string(req.matches[1]), "text/plain");
  });
  srv.start();
  Runtime rt;
  HttpClient client(rt);
  constexpr int kRequests = 200;
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(send_async(rt, client, get(srv.url("/item/" + std::to_string(i)))));
  for (int i = 0; i < kRequests; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->body, "item " + std::to_string(i));
  }
  std::lock_guard lock(mu);
  EXPECT_LE(client_ports.size(), 16u);
  EXPECT_GE(client_ports.size(), 1u);
}

// Requests that follow each other reuse the easy handles of earlier ones: no
// method, body, header or time limit of one may carry over to the next, and
// the requests still share one connection.
TEST(HttpClient, EachRequestStartsFromCleanDefaultsAndSequentialOnesShareAConnection) {
  LoopbackServer<> srv;
  std::mutex mu;
  std::set<int> client_ports;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.insert(req.remote_port);
    std::string line = req.method + " " + req.path + " body=" + req.body + " x=" + req.get_header_value("X-Mark") +
                       " accept=" + req.get_header_value("Accept");
    seen.push_back(line);
    res.set_content("seen", "text/plain");
  };
  for (const char* path : {"/a", "/b"}) {
    srv.server.Get(path, record);
    srv.server.Post(path, record);
    srv.server.Put(path, record);
    srv.server.Delete(path, record);
  }
  srv.start();
  Runtime rt;
  HttpClient client(rt);

  struct Case {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"POST", "/a", {{"X-Mark", "1"}, {"Accept", "text/plain"}}, "first", "POST /a body=first x=1 accept=text/plain"},
      {"GET", "/b", {}, "", "GET /b body= x= accept="},
      {"PUT", "/a", {{"X-Mark", "3"}}, "third", "PUT /a body=third x=3 accept="},
      {"DELETE", "/b", {}, "", "DELETE /b body= x= accept="},
      {"GET", "/a", {}, "", "GET /a body= x= accept="},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      HttpRequest r = get(srv.url(c.path));
      r.method = c.method;
      r.headers = c.headers;
      r.body = c.body;
      auto result = send(rt, client, r);
      ASSERT_TRUE(result.has_value()) << c.expected << ": " << result.error().message;
      EXPECT_EQ(result->body, "seen");
    }
    // A stream its handler stops leaves nothing behind for the handle's next
    // request either.
    StreamHandlers stop{nullptr, [](std::string_view) { return false; }};
    auto stopped = rt.block_on(client.stream(get(srv.url("/a")), stop));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  }
  std::lock_guard lock(mu);
  // Each round adds five cases plus one stopped stream, which is 6 entries, so two rounds make 12.
  ASSERT_EQ(seen.size(), 2 * (cases.size() + 1));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // k = i % 6, so positions 5 and 11 hold the stopped streams.
    const std::size_t k = i % (cases.size() + 1);
    if (k == cases.size()) continue;  // the stopped stream
    EXPECT_EQ(seen[i], cases[k].expected) << i;
  }
  // Each stopped stream ends its connection (its answer was not read to the
  // end); everything else went over the one connection open at the time.
  EXPECT_EQ(client_ports.size(), 2u);
}

// With several multi handles the per-host cap still holds for the client as a
// whole, and requests to one host spread over all of them up to the cap.
TEST(HttpClient, TheHostCapHoldsAcrossMultiHandles) {
  // Each round starts cap + 3 requests, waits until `cap` of them are held at the server, then
  // opens the gate. Exactly `cap` running at once shows the cap was reached and never passed
  // across all multi handles. At most `cap` client ports shows connections were reused.
  LoopbackServer<> srv;
  std::mutex mu;
  std::shared_ptr<Gate> gate;
  std::set<int> client_ports;
  int running = 0;
  int most_running = 0;
  srv.server.Get("/hang", [&](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Gate> door;
    {
      std::lock_guard lock(mu);
      door = gate;
      client_ports.insert(req.remote_port);
      most_running = std::max(most_running, ++running);
    }
    door->arrive();
    door->wait();
    {
      std::lock_guard lock(mu);
      --running;
    }
    res.set_content("done", "text/plain");
  });
  srv.start();
  Runtime rt;
  // The (cap, multi handles) pairs cover more handles than the cap (3, 4), fewer (5, 2), and a cap
  // of one (1, 4).
  for (const auto& [cap, handles] : std::vector<std::pair<long, unsigned>>{{3, 4}, {5, 2}, {1, 4}}) {
    SCOPED_TRACE("cap " + std::to_string(cap) + ", " + std::to_string(handles) + " multi handles");
    // Each round gets a fresh Gate. A handler copies the shared pointer under the lock, so it
    // waits on the gate of the round it arrived in.
    auto current = std::make_shared<Gate>();
    {
      std::lock_guard lock(mu);
      gate = current;
      client_ports.clear();
      most_running = 0;
    }
    HttpClientOptions options;
    options.max_connections_per_host = cap;
    options.multi_handles = handles;
    HttpClient client(rt, options);
    std::vector<std::future<std::expected<HttpResponse, HttpError>>> futures;
    // With cap 3, for example, six requests start: three are held and three wait for a connection.
    for (long i = 0; i < cap + 3; ++i) futures.push_back(send_async(rt, client, get(srv.url("/hang"))));
    // As many as the cap allows reach the server at once, whichever multi
    // handle each went to; the rest wait for a connection.
    ASSERT_TRUE(current->wait_arrivals(static_cast<int>(cap)));
    current->open();
    for (auto& f : futures) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "done");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(most_running, cap);
    EXPECT_LE(client_ports.size(), static_cast<std::size_t>(cap));
  }
}

// Makes a self-signed certificate for `san` (e.g. "IP:127.0.0.1,DNS:localhost").
void make_certificate(const test::TempDir& dir, const std::string& san) {
  // Asks the openssl command for a P-256 key without a passphrase and a one-day certificate whose
  // subjectAltName is `san`. Its output is discarded and the file paths are single-quoted.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=test"
      " -addext subjectAltName=" +
      san + " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  // A non-zero exit status means no certificate was made.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(HttpClient, TlsChecksTheCertificateAndTheHostName) {
  struct Case {
    const char* name;
    std::string san;
    bool trusted;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"trusted test certificate", "IP:127.0.0.1,DNS:localhost", true, true},
      {"self-signed, not trusted", "IP:127.0.0.1,DNS:localhost", false, false},
      {"trusted but for another host", "DNS:other.example", true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    make_certificate(dir, c.san);
    LoopbackServer<httplib::SSLServer> srv((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(srv.server.is_valid()) << c.name;
    srv.server.Get("/secure",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("sealed", "text/plain"); });
    srv.start();
    Runtime rt;
    HttpClientOptions options;
    if (c.trusted) options.extra_ca_file = (dir / "cert.pem").string();
    HttpClient client(rt, options);
    // A second round checks that the first attempt's outcome does not change the next one.
    for (int round = 0; round < 2; ++round) {
      auto r = send(rt, client, get(srv.url("https", "/secure")));
      if (c.answered) {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->status(), 200);
        EXPECT_EQ(r->body, "sealed");
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r.error().reached) << c.name;
      }
    }
  }
}

// Over TLS a request waits for a handshake in progress to learn whether it
// can share that connection; on an HTTP/1.1 server (no HTTP/2 in ALPN) the
// requests must still run side by side once the handshake is done.
TEST(HttpClient, ParallelRequestsToAnHttp11TlsServerRunSideBySide) {
  test::TempDir dir;
  make_certificate(dir, "IP:127.0.0.1");
  LoopbackServer<httplib::SSLServer> srv((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(srv.server.is_valid());
  Gate gate;
  srv.server.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    gate.arrive();
    gate.wait();
    res.set_content("done", "text/plain");
  });
  srv.start();
  Runtime rt;
  HttpClientOptions options;
  options.extra_ca_file = (dir / "cert.pem").string();
  HttpClient client(rt, options);
  constexpr int kParallel = 4;
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> futures;
  for (int i = 0; i < kParallel; ++i) futures.push_back(send_async(rt, client, get(srv.url("https", "/hang"))));
  // All four must be held at the server at the same time, which fails if the handshake made them
  // run one by one.
  EXPECT_TRUE(gate.wait_arrivals(kParallel)) << "the requests were sent one after another";
  gate.open();
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "done");
  }
}

// nghttpd (Debian's nghttp2-server) as an HTTP/2-only server over TLS on
// loopback, its frame log written to a file. cpp-httplib speaks HTTP/1.1 only.
class Http2Server {
 public:
  // Picks a free port, then spawns nghttpd with -v logging on stdout redirected into the log file,
  // stderr sent to /dev/null, and the docs directory, key and certificate from `dir`.
  explicit Http2Server(const test::TempDir& dir) : log_path_((dir / "nghttpd.log").string()) {
    port_ = free_port();
    const std::string port = std::to_string(port_);
    const std::string docs = (dir / "docs").string();
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    std::vector<std::string> args = {"nghttpd", "--address=127.0.0.1", "-v", "-d", docs, port, key, cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves spawned_ false, so ready() returns false and the destructor has no
    // process to stop.
    spawned_ = posix_spawnp(&pid_, "nghttpd", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Http2Server() {
    if (!spawned_) return;
    // SIGTERM stops the server, and waitpid then reaps the child process.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // Waits until the server accepts connections.
  bool ready() const {
    if (!spawned_) return false;
    // Polls by connecting to the port until a connect succeeds or test::wait_until gives up.
    return test::wait_until([this] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in addr = loopback_address(port_);
      const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      return up;
    });
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // What the log shows so far: requests received (HEADERS frames from the
  // client) and the distinct sessions (connections) they came on.
  struct Seen {
    int requests = 0;
    std::set<std::string> sessions;
  };
  // Re-reads the whole log on each call. Each line matching "[id=N] ... recv HEADERS frame" counts
  // as one request on session N, so two requests on session 1 give requests 2 and sessions {"1"}.
  Seen seen() const {
    Seen s;
    std::ifstream in(log_path_);
    const std::regex line(R"(^\[id=(\d+)\] .* recv HEADERS frame)");
    std::string text;
    while (std::getline(in, text)) {
      std::smatch m;
      if (std::regex_search(text, m, line)) {
        ++s.requests;
        s.sessions.insert(m[1]);
      }
    }
    return s;
  }
  // Waits until the log shows `n` requests (the log is written as frames go).
  Seen wait_requests(int n) const {
    Seen s;
    // The last snapshot is returned even if the wait runs out, so the caller's EXPECT shows the
    // shortfall.
    test::wait_until([&] {
      s = seen();
      return s.requests >= n;
    });
    return s;
  }

 private:
  // Binds to port 0 to learn a free port number, then closes the socket so nghttpd can bind that
  // port.
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address();
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool spawned_ = false;
};

TEST(HttpClient, UsesHttp2WhereOfferedAndMultiplexesRequestsOnFewConnections) {
  test::TempDir dir;
  make_certificate(dir, "IP:127.0.0.1");
  std::filesystem::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "hello.txt") << "over two";
  Http2Server srv(dir);
  ASSERT_TRUE(srv.ready()) << "nghttpd did not start (package nghttp2-server, scripts/install-deps)";
  Runtime rt;
  HttpClientOptions options;
  options.extra_ca_file = (dir / "cert.pem").string();
  HttpClient client(rt, options);

  // One after another: one HTTP/2 connection carries them all.
  for (int i = 0; i < 5; ++i) {
    // Five requests in a row must share one session in the server's log.
    auto r = send(rt, client, get(srv.url("/hello.txt")));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->body, "over two");
  }
  auto seen = srv.wait_requests(5);
  EXPECT_EQ(seen.requests, 5) << "an HTTP/2 server received fewer HTTP/2 requests than were sent";
  EXPECT_EQ(seen.sessions.size(), 1u);

  // Started together: streams on at most one connection per multi handle.
  constexpr int kParallel = 40;
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> futures;
  for (int i = 0; i < kParallel; ++i) futures.push_back(send_async(rt, client, get(srv.url("/hello.txt"))));
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->body, "over two");
  }
  seen = srv.wait_requests(5 + kParallel);
  EXPECT_EQ(seen.requests, 5 + kParallel);
  // The session count covers all 45 requests, including the first five.
  EXPECT_LE(seen.sessions.size(), static_cast<std::size_t>(options.multi_handles));
}

// How far a failed request got: `reached` is true only once the request was
// being sent on a connection (a new one or one reused), false for anything
// that failed before (connect, TLS, a request that cannot be formed; a name
// lookup is not tried here: it would leave the machine).
TEST(HttpClient, AFailedRequestTellsWhetherItMayHaveReachedTheServer) {
  test::TempDir dir;
  make_certificate(dir, "IP:127.0.0.1");
  LoopbackServer<httplib::SSLServer> untrusted((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  untrusted.start();
  LoopbackServer<> slow;
  auto gate = std::make_shared<Gate>();
  slow.server.Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate->wait();
    res.set_content("late", "text/plain");
  });
  slow.start();
  // An empty reply makes RawServer read the request and then close without answering.
  RawServer closes_after_request("");
  RawServer cut_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  UnansweredListener unanswered;
  int closed_port = 0;
  {
    RawServer gone("");
    closed_port = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }

  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
    bool reached;
  };
  HttpRequest bad_header = get(slow.url("/slow"));
  bad_header.headers = {{"X-Value", "a\nb"}};
  HttpRequest connect_timeout = get(unanswered.url("/"));
  connect_timeout.connect_timeout = 200ms;
  HttpRequest unanswered_request = get(slow.url("/slow"));
  // The slow handler waits at the gate, so this 200 ms limit expires after the request was sent.
  unanswered_request.total_timeout = 200ms;
  const std::vector<Case> cases = {
      {"connection refused", get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), HttpErrorKind::NoAnswer,
       false},
      {"connect time-out", connect_timeout, HttpErrorKind::Timeout, false},
      {"invalid header value", bad_header, HttpErrorKind::InvalidRequest, false},
      {"certificate not trusted", get(untrusted.url("https", "/")), HttpErrorKind::Tls, false},
      {"no answer in time", unanswered_request, HttpErrorKind::Timeout, true},
      {"closed after the request", get(closes_after_request.url()), HttpErrorKind::NoAnswer, true},
      {"cut mid-body", get(cut_mid_body.url()), HttpErrorKind::NoAnswer, true},
  };
  Runtime rt;
  HttpClient client(rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = send(rt, client, c.request);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, c.kind) << whole.error().message;
    EXPECT_EQ(whole.error().reached, c.reached) << whole.error().message;
    auto streamed = rt.block_on(client.stream(c.request, StreamHandlers{}));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().reached, c.reached) << streamed.error().message;
  }
  // Releases the slow handler so the server stops promptly.
  gate->open();
}

// How a TLS handshake ends, against a real TLS listener on 127.0.0.1 whose
// certificate (made here) the client trusts through its CA setting. The
// connection under it reset or closed during the handshake is a connection
// that ended before any request went (no answer, not reached, like a refused
// connect), so it is worth trying again; a handshake the server refuses by
// protocol (an alert) and a certificate the client does not trust are TLS
// refusals, and not reached either. The same listener serving completes the
// request, so the trust is in place and the mode alone decides.
TEST(HttpClient, AHandshakeCutOffIsNotATlsRefusal) {
  using Mode = test::TlsListener::Mode;
  test::TlsCertificate certificate;
  test::TlsCertificate other;
  struct Case {
    const char* name;
    Mode mode;
    const test::TlsCertificate& trusted;
    std::optional<HttpErrorKind> kind;  // none: answered 201
    const char* text;                   // in the error's message
  };
  const std::vector<Case> cases = {
      {"handshake completed", Mode::Serve, certificate, std::nullopt, ""},
      {"connection reset during the handshake", Mode::ResetOnHello, certificate, HttpErrorKind::NoAnswer,
       "TLS handshake cut off"},
      {"connection closed during the handshake", Mode::CloseOnHello, certificate, HttpErrorKind::NoAnswer,
       "TLS handshake cut off"},
      {"handshake refused by an alert", Mode::RefuseByAlert, certificate, HttpErrorKind::Tls, "alert"},
      {"certificate not trusted", Mode::Serve, other, HttpErrorKind::Tls, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener always presents `certificate`. The row's `trusted` decides which CA the client
    // is given, so the last row trusts a different certificate.
    test::TlsListener listener(certificate, c.mode);
    Runtime rt;
    HttpClientOptions options;
    options.extra_ca_file = c.trusted.ca_file();
    HttpClient client(rt, options);
    HttpRequest post = get(listener.url() + "/rest/v1/t");
    post.method = "POST";
    post.body = "{}";
    // Two rounds with both send and stream check that a failed handshake leaves nothing that
    // changes the next attempt.
    for (int round = 0; round < 2; ++round) {
      auto whole = send(rt, client, post);
      auto streamed = rt.block_on(client.stream(post, StreamHandlers{}));
      if (!c.kind) {
        ASSERT_TRUE(whole.has_value()) << whole.error().message;
        EXPECT_EQ(whole->status(), 201);
        ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
        continue;
      }
      auto check = [&](const auto& r) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *c.kind) << r.error().message;
        EXPECT_FALSE(r.error().reached) << r.error().message;
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
      };
      check(whole);
      check(streamed);
    }
    EXPECT_GE(listener.accepted(), 1);
    // Only the serving mode with trust in place completes a handshake at the listener; no failing
    // row does.
    EXPECT_EQ(listener.handshakes() > 0, !c.kind.has_value());
  }
}

// A request sent on a connection that an earlier request opened has been
// sent all the same (no connect of its own happened): over HTTP/1.1
// keep-alive and as a further stream of an HTTP/2 connection.
TEST(HttpClient, ARequestOnAReusedConnectionThatGetsNoAnswerMayHaveReachedTheServer) {
  Runtime rt;
  {
    LoopbackServer<> srv;
    auto gate = std::make_shared<Gate>();
    std::mutex mu;
    std::set<int> client_ports;
    srv.server.Get("/(ok|slow)", [&, gate](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        client_ports.insert(req.remote_port);
      }
      if (req.matches[1] == "slow") gate->wait();
      res.set_content("fine", "text/plain");
    });
    srv.start();
    HttpClient client(rt);
    // The first request opens the connection that the slow request then reuses.
    ASSERT_TRUE(send(rt, client, get(srv.url("/ok"))).has_value());
    HttpRequest slow = get(srv.url("/slow"));
    slow.total_timeout = 200ms;
    auto r = send(rt, client, slow);
    // The gate is opened before the asserts, so the held handler is released even if one of them
    // fails.
    gate->open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    // The request went out on a reused connection and was sent, so it counts as reached even
    // though no connect of its own happened.
    EXPECT_TRUE(r.error().reached);
    std::lock_guard lock(mu);
    // One client port shows the slow request used the connection opened by /ok.
    EXPECT_EQ(client_ports.size(), 1u) << "the second request did not reuse the connection";
  }
  {
    // nghttpd reads a file to answer it: a named pipe nobody writes to holds
    // its answer back.
    test::TempDir dir;
    make_certificate(dir, "IP:127.0.0.1");
    std::filesystem::create_directories(dir / "docs");
    std::ofstream(dir / "docs" / "hello.txt") << "over two";
    // nghttpd's open of a FIFO for reading blocks until some process opens it for writing, so the
    // answer to /held never comes.
    ASSERT_EQ(::mkfifo((dir / "docs" / "held").c_str(), 0600), 0);
    Http2Server srv(dir);
    ASSERT_TRUE(srv.ready()) << "nghttpd did not start (package nghttp2-server, scripts/install-deps)";
    HttpClientOptions options;
    options.extra_ca_file = (dir / "cert.pem").string();
    HttpClient client(rt, options);
    ASSERT_TRUE(send(rt, client, get(srv.url("/hello.txt"))).has_value());
    HttpRequest held = get(srv.url("/held"));
    held.total_timeout = 300ms;
    auto r = send(rt, client, held);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << r.error().message;
    EXPECT_TRUE(r.error().reached);
    auto seen = srv.wait_requests(2);
    EXPECT_EQ(seen.requests, 2);
    // Two requests on one session show the held request was a further stream on the first
    // request's connection.
    EXPECT_EQ(seen.sessions.size(), 1u);
    // Let the server go on (its stop does not wait for the pipe either way).
    const int fd = ::open((dir / "docs" / "held").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace heathstall::core
