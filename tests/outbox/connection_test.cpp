/*
 * Tests the outbox connection tracking: ChannelHealth's state machine, the commands that report
 * and read the im channel, and the readiness probe of the data plane that drives the ai channel,
 * both alone and from the monitor loop. A RecordingEmitter installed on OutboxState captures every
 * event, so the tests compare whole event sequences. ReadinessServer is a real loopback HTTP
 * server whose status, delay and received request heads the tests control. Async code runs on a
 * core::Runtime through block_on or spawn, and each fixture shuts the runtime down in TearDown.
 */
#include "outbox/connection.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection_commands.hpp"
#include "support/wait.hpp"

namespace heathstall::outbox {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Records every event; lets a test wait for a number of them.
class RecordingEmitter final : public core::EventEmitter {
 public:
  // Appends under the lock but notifies after releasing it, so a woken waiter can take the mutex
  // at once; each event is stored in the same shape that connection_event builds.
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
    }
    cv_.notify_all();
    return {};
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events once there are at least `n` (or what came within a generous limit).
  std::vector<Json> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 60 seconds with whatever has arrived, so a missing event fails the assertions
    // instead of hanging the test; the predicate also guards against spurious wakeups.
    cv_.wait_for(lock, 60s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

Json connection_event(const char* channel, const char* state) {
  return Json{{"event", "outbox://connection"}, {"payload", {{"channel", channel}, {"state", state}}}};
}

// A plain HTTP/1.1 server on 127.0.0.1 with an ephemeral port: answers every
// request with the reply of `status`, after `delay`, and keeps each request head.
class ReadinessServer {
 public:
  explicit ReadinessServer(int status, std::chrono::milliseconds delay = 0ms) : status_(status), delay_(delay) {
    // Port 0 lets the kernel choose a free port, which getsockname reads back; the accept thread
    // starts last, once fd_ and port_ are set.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "loopback server could not listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Setting stopping_ and notifying lets serve threads that are waiting out their delay reply at
  // once. The accept thread is joined first because it is the only one that appends to
  // connections_.
  ~ReadinessServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    accept_thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Polls with a 20 ms timeout so that stopping_ is rechecked at least that often; each connection
  // gets its own thread, so one delayed reply does not block the others.
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      connections_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    std::string head;
    char buf[1024];
    // Reads until the blank line that ends the request head; a closed or failed read stops early
    // and records what arrived.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::unique_lock lock(mu_);
      // Stores the head without the blank line, then waits out delay_ under the lock, waking early
      // only when the server stops.
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      cv_.wait_for(lock, delay_, [&] { return stopping_; });
    }
    // Sends status_ with a fixed two-byte body and closes; MSG_NOSIGNAL keeps a client that has
    // already hung up, as after a timeout, from raising SIGPIPE.
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int status_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only, then joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, like requests_.
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

// A loopback address nobody listens on.
std::string closed_port_url() {
  // Binds port 0 to learn a free port, then closes the socket without listening, so connections to
  // that port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

enum class Op { Success, Failure, Offline, Connecting };

// Maps each Op onto the matching ChannelHealth call; each call returns a state only when the state
// changed, which is what the `reported` column checks.
std::optional<ConnectionState> apply(ChannelHealth& health, Op op) {
  switch (op) {
    case Op::Success: return health.record_success();
    case Op::Failure: return health.record_failure();
    case Op::Offline: return health.mark_offline();
    case Op::Connecting: return health.mark_connecting();
  }
  return std::nullopt;
}

TEST(ChannelHealthTest, FailureCountsGiveTheStateAndOnlyChangesAreReported) {
  using S = ConnectionState;
  struct Step {
    Op op;
    std::optional<S> reported;
    S state;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A success, then failures 1 to 9 stay degraded with only the first reported; failure 10 goes
  // offline, an 11th reports nothing, and a success resets the count so the next failure is
  // degraded again.
  std::vector<Step> nine_then_ten = {{Op::Success, S::Online, S::Online}, {Op::Failure, S::Degraded, S::Degraded}};
  for (int i = 2; i <= 9; ++i) nine_then_ten.push_back({Op::Failure, std::nullopt, S::Degraded});
  nine_then_ten.push_back({Op::Failure, S::Offline, S::Offline});
  nine_then_ten.push_back({Op::Failure, std::nullopt, S::Offline});
  nine_then_ten.push_back({Op::Success, S::Online, S::Online});
  nine_then_ten.push_back({Op::Failure, S::Degraded, S::Degraded});  // the count was reset

  // mark_connecting moves only from Offline, and mark_offline sets the failure count to ten, so
  // after it a single failure following Connecting goes straight back to Offline.
  const Case cases[] = {
      {"starts offline; success twice reports once",
       {{Op::Success, S::Online, S::Online}, {Op::Success, std::nullopt, S::Online}}},
      {"one to nine failures degraded, the tenth offline", nine_then_ten},
      {"connecting only from offline",
       {{Op::Connecting, S::Connecting, S::Connecting},
        {Op::Connecting, std::nullopt, S::Connecting},
        {Op::Success, S::Online, S::Online},
        {Op::Connecting, std::nullopt, S::Online},
        {Op::Failure, S::Degraded, S::Degraded},
        {Op::Connecting, std::nullopt, S::Degraded}}},
      {"offline sets the count to ten",
       {{Op::Offline, std::nullopt, S::Offline},
        {Op::Success, S::Online, S::Online},
        {Op::Offline, S::Offline, S::Offline},
        {Op::Failure, std::nullopt, S::Offline},
        {Op::Connecting, S::Connecting, S::Connecting},
        {Op::Failure, S::Offline, S::Offline}}},
      {"unreachable from start: connecting then degraded, then offline at ten",
       {{Op::Connecting, S::Connecting, S::Connecting},
        {Op::Failure, S::Degraded, S::Degraded},
        {Op::Connecting, std::nullopt, S::Degraded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelHealth health;
    // A new ChannelHealth starts Offline, so the first success is a reported change.
    EXPECT_EQ(health.current_state(), S::Offline);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(apply(health, c.steps[i].op), c.steps[i].reported);
      EXPECT_EQ(health.current_state(), c.steps[i].state);
    }
  }
}

TEST(ChannelHealthTest, StateTexts) {
  EXPECT_EQ(connection_state_text(ConnectionState::Offline), "offline");
  EXPECT_EQ(connection_state_text(ConnectionState::Connecting), "connecting");
  EXPECT_EQ(connection_state_text(ConnectionState::Online), "online");
  EXPECT_EQ(connection_state_text(ConnectionState::Degraded), "degraded");
}

class ConnectionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { state_->set_emitter(emitter_); }
  void TearDown() override { rt_.shutdown(); }

  OutboxResult<void> set_im(std::string status) {
    return rt_.block_on(vdk_set_im_connection(state_, tracker_, std::move(status)));
  }
  Json snapshot() { return Json(rt_.block_on(vdk_connection_state(tracker_)).to_ordered_json()); }

  core::Runtime rt_;
  // The outbox starts disabled; these tests use only its emitter and its wake listeners.
  std::shared_ptr<OutboxState> state_ = std::make_shared<OutboxState>(OutboxStatus::disabled("no database"));
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
};

TEST_F(ConnectionCommandTest, ImReportsMoveTheImChannelAndEmitOnlyChanges) {
  EXPECT_EQ(snapshot(), (Json{{"ai", "offline"}, {"im", "offline"}}));
  // Turning online also wakes the rows that wait for the service, once per change.
  std::atomic<int> woken{0};
  state_->add_wake_listener([&](OutboxWake why) {
    if (why == OutboxWake::ConnectionBack) woken.fetch_add(1);
  });
  struct Step {
    const char* status;
    const char* emitted;  // nullptr: no event
  };
  // Traced: online from offline is reported; 'connecting' changes nothing unless offline;
  // 'degraded' counts one failure; 'offline' sets the count to ten, so a later 'degraded' stays
  // offline silently; 'reconnecting' is a failure too, and at that count it goes offline.
  const Step steps[] = {
      {"online", "online"},     {"online", nullptr},       {"connecting", nullptr},   {"degraded", "degraded"},
      {"connecting", nullptr},  {"offline", "offline"},    {"degraded", nullptr},     {"connecting", "connecting"},
      {"reconnecting", "offline"}, {"online", "online"},
  };
  std::vector<Json> expected;
  int wakes = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status);
    ASSERT_TRUE(set_im(s.status));
    if (s.emitted != nullptr) expected.push_back(connection_event("im", s.emitted));
    if (s.emitted != nullptr && std::string_view(s.emitted) == "online") ++wakes;
    EXPECT_EQ(emitter_->events(), expected);
    EXPECT_EQ(woken.load(), wakes);
  }
  // Nine failures after online: degraded once; the tenth goes offline.
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(set_im(i % 2 ? "degraded" : "reconnecting"));
  expected.push_back(connection_event("im", "degraded"));
  EXPECT_EQ(emitter_->events(), expected);
  EXPECT_EQ(snapshot(), (Json{{"ai", "offline"}, {"im", "degraded"}}));
  ASSERT_TRUE(set_im("degraded"));
  expected.push_back(connection_event("im", "offline"));
  EXPECT_EQ(emitter_->events(), expected);
  // im reports never touch the ai channel, which is still in its initial Offline state.
  EXPECT_EQ(tracker_->ai.current_state(), ConnectionState::Offline);
}

TEST_F(ConnectionCommandTest, UnknownStatusIsRefusedAndChangesNothing) {
  ASSERT_TRUE(set_im("online"));
  const std::size_t before = emitter_->events().size();
  // Matching is exact and case-sensitive; each refusal is InvalidArgument and quotes the status as
  // given.
  for (const char* status : {"Online", "OFFLINE", "", " online", "lost"}) {
    SCOPED_TRACE(status);
    auto r = set_im(status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(),
              (Json{{"kind", "InvalidArgument"}, {"detail", std::string("unknown im connection status '") + status + "'"}}));
    EXPECT_EQ(tracker_->im.current_state(), ConnectionState::Online);
  }
  EXPECT_EQ(emitter_->events().size(), before);
  // The count was not touched either: one failure is still only degraded.
  ASSERT_TRUE(set_im("degraded"));
  EXPECT_EQ(tracker_->im.current_state(), ConnectionState::Degraded);
}

TEST_F(ConnectionCommandTest, NoEmitterDropsTheEvent) {
  // An OutboxState without an emitter still updates the tracker but drops the event; the fixture's
  // emitter was never attached to `bare`, so it stays empty.
  auto bare = std::make_shared<OutboxState>(OutboxStatus::disabled("no database"));
  ASSERT_TRUE(rt_.block_on(vdk_set_im_connection(bare, tracker_, "online")));
  EXPECT_EQ(tracker_->im.current_state(), ConnectionState::Online);
  EXPECT_TRUE(emitter_->events().empty());
}

TEST(ReadinessUrlTest, TrailingSlashesAreRemovedBeforeThePath) {
  // Every trailing slash is stripped before '/ready' is appended, while doubled slashes inside the
  // path are kept.
  EXPECT_EQ(readiness_url("http://127.0.0.1:9"), "http://127.0.0.1:9/ready");
  EXPECT_EQ(readiness_url("http://127.0.0.1:9/"), "http://127.0.0.1:9/ready");
  EXPECT_EQ(readiness_url("http://127.0.0.1:9///"), "http://127.0.0.1:9/ready");
  EXPECT_EQ(readiness_url("http://127.0.0.1:9/base//"), "http://127.0.0.1:9/base/ready");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { state_->set_emitter(emitter_); }
  void TearDown() override { rt_.shutdown(); }

  // A probe needs an account, an access token and a data plane URL; the token is set so that the
  // tests can check it is never sent.
  void set_data_plane(std::string url) {
    state_->set_current_account("acct");
    state_->set_access_token("token-1");
    state_->set_data_plane_url(std::move(url));
    state_->set_supabase_url("http://127.0.0.1:1");
  }
  // The probe runs in a coroutine on the runtime, and the client's total timeout limits how long a
  // slow server can hold it.
  void probe(std::chrono::milliseconds timeout = 5'000ms) {
    core::HttpClientOptions options;
    options.total_timeout = timeout;
    core::HttpClient client(rt_, options);
    auto task = [this, &client]() -> core::Task<void> { co_await probe_data_plane(*tracker_, *state_, client); };
    rt_.block_on(task());
  }

  core::Runtime rt_;
  std::shared_ptr<OutboxState> state_ = std::make_shared<OutboxState>(OutboxStatus::disabled("no database"));
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
};

TEST_F(ProbeTest, StatusDecidesSuccessOrFailure) {
  struct Case {
    int status;
    const char* final_state;
  };
  // Any 2xx status, up to 299, succeeds; redirects and client or server errors are failures. A
  // fresh tracker and emitter per case make every first probe start from Offline.
  for (const Case c : {Case{200, "online"}, Case{204, "online"}, Case{299, "online"}, Case{503, "degraded"},
                       Case{404, "degraded"}, Case{301, "degraded"}}) {
    SCOPED_TRACE(c.status);
    ReadinessServer server(c.status);
    auto tracker = std::make_shared<ConnectionTracker>();
    tracker_ = tracker;
    auto emitter = std::make_shared<RecordingEmitter>();
    state_->set_emitter(emitter);
    // The trailing slashes check that the probe builds its address with readiness_url.
    set_data_plane(server.url() + "///");
    probe();
    EXPECT_EQ(emitter->events(),
              (std::vector<Json>{connection_event("ai", "connecting"), connection_event("ai", c.final_state)}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A bare GET of /ready: no credentials, no body.
    EXPECT_EQ(requests[0].rfind("GET /ready HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[0].find("token-1"), std::string::npos);
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    // Probing touches only the ai channel.
    EXPECT_EQ(tracker->im.current_state(), ConnectionState::Offline);
  }
}

TEST_F(ProbeTest, TimeOutAndNoAnswerAreFailures) {
  ReadinessServer slow(200, 3'000ms);
  set_data_plane(slow.url());
  // A 300 ms total timeout against a 3 s delay makes the probe time out; the server's destructor
  // then cuts its own wait short.
  probe(300ms);
  EXPECT_EQ(emitter_->events(),
            (std::vector<Json>{connection_event("ai", "connecting"), connection_event("ai", "degraded")}));

  // A refused connection is a second failure: the channel stays degraded and no event follows,
  // because neither connecting, which starts only from offline, nor degraded is a change.
  set_data_plane(closed_port_url());
  probe();
  EXPECT_EQ(emitter_->events().size(), 2u);  // degraded stays degraded
  EXPECT_EQ(tracker_->ai.current_state(), ConnectionState::Degraded);
}

TEST_F(ProbeTest, NoSessionContextSendsNothingAndKeepsTheState) {
  ReadinessServer server(200);
  set_data_plane(server.url());
  probe();
  ASSERT_EQ(tracker_->ai.current_state(), ConnectionState::Online);
  state_->clear_session();
  // Without a session no request goes out, and neither success nor failure is recorded.
  for (int i = 0; i < 3; ++i) probe();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(emitter_->events().size(), 2u);
  EXPECT_EQ(tracker_->ai.current_state(), ConnectionState::Online);
}

TEST_F(ProbeTest, MonitorFeedsTheAiChannelOnEveryTick) {
  ConnectionMonitorOptions options;
  options.interval = 20ms;
  options.probe_timeout = 2'000ms;

  // Unreachable from the start: connecting, degraded, nothing for failures 2
  // to 9, offline at the tenth, then connecting + offline on every tick.
  set_data_plane(closed_port_url());
  auto handle = rt_.spawn(connection_monitor_loop(rt_, tracker_, state_, options));
  auto events = emitter_->wait_for(6);
  // Cancelling only asks the loop to stop, so it is waited for below before the data plane and the
  // emitter are replaced; otherwise the old loop could emit into the new emitter.
  handle.cancel();
  ASSERT_GE(events.size(), 6u);
  const std::vector<Json> expected = {connection_event("ai", "connecting"), connection_event("ai", "degraded"),
                                      connection_event("ai", "offline"),    connection_event("ai", "connecting"),
                                      connection_event("ai", "offline"),    connection_event("ai", "connecting")};
  EXPECT_EQ(std::vector<Json>(events.begin(), events.begin() + 6), expected);
  while (!handle.is_finished()) std::this_thread::sleep_for(5ms);

  // Reachable: connecting then online once, and quiet while probes succeed.
  ReadinessServer server(204);
  // A new tracker starts Offline, so the first success is reported again.
  auto tracker = std::make_shared<ConnectionTracker>();
  auto emitter = std::make_shared<RecordingEmitter>();
  state_->set_emitter(emitter);
  set_data_plane(server.url());
  auto reachable = rt_.spawn(connection_monitor_loop(rt_, tracker, state_, options));
  emitter->wait_for(2);
  while (server.requests().size() < 5) std::this_thread::sleep_for(5ms);
  reachable.cancel();
  while (!reachable.is_finished()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emitter->events(),
            (std::vector<Json>{connection_event("ai", "connecting"), connection_event("ai", "online")}));
  EXPECT_EQ(tracker->ai.current_state(), ConnectionState::Online);
}

// The first probe does not wait for a period: it runs at the start, and a
// session context that names a data plane not probed yet (the first one after
// a start without a context, another account's) is probed at once. A probe
// that turns the channel online wakes the rows that wait for the service.
TEST_F(ProbeTest, MonitorProbesAtStartAndWhenAContextNamesANewDataPlane) {
  ConnectionMonitorOptions options;
  // A one-hour interval means every probe seen here comes from the start or from a new data plane,
  // not from the timer.
  options.interval = std::chrono::hours(1);
  std::atomic<int> woken{0};
  state_->add_wake_listener([&](OutboxWake why) {
    if (why == OutboxWake::ConnectionBack) woken.fetch_add(1);
  });
  auto set_context = [this](const std::string& data_plane) {
    ASSERT_TRUE(rt_.block_on(vdk_set_session_context(state_, "acct", "token-1", data_plane, "http://127.0.0.1:1")));
  };

  // Started without a context: the context's data plane is probed at once.
  ReadinessServer first(200);
  auto monitor = rt_.spawn(connection_monitor_loop(rt_, tracker_, state_, options));
  set_context(first.url());
  auto events = emitter_->wait_for(2);
  EXPECT_EQ(events, (std::vector<Json>{connection_event("ai", "connecting"), connection_event("ai", "online")}));
  EXPECT_EQ(first.requests().size(), 1u);
  // The wake-up follows the event.
  EXPECT_TRUE(heathstall::test::wait_until([&] { return woken.load() == 1; }));

  // Another data plane: probed at once too.
  ReadinessServer second(204);
  set_context(second.url());
  ASSERT_TRUE(heathstall::test::wait_until([&] { return second.requests().size() == 1; }));
  monitor.cancel();
  ASSERT_TRUE(heathstall::test::wait_until([&] { return monitor.is_finished(); }));

  // Started with a context already set: the first probe runs at the start.
  auto restarted = rt_.spawn(connection_monitor_loop(rt_, std::make_shared<ConnectionTracker>(), state_, options));
  // The restarted loop, with a fresh tracker, probes the current context's plane (the second
  // server) at its start, while the first server receives nothing more.
  ASSERT_TRUE(heathstall::test::wait_until([&] { return second.requests().size() == 2; }));
  restarted.cancel();
  ASSERT_TRUE(heathstall::test::wait_until([&] { return restarted.is_finished(); }));
  EXPECT_EQ(first.requests().size(), 1u);
}

}  // namespace
}  // namespace heathstall::outbox
