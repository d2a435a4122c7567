/*
 * Drives the IM range-fetch command end to end against a loopback HTTP server. Each test signs the
 * shared OutboxState in and points its Supabase URL at a RangeServer. It then runs
 * vdk_im_fetch_range on the process-wide runtime and checks four things: the request head the
 * server kept, the returned FetchRangeResult or error, the events a RecordingEmitter collected,
 * and the cursor and gap rows left in the pool. Table-driven cases share one conversation id, so
 * they empty both tables and install a fresh emitter and server per case. Smaller tests cover the
 * URL builder, argument parsing and the DM id form check on their own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "outbox/connection_commands.hpp"
#include "outbox/outbox_fixture.hpp"

namespace heathstall::outbox {
namespace {

using core::Json;

// Both ids are 36-character hyphenated hex strings, so kConv passes the DM form check
// "uuid1:uuid2".
const std::string kUserA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUserB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kConv = kUserA + ":" + kUserB;

// Every test here runs on this one runtime, with the fixture's client on it.
core::Runtime& process_runtime() {
  // Allocated once and never destroyed, so the runtime stays valid for every fixture's client_
  // until the process exits.
  static core::Runtime* const rt = new core::Runtime();
  return *rt;
}

// Stores each emitted event as {"event", "payload"}, the same shape detected() and filled() build,
// so a whole event list can be compared with one EXPECT_EQ.
class RecordingEmitter final : public core::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    // The mutex guards events_ between emit and events(); events() hands back a copy taken under
    // the lock.
    std::lock_guard lock(mu_);
    events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
    return {};
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> events_;
};

// A plain HTTP/1.1 server on 127.0.0.1 with an ephemeral port. Every request
// gets the fixed answer; each request head is kept as it arrived.
class RangeServer {
 public:
  // Binding port 0 on loopback lets the kernel choose the port, and getsockname reads it back for
  // url(). The accept thread starts last, after fd_ and port_ are set.
  RangeServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "loopback server could not listen";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RangeServer() {
    // The loop sees stopping_ within one 20 ms poll timeout, so the join returns soon; the
    // listening socket is closed only after the thread can no longer use it.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // Without the timeout accept would block, and the destructor's stop flag would never be
      // seen.
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends the head; a request body is never read. If the peer
      // closes first, the partial head is kept whole, because find returns npos and substr then
      // takes everything.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      // The reason phrase is always "Whatever", so status texts such as "401 Unauthorized" in the
      // error tests must come from the client, not from this reply. Connection: close plus the
      // close below give exactly one request per connection.
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Each row carries an extra "body" field, so the tests also show that fields other than seq are
// ignored by the parser.
std::string rows(std::initializer_list<std::int64_t> seqs) {
  Json list = Json::array();
  for (auto s : seqs) list.push_back(Json{{"seq", s}, {"body", "ignored"}});
  return list.dump();
}

// Builds the gap_detected event expected for kConv, in the shape RecordingEmitter stores.
Json detected(std::int64_t start, std::int64_t end) {
  return Json{{"event", "im://gap_detected"},
              {"payload", {{"conversation_id", kConv}, {"gap_start", start}, {"gap_end", end}}}};
}
// Builds the gap_filled event expected for kConv; cleared is the number of gap rows deleted.
Json filled(std::int64_t from, std::int64_t to, std::uint64_t cleared) {
  return Json{{"event", "im://gap_filled"},
              {"payload", {{"conversation_id", kConv}, {"from_seq", from}, {"to_seq", to}, {"gaps_cleared", cleared}}}};
}

class RangeFetchTest : public test::OutboxEnvTest {
 protected:
  // Gaps found during a fetch are stamped with this value, the fixture's seconds value in
  // milliseconds, as remaining_gaps shows.
  static constexpr std::int64_t kNowMs = kNowSeconds * 1'000;

  void SetUp() override {
    OutboxEnvTest::SetUp();
    PoolSettings settings;
    settings.max_size = 3;
    auto pool = open_outbox_pool(settings);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    // The state starts ready with the pool and has the shared emitter_ set; cases that need their
    // own record replace it.
    state_ = std::make_shared<OutboxState>(OutboxStatus::ready(pool_));
    state_->set_emitter(emitter_);
  }
  void TearDown() override {
    // State and pool are dropped before the base TearDown, so none is still held when the
    // environment is torn down.
    state_.reset();
    pool_.reset();
    OutboxEnvTest::TearDown();
  }

  // Token and Supabase URL are what the fetch needs; ArgumentsAreCheckedBeforeAnyRequest shows
  // that a URL without a token still counts as no session.
  void sign_in(const std::string& supabase_url, const std::string& token = "tok-123") {
    state_->set_current_account("acct");
    state_->set_access_token(token);
    state_->set_data_plane_url("http://127.0.0.1:1");
    state_->set_supabase_url(supabase_url);
  }
  // A passed state overrides state_, which lets a disabled state be used while the fixture's
  // client is kept.
  OutboxResult<FetchRangeResult> fetch(std::string id, std::int64_t from, std::int64_t to,
                                       std::shared_ptr<OutboxState> state = nullptr) {
    return process_runtime().block_on(
        vdk_im_fetch_range(client_, state ? state : state_, ImFetchRangeArgs{std::move(id), from, to}));
  }
  // Writes the cursor row with last_updated 1 and one gap row per entry, with values in table
  // column order: conversation, start, end, detected_at.
  void seed(std::int64_t cursor, std::vector<Gap> gaps) {
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    auto ins = (*lease)->prepare("INSERT INTO im_inbox_cursor VALUES (?1, ?2, 1)");
    ASSERT_TRUE(ins->bind_text(1, kConv) && ins->bind_int64(2, cursor) && ins->run());
    for (const auto& g : gaps) {
      auto gap = (*lease)->prepare("INSERT INTO im_inbox_gaps VALUES (?1, ?2, ?3, ?4)");
      ASSERT_TRUE(gap->bind_text(1, kConv) && gap->bind_int64(2, g.gap_start) && gap->bind_int64(3, g.gap_end) &&
                  gap->bind_int64(4, g.detected_at) && gap->run());
    }
  }
  // Returns -1 when the cursor cannot be read, so a read failure is told apart from the 0 of an
  // unseen conversation.
  std::int64_t last_seq() {
    auto c = read_im_cursor(*pool_, kConv);
    return c ? c->last_seq : -1;
  }

  std::shared_ptr<OutboxPool> pool_;
  std::shared_ptr<OutboxState> state_;
  // Built on the process runtime with the options the range command uses.
  core::HttpClient client_{process_runtime(), im_range_client_options()};
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
};

TEST_F(RangeFetchTest, RequestCarriesThePathQueryAndCredentials) {
  RangeServer server(200, "[]");
  // The three trailing slashes are dropped before /rest/v1 is appended. The upper-case id goes
  // into the query as given: letters, hyphens and the colon are neither lower-cased nor escaped. A
  // negative from is sent as gte.-5, and the limit is fixed at 500.
  sign_in(server.url() + "///", "tok-123");
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E:" + kUserB;
  ASSERT_TRUE(fetch(upper, -5, 20));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server strips the blank line, so the last header has no CRLF of its own; adding one lets
  // every header be searched as "\r\n<name>: <value>\r\n".
  const std::string head = requests[0] + "\r\n";
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "GET /rest/v1/desktop_im_range?conversation_id=eq." + upper +
                "&seq=gte.-5&seq=lte.20&order=seq&limit=500 HTTP/1.1");
  // The same token is sent in both Authorization and apikey.
  EXPECT_NE(head.find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\napikey: tok-123\r\n"), std::string::npos) << head;
}

TEST_F(RangeFetchTest, ConversationIdCanNeverChangeTheQuery) {
  // &, =, #, the space and % itself are percent-encoded, so the injected text stays inside the
  // conversation_id value. A single trailing slash on the base is dropped, and a base without one
  // gets one.
  const std::string url = im_range_url("http://h/", "a&seq=gte.0&limit=1#x y=%", 1, 2);
  EXPECT_EQ(url,
            "http://h/rest/v1/desktop_im_range?conversation_id=eq.a%26seq%3Dgte.0%26limit%3D1%23x%20y%3D%25"
            "&seq=gte.1&seq=lte.2&order=seq&limit=500");
  EXPECT_EQ(im_range_url("http://h", kConv, 3, 3),
            "http://h/rest/v1/desktop_im_range?conversation_id=eq." + kConv + "&seq=gte.3&seq=lte.3&order=seq&limit=500");
}

TEST_F(RangeFetchTest, ArgumentsAreCheckedBeforeAnyRequest) {
  RangeServer server(200, "[]");
  sign_in(server.url());
  struct Case {
    std::string id;
    std::int64_t from, to;
    std::string detail;
  };
  // The form error quotes the id exactly as passed, leading space included.
  auto form = [](const std::string& id) { return "DM conversation_id must be uuid1:uuid2 format, got '" + id + "'"; };
  const std::string three = kConv + ":" + kUserA;
  const std::string short_part = kUserA.substr(1) + ":" + kUserB;
  const std::string bad_char = "g" + kUserA.substr(1) + ":" + kUserB;
  const std::string injected = kUserA + ":" + kUserB.substr(0, 35) + "&";
  // White-space-only ids count as empty. A third part, a 35-character first part, a non-hex
  // letter, a trailing & in place of the last character, a missing colon and a leading space each
  // fail the form check. to below from is refused even when both are negative.
  const Case cases[] = {
      {"  ", 1, 2, "conversation_id must be non-empty"},
      {"", 1, 2, "conversation_id must be non-empty"},
      {three, 1, 2, form(three)},
      {short_part, 1, 2, form(short_part)},
      {bad_char, 1, 2, form(bad_char)},
      {injected, 1, 2, form(injected)},
      {kUserA + kUserB, 1, 2, form(kUserA + kUserB)},
      {" " + kConv, 1, 2, form(" " + kConv)},
      {kConv, 5, 4, "fetch range invalid: to (4) < from (5)"},
      {kConv, -1, -2, "fetch range invalid: to (-2) < from (-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = fetch(c.id, c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), (Json{{"kind", "InvalidArgument"}, {"detail", c.detail}}));
  }
  // Every rejected call ended before the network, so the server recorded nothing.
  EXPECT_TRUE(server.requests().empty());

  // Without a session the command fails with NoSessionContext, again without contacting the
  // server.
  state_->clear_session();
  auto r = fetch(kConv, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::NoSessionContext);
  state_->set_supabase_url(server.url());  // a URL without a token is still no session
  r = fetch(kConv, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::NoSessionContext);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RangeFetchTest, FetchedNumbersAreObservedAndCoveredGapsCleared) {
  struct Case {
    const char* name;
    std::int64_t cursor;
    std::vector<Gap> gaps;
    std::string body;
    std::uint64_t applied;
    std::vector<Json> events;
    std::vector<Gap> remaining;
    std::int64_t cursor_after;
  };
  // Trace of "gap detected and filled by the same span": with cursor 2 and rows 1, 2, 5, the 1 and
  // 2 are stale, and 5 records gap 3..4 (applied 1). Clearing over the fetched span 1..5 then
  // deletes that new gap, so both events are sent and nothing remains. applied counts only
  // non-stale numbers, so a repeated 1 counts once, and white space around the body is accepted.
  const Case cases[] = {
      {"empty answer", 4, {{2, 3, 9}}, "[]", 0, {}, {{2, 3, 9}}, 4},
      {"gap detected and filled by the same span",
       2,
       {},
       rows({1, 2, 5}),
       1,
       {detected(3, 4), filled(1, 5, 1)},
       {},
       5},
      {"gap outside the span stays", 3, {{1, 2, 9}}, rows({7}), 1, {detected(4, 6)}, {{1, 2, 9}, {4, 6, kNowMs}}, 7},
      {"stale numbers still fill", 10, {{4, 6, 9}}, rows({4, 5, 6}), 0, {filled(4, 6, 1)}, {}, 10},
      {"a repeated number counts once", 0, {}, rows({1, 1, 2}), 2, {}, {}, 2},
      {"in order after a gap", 5, {{2, 3, 9}}, " [{\"seq\":6},{\"seq\":7}] \n", 2, {}, {{2, 3, 9}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All cases share one conversation id, so both tables are emptied before seeding.
      auto lease = pool_->acquire();
      ASSERT_TRUE((*lease)->execute_batch("DELETE FROM im_inbox_cursor; DELETE FROM im_inbox_gaps;"));
    }
    seed(c.cursor, c.gaps);
    auto emitter = std::make_shared<RecordingEmitter>();
    state_->set_emitter(emitter);
    RangeServer server(200, c.body);
    sign_in(server.url());
    // Clearing follows the fetched numbers, not the requested 1..100. With row 7, "gap outside the
    // span stays" records 4..6 and keeps 1..2, and no gap_filled event appears when nothing is
    // cleared.
    auto r = fetch(kConv, 1, 100);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->applied, c.applied);
    EXPECT_EQ(r->remaining_gaps, c.remaining);
    EXPECT_EQ(emitter->events(), c.events);
    EXPECT_EQ(last_seq(), c.cursor_after);
  }
}

TEST_F(RangeFetchTest, AnswerIsSerialisedWithItsFields) {
  // Row 3 lies outside the requested 1..1 yet is still observed: on a new conversation it records
  // gap 1..2 at kNowMs and counts as applied. to_ordered_json keeps the field names applied,
  // remaining_gaps, gap_start, gap_end and detected_at.
  RangeServer server(200, rows({3}));
  sign_in(server.url());
  auto r = fetch(kConv, 1, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json(r->to_ordered_json()),
            (Json{{"applied", 1}, {"remaining_gaps", {{{"gap_start", 1}, {"gap_end", 2}, {"detected_at", kNowMs}}}}}));
}

TEST_F(RangeFetchTest, FailedExchangesAndBadBodiesAreIoErrors) {
  struct Case {
    int status;
    std::string body;
    std::string detail;
  };
  // Non-2xx statuses, 302 included, fail with the status and its standard reason. Bodies that are
  // not an array of objects with an integer seq fail with "im range parse: " followed by the
  // reader's message.
  const Case cases[] = {
      {401, "{}", "im range fetch returned 401 Unauthorized"},
      {503, "[]", "im range fetch returned 503 Service Unavailable"},
      {302, "[]", "im range fetch returned 302 Found"},
      {200, "{\"seq\":1}", "im range parse: invalid type: map, expected a sequence"},
      {200, "[{\"seq\":\"1\"}]", "im range parse: invalid type: string \"1\", expected i64"},
      {200, "[{\"id\":1}]", "im range parse: missing field `seq`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RangeServer server(c.status, c.body);
    sign_in(server.url());
    auto r = fetch(kConv, 1, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OutboxErrorKind::Io);
    const auto* io = r.error().get_if<VdkOutboxError::Io>();
    ASSERT_NE(io, nullptr);
    // For the string-typed seq, only the start of the message is compared, up to the offending
    // value.
    if (c.detail.find("expected i64") != std::string::npos) {
      EXPECT_EQ(io->text.rfind("im range parse: invalid type: string \"1\"", 0), 0u) << io->text;
    } else {
      EXPECT_EQ(io->text, c.detail);
    }
  }
  // Not JSON at all, and JSON followed by more than white space: the reader's text.
  for (const char* body : {"not json", "[] []"}) {
    RangeServer server(200, body);
    sign_in(server.url());
    auto r = fetch(kConv, 1, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<VdkOutboxError::Io>()->text.rfind("im range parse: ", 0), 0u);
  }
  // Nothing answers.
  {
    // Binding port 0 and closing the socket at once yields a loopback port with no listener, so
    // the connection itself fails and the text starts "im range fetch: ".
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    sign_in("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto r = fetch(kConv, 1, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get_if<VdkOutboxError::Io>()->text.rfind("im range fetch: ", 0), 0u);
  }
  // No failure above sent an event or moved the cursor of kConv.
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_EQ(last_seq(), 0);
}

TEST_F(RangeFetchTest, DisabledOutboxStillSendsTheRequest) {
  // The disabled state has only a token and a URL, which is enough to send the request. The
  // Disabled error is reported after the exchange, as the one recorded request shows.
  RangeServer server(200, rows({1}));
  auto disabled = std::make_shared<OutboxState>(OutboxStatus::disabled("outbox is broken"));
  disabled->set_access_token("tok");
  disabled->set_supabase_url(server.url());
  auto r = fetch(kConv, 1, 1, disabled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::Disabled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RangeFetchTest, FailedObservationSendsNoEventsAndKeepsWhatWasCommitted) {
  {
    auto lease = pool_->acquire();
    // The trigger aborts only the update that would set last_seq to 9.
    ASSERT_TRUE((*lease)->execute_batch(
        "CREATE TRIGGER refuse_9 BEFORE UPDATE ON im_inbox_cursor WHEN NEW.last_seq = 9 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  // Trace: 3 on a new conversation records gap 1..2 and moves the cursor to 3; 9 then fails on the
  // trigger, and 12 is never applied. The first observation stays committed, yet no event goes
  // out, not even gap_detected for 1..2, so events are emitted only after every number has been
  // observed.
  RangeServer server(200, rows({3, 9, 12}));
  sign_in(server.url());
  auto r = fetch(kConv, 1, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::Sql);
  EXPECT_TRUE(emitter_->events().empty());
  EXPECT_EQ(last_seq(), 3);
  auto cursor = read_im_cursor(*pool_, kConv);
  EXPECT_EQ(cursor->gaps, (std::vector<Gap>{{1, 2, kNowMs}}));
}

TEST(ImFetchRangeArgsTest, ArgumentsAreCheckedByStructName) {
  // Unknown fields such as "x" are ignored, and the id is not form-checked at this stage; from
  // must be an integer, and a numeric string is refused.
  auto ok = parse_im_fetch_range_args(Json{{"conversation_id", "c"}, {"from", -1}, {"to", 9}, {"x", true}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->from, -1);
  EXPECT_EQ(ok->to, 9);
  EXPECT_EQ(parse_im_fetch_range_args(Json{{"conversation_id", "c"}, {"from", 1}}).error(), "missing field `to`");
  // Error texts name the struct, as a non-object argument shows.
  EXPECT_EQ(parse_im_fetch_range_args(Json(5)).error(), "invalid type: integer `5`, expected struct ImFetchRangeArgs");
  EXPECT_FALSE(parse_im_fetch_range_args(Json{{"conversation_id", "c"}, {"from", "1"}, {"to", 2}}));
}

TEST(DmConversationIdTest, FormCheck) {
  // Each side must be exactly 36 characters of hex digits or hyphens, in either case, with two
  // such parts and nothing more. Where the hyphens sit is not checked, as the all-hyphen side
  // shows.
  EXPECT_TRUE(check_dm_conversation_id(kConv));
  EXPECT_TRUE(check_dm_conversation_id(kUserB + ":" + kUserB));  // order and equality are not checked
  EXPECT_TRUE(check_dm_conversation_id(std::string(36, '-') + ":" + std::string(36, 'A')));
  EXPECT_FALSE(check_dm_conversation_id(kConv + ":"));
  EXPECT_FALSE(check_dm_conversation_id(":" + kConv));
  EXPECT_FALSE(check_dm_conversation_id(kUserA + ":" + kUserB + "0"));
  EXPECT_FALSE(check_dm_conversation_id(kUserA));
}

}  // namespace
}  // namespace heathstall::outbox
