#include "outbox/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "delivery_fixture.hpp"
#include "outbox/recovery.hpp"
#include "outbox/writeback.hpp"
#include "platform/clock.hpp"
#include "support/wait.hpp"

namespace heathstall::outbox::test {
namespace {

TEST(RetryAfter, AcceptsOnlyPlainSeconds) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {std::nullopt, std::nullopt},
      {" 30 ", 30},
      {"\t+30", 30},
      {"-30", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"3\x7f", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_retry_after(value), expected) << value.value_or("<none>");
}

TEST(ConflictTag, DuplicateWinsOverMismatch) {
  EXPECT_EQ(conflict_tag(R"({"code":"duplicate"})"), std::optional<std::string>("conflict=duplicate"));
  EXPECT_EQ(conflict_tag("x conflict=duplicate"), std::optional<std::string>("conflict=duplicate"));
  EXPECT_EQ(conflict_tag(R"("fingerprint_mismatch")"), std::optional<std::string>("conflict=fingerprint_mismatch"));
  EXPECT_EQ(conflict_tag("conflict=fingerprint_mismatch conflict=duplicate"),
            std::optional<std::string>("conflict=duplicate"));
  EXPECT_EQ(conflict_tag("duplicate"), std::nullopt);
  EXPECT_EQ(join_url("http://h//", "/p"), "http://h/p");
  EXPECT_EQ(join_url("http://h", "/p"), "http://h/p");
}

class TransportTest : public DeliveryTest {
 protected:
  DeliveryResult deliver(OutboxTransport& t, std::string key, std::optional<std::string> fingerprint = std::nullopt,
                         std::string payload = R"({"a":1})") {
    auto task = [](OutboxTransport& t, std::string payload, std::string key,
                   std::optional<std::string> fp) -> core::Task<DeliveryResult> {
      co_return co_await t.deliver(payload, key, fp);
    };
    return runtime_.block_on(task(t, payload, std::move(key), std::move(fingerprint)));
  }
};

TEST_F(TransportTest, AiKeyChecksAndHeaders) {
  auto long_key = deliver(*transports_->ai, std::string(129, 'k'));
  EXPECT_EQ(long_key.error().error, VdkOutboxError::invalid_argument("Idempotency-Key exceeds 128 bytes: 129"));
  EXPECT_EQ(long_key.error().kind, DeliveryFailureKind::NotSent);
  for (std::string bad : {"a b", "a\tb", "a\x7f", "\xc3\xa9"}) {
    EXPECT_EQ(deliver(*transports_->ai, bad).error().error,
              VdkOutboxError::invalid_argument("Idempotency-Key contains non-ASCII-printable bytes"));
  }
  EXPECT_TRUE(service_.requests().empty());
  auto ok = deliver(*transports_->ai, std::string(128, 'k'), std::string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(ok->body);
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kAiProxyPath);
  EXPECT_FALSE(seen[0].has_header("Idempotency-Key-Fingerprint"));
  EXPECT_FALSE(seen[0].has_header("apikey"));
}

TEST_F(TransportTest, StatusesRetryAfterAndCutBodies) {
  service_.set_responder([](const SeenRequest& req, httplib::Response& res) {
    if (req.body.empty()) return;
    if (req.path == kAiProxyPath && req.headers.find("Idempotency-Key")->second == "cut") {
      res.status = 200;
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"con", 5);
        return false;  // the connection ends before the body does
      });
      return;
    }
    if (req.path != kAiProxyPath && req.headers.find("Authorization")->second == "Bearer cut") {
      res.status = 201;
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("ab", 2);
        return false;
      });
      return;
    }
    res.status = 503;
    res.set_header("Retry-After", "120");
    res.set_content(R"({"error":"duplicate"})", "application/json");
  });
  for (auto* t : {transports_->ai.get(), transports_->im.get(), transports_->chat.get()}) {
    auto r = deliver(*t, "key");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->retry_after_secs, std::optional<std::uint64_t>(120));
    EXPECT_FALSE(r->body);
    EXPECT_FALSE(r->conflict);
  }
  auto cut = deliver(*transports_->ai, "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error.kind(), OutboxErrorKind::Io);
  EXPECT_EQ(cut.error().kind, DeliveryFailureKind::Reached);  // the service answered: an attempt
  EXPECT_NE(cut.error().error.display().find("AI proxy response body: "), std::string::npos)
      << cut.error().error.display();
  state_->set_access_token(std::string("cut"));
  auto rest = deliver(*transports_->im, "k");
  ASSERT_TRUE(rest) << rest.error().error.display();
  EXPECT_EQ(rest->status, 201);
}

TEST_F(TransportTest, MissingSessionPartsFailBeforeSending) {
  state_->set_data_plane_url(std::nullopt);
  EXPECT_EQ(deliver(*transports_->ai, "k").error().error, VdkOutboxError::no_session_context());
  EXPECT_TRUE(deliver(*transports_->im, "k"));
  state_->set_supabase_url(std::nullopt);
  auto chat = deliver(*transports_->chat, "k");
  EXPECT_EQ(chat.error().error, VdkOutboxError::no_session_context());
  EXPECT_EQ(chat.error().kind, DeliveryFailureKind::NotSent);
  EXPECT_EQ(service_.requests().size(), 1u);
}

// A token is sent whatever its `exp` says (the service judges it by its own
// clock); one the service answered with 401 is not sent again, by any
// transport, until the session holds another token.
TEST_F(TransportTest, TokensGoWhateverTheirExpiryButARefusedOneIsNotSentAgain) {
  const auto now = platform::now_unix_seconds();
  auto all = {transports_->ai.get(), transports_->im.get(), transports_->chat.get()};
  for (const std::string& token : {jwt_expiring_at(now - 86'400), jwt_expiring_at(now), std::string("opaque")}) {
    service_.clear();
    state_->set_access_token(token);
    for (auto* t : all) EXPECT_TRUE(deliver(*t, "k")) << token;
    EXPECT_EQ(service_.requests().size(), 3u) << token;
  }

  const std::string refused = jwt_expiring_at(now + 3600);
  state_->set_access_token(refused);
  service_.clear();
  service_.set_responder([](const SeenRequest&, httplib::Response& res) { res.status = 401; });
  auto answered = deliver(*transports_->im, "k");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 401);
  service_.set_responder(nullptr);
  EXPECT_EQ(state_->access_token(), refused);
  EXPECT_EQ(state_->usable_access_token(), std::nullopt);
  // The same token set again is still refused.
  state_->set_access_token(refused);
  for (auto* t : all) {
    auto r = deliver(*t, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, VdkOutboxError::no_session_context());
    EXPECT_EQ(r.error().kind, DeliveryFailureKind::NotSent);
  }
  EXPECT_EQ(service_.requests().size(), 1u);

  state_->set_access_token(std::string("tok-2"));
  for (auto* t : all) EXPECT_TRUE(deliver(*t, "k"));
  EXPECT_EQ(service_.requests().size(), 4u);
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer tok-2");
}

// The table transports read a 409's body (bounded): the data API's unique
// violation of the row's own id is a duplicate (the row is stored already),
// as PostgREST words it: the details name the key (id) with the payload's id,
// or, with no details, the message names the table's primary key. A unique
// violation of another key (a direct message's number in its conversation),
// of another id, or any other 409 is no duplicate but a refusal with its
// reason (the constraint or the code, never the key's values); a body that
// does not read, or one beyond the bound, carries neither. The AI proxy's
// body keeps its own markers.
TEST_F(TransportTest, OnlyAUniqueViolationOfTheRowsOwnIdIsADuplicate) {
  const std::string own = "5f0c6a1e-0000-4000-8000-00000000000a";
  const std::string with_id = R"({"id":")" + own + R"(","text":"hi"})";
  auto violation = [](std::string_view details, std::string_view constraint) {
    core::Json error{{"code", "23505"},
                     {"details", details.empty() ? core::Json(nullptr) : core::Json(details)},
                     {"hint", nullptr},
                     {"message", "duplicate key value violates unique constraint \"" + std::string(constraint) + "\""}};
    return error.dump();
  };
  struct Case {
    const char* name;
    // the body for a transport's table
    std::function<std::string(std::string_view table)> body;
    std::string payload;
    bool duplicate;
    std::optional<std::string> refusal;  // "{table}" stands for the transport's table
  };
  const std::vector<Case> cases = {
      {"the row's own id",
       [&](std::string_view t) {
         return violation("Key (id)=(" + own + ") already exists.", std::string(t) + "_pkey");
       },
       with_id, true, std::nullopt},
      {"the row's own id, in capitals",
       [&](std::string_view t) {
         std::string upper = own;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return violation("Key (id)=(" + upper + ") already exists.", std::string(t) + "_pkey");
       },
       with_id, true, std::nullopt},
      {"no details, the table's primary key",
       [&](std::string_view t) { return violation("", std::string(t) + "_pkey"); }, with_id, true, std::nullopt},
      {"another key: the conversation's number",
       [&](std::string_view t) {
         return violation("Key (conversation_id, seq)=(u1:u2, 7) already exists.",
                          std::string(t) + "_conversation_id_seq_key");
       },
       with_id, false, "unique violation of \"{table}_conversation_id_seq_key\""},
      {"another id",
       [&](std::string_view t) {
         return violation("Key (id)=(5f0c6a1e-0000-4000-8000-00000000000b) already exists.", std::string(t) + "_pkey");
       },
       with_id, false, "unique violation of \"{table}_pkey\""},
      {"no details, another key", [&](std::string_view) { return violation("", "other_key"); }, with_id, false,
       "unique violation of \"other_key\""},
      {"a payload without an id", [&](std::string_view t) { return violation("", std::string(t) + "_pkey"); },
       R"({"text":"hi"})", false, "unique violation of \"{table}_pkey\""},
      {"foreign key violation",
       [](std::string_view) {
         return std::string(R"({"code":"23503","message":"insert or update violates foreign key constraint"})");
       },
       with_id, false, "data API error 23503"},
      {"code as a number", [](std::string_view) { return std::string(R"({"code":23505})"); }, with_id, false,
       std::nullopt},
      {"not JSON", [](std::string_view) { return std::string("23505"); }, with_id, false, std::nullopt},
      {"beyond the bound",
       [&](std::string_view t) {
         return violation("Key (id)=(" + own + ") already exists.", std::string(t) + "_pkey") +
                std::string(kMaxConflictBodyBytes, ' ');
       },
       with_id, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [t, table] : {std::pair{transports_->im.get(), std::string_view("desktop_direct_messages")},
                            std::pair{transports_->chat.get(), std::string_view("desktop_messages")}}) {
      SCOPED_TRACE(table);
      service_.set_responder([body = c.body(table)](const SeenRequest&, httplib::Response& res) {
        res.status = 409;
        res.set_content(body, "application/json");
      });
      auto r = deliver(*t, "k", std::nullopt, c.payload);
      ASSERT_TRUE(r) << r.error().error.display();
      EXPECT_EQ(r->status, 409);
      EXPECT_EQ(r->conflict, c.duplicate ? std::optional<std::string>(kConflictDuplicate) : std::nullopt);
      std::optional<std::string> refusal = c.refusal;
      if (refusal) {
        if (auto at = refusal->find("{table}"); at != std::string::npos) refusal->replace(at, 7, table);
      }
      EXPECT_EQ(r->refusal, refusal);
      if (r->refusal) {
        EXPECT_EQ(r->refusal->find("u1:u2"), std::string::npos) << "no key value";
      }
      EXPECT_FALSE(r->body);
    }
    auto ai = deliver(*transports_->ai, "k", std::nullopt, c.payload);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->conflict, std::nullopt);
  }
  // Only a 409's body counts.
  service_.set_responder([body = violation("Key (id)=(" + own + ") already exists.", "desktop_messages_pkey")](
                             const SeenRequest&, httplib::Response& res) {
    res.status = 400;
    res.set_content(body, "application/json");
  });
  auto other = deliver(*transports_->im, "k", std::nullopt, with_id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->conflict, std::nullopt);
  EXPECT_EQ(other->refusal, std::nullopt);
}

// Faults that trying again soon does not mend: a TLS handshake refused (a
// certificate the program does not trust, a server that refuses it by
// protocol with an alert) or a request that cannot be formed (a URL or a
// token that is not a valid header value). Each is an attempt of its own
// kind, with the reason in its text; nothing reaches a server.
using TlsTransportTest = TrustingTestCertificate<TransportTest>;

TEST_F(TlsTransportTest, TlsRefusalsAndUnformableRequestsAreFaults) {
  UntrustedTlsServer untrusted;
  struct Case {
    const char* name;
    std::string base;
    std::string token;
    std::string_view text;  // in the error's display text
  };
  const std::vector<Case> cases = {
      {"certificate not trusted", untrusted.url(), kToken, "SSL certificate problem"},
      {"handshake refused by an alert", tls_url(heathstall::test::TlsListener::Mode::RefuseByAlert), kToken,
       "alert handshake failure"},
      {"URL with a blank", service_.base_url() + "/a b", kToken, "invalid URL"},
      {"token with a line break", service_.base_url(), "tok\nInjected: 1", "invalid value of header Authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->set_data_plane_url(c.base);
    state_->set_supabase_url(c.base);
    state_->set_access_token(c.token);
    for (auto* t : {transports_->ai.get(), transports_->im.get(), transports_->chat.get()}) {
      auto r = deliver(*t, "k");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DeliveryFailureKind::Fault);
      EXPECT_EQ(r.error().error.kind(), OutboxErrorKind::Io);
      EXPECT_NE(r.error().error.display().find(c.text), std::string::npos) << r.error().error.display();
    }
  }
  EXPECT_EQ(untrusted.served(), 0);
  EXPECT_TRUE(service_.requests().empty());
}

// A TLS handshake that the connection under it ended (reset, or closed by
// the other side: a front door restarting, a lossy link) reached nothing:
// like a refused connection, it is not an attempt and not a fault. The same
// listener serving, trusted as these are, takes the request.
TEST_F(TlsTransportTest, AHandshakeCutOffReachedNothing) {
  using Mode = heathstall::test::TlsListener::Mode;
  struct Case {
    const char* name;
    Mode mode;
  };
  for (const Case& c : {Case{"reset during the handshake", Mode::ResetOnHello},
                        Case{"closed during the handshake", Mode::CloseOnHello}}) {
    SCOPED_TRACE(c.name);
    const std::string base = tls_url(c.mode);
    state_->set_data_plane_url(base);
    state_->set_supabase_url(base);
    for (auto* t : {transports_->ai.get(), transports_->im.get(), transports_->chat.get()}) {
      auto r = deliver(*t, "k");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, DeliveryFailureKind::Unreachable) << r.error().error.display();
      EXPECT_NE(r.error().error.display().find("TLS handshake cut off"), std::string::npos)
          << r.error().error.display();
    }
  }
  const std::string serving = tls_url(Mode::Serve);
  state_->set_supabase_url(serving);
  auto answered = deliver(*transports_->im, "k");
  ASSERT_TRUE(answered) << answered.error().error.display();
  EXPECT_EQ(answered->status, 201);
}

// Every request of the delivery path has a connect limit and a whole-request
// limit. A service that cannot be reached or refuses the connection is
// "unreachable" (no attempt is used for it); one that takes the request and
// never answers may have it (an attempt), and so may one whose answer's body
// stalls past the limit. The write-back has the same limits.
class TransportLimitsTest : public TransportTest {
 protected:
  DeliveryLimits delivery_limits() const override {
    DeliveryLimits limits;
    limits.connect = 300ms;
    limits.ai_request = 600ms;
    limits.table_request = 600ms;
    return limits;
  }
};

TEST_F(TransportLimitsTest, TimeLimitsAndUnreachableServices) {
  auto all = {transports_->ai.get(), transports_->im.get(), transports_->chat.get()};
  struct Case {
    const char* name;
    std::string base;
    std::vector<std::string_view> texts;  // one of them in the error's display text
    DeliveryFailureKind kind;
  };
  UnansweredListener listener;
  auto silent = std::make_unique<SilentServer>();
  const std::vector<Case> cases = {
      // curl names a connect that ran out of time either way
      {"connect never completes",
       listener.url(),
       {"Timeout was reached", "Connection timeout after"},
       DeliveryFailureKind::Unreachable},
      {"connection refused", closed_port_url(), {"Couldn't connect"}, DeliveryFailureKind::Unreachable},
      {"answer never comes", silent->url(), {"timed out"}, DeliveryFailureKind::Reached},
  };
  auto names_it = [](const Case& c, const std::string& display) {
    return std::ranges::any_of(c.texts, [&](std::string_view t) { return display.find(t) != std::string::npos; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->set_data_plane_url(c.base);
    state_->set_supabase_url(c.base);
    for (auto* t : all) {
      auto r = deliver(*t, "key");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().error.kind(), OutboxErrorKind::Io);
      EXPECT_TRUE(names_it(c, r.error().error.display())) << r.error().error.display();
    }
    auto written = runtime_.block_on([](AiWriteback& w, WritebackSession session) -> core::Task<WritebackAnswer> {
      co_return co_await w.store_message(session, kReplyStep, "{}");
    }(*transports_->writeback, WritebackSession{c.base, kToken}));
    EXPECT_EQ(written.result, WritebackResult::Retry);
    ASSERT_TRUE(written.error);
    EXPECT_TRUE(names_it(c, written.error->display())) << written.error->display();
  }
  silent.reset();

  // The head comes, then the body stalls past the whole-request limit.
  set_session(kAccount);
  // The gate is shared with the server's workers: one may still be in the
  // answer (or in a second one, for a request the client sent again) when
  // this test ends.
  auto stalled = std::make_shared<Gate>();
  service_.set_responder([stalled](const SeenRequest&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(100, "application/json", [stalled](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"con", 5);
      stalled->wait();
      return false;
    });
  });
  auto slow = deliver(*transports_->ai, "key");
  stalled->open();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, DeliveryFailureKind::Reached);
  EXPECT_NE(slow.error().error.display().find("AI proxy response body: "), std::string::npos);
}

// ---- write-back ----

TEST(AiMetadata, ReadingRules) {
  EXPECT_TRUE(read_ai_metadata(R"( {"chat_id":"c","provider":"p","model":"m","account_id":"a","x":1} )"));
  EXPECT_FALSE(read_ai_metadata("not json"));
  EXPECT_FALSE(read_ai_metadata(R"({"chat_id":"c","provider":"p","model":"m"})"));
  EXPECT_FALSE(read_ai_metadata(R"({"chat_id":"c","provider":"p","model":"m","account_id":"a","is_team_chat":"no"})"));
  EXPECT_FALSE(read_ai_metadata(R"({"chat_id":"c","chat_id":"d","provider":"p","model":"m","account_id":"a"})"));
  OutboxAiMetadata m{"c", "openai", "m", std::string("u"), true, "a", std::nullopt, std::nullopt};
  EXPECT_EQ(
      writeback_message(m, "r-id", "hi"),
      R"({"chat_id":"c","content":{"plaintext":"hi"},"id":"r-id","model":"m","provider":"openai","role":"assistant","sender_id":null})");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(AiReplyText, ProviderFormatAndTheOtherFormatsText) {
  const std::string anthropic =
      R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}],"model":"m"})";
  const std::string openai = R"({"choices":[{"message":{"content":"o"}}],"model":"m"})";
  EXPECT_EQ(ai_reply_text("anthropic", anthropic).value(), "ab");
  EXPECT_EQ(ai_reply_text("openai", openai).value(), "o");
  // Every row goes to the Anthropic path: an "openai" row's Anthropic answer keeps its text.
  EXPECT_EQ(ai_reply_text("openai", anthropic).value(), "ab");
  EXPECT_EQ(ai_reply_text("anthropic", R"({"content":[]})").value(), "");
  auto bad = ai_reply_text("openai", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OutboxErrorKind::Io);
  EXPECT_EQ(bad.error().get_if<VdkOutboxError::Io>()->text.rfind("failed to parse OpenAI response: ", 0), 0u);
}

class WritebackTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    core::log::set_plain_sink([this](core::log::Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      if (level == core::log::Level::Warn) warnings_.push_back(std::string(target) + "|" + std::string(line));
    });
  }
  void TearDown() override {
    core::log::set_plain_sink({});
    DeliveryTest::TearDown();
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  static core::Json metadata(std::string provider) {
    return core::Json{{"chat_id", "chat-9"},
                      {"provider", provider},
                      {"model", "claude-x"},
                      {"account_id", "a"},
                      {"sender_id", "user-1"}};
  }
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(WritebackTest, DeliveredAiReplyIsWrittenBackOnce) {
  for (std::string provider : {"anthropic", "openai"}) {
    SCOPED_TRACE(provider);
    const auto before = service_.requests_to(kTeamMessagesPath).size();
    auto r = enqueue("ai", "wb-" + provider, core::Json{{"q", 1}}, metadata(provider));
    ASSERT_TRUE(r);
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", before + 1));
    ASSERT_TRUE(wait_empty());
    // The write-back runs before the drain's next claim; wait for its request.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (service_.requests_to(kTeamMessagesPath).size() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    auto written = service_.requests_to(kTeamMessagesPath);
    ASSERT_EQ(written.size(), before + 1);
    EXPECT_EQ(core::Json::parse(written.back().body), (core::Json{{"chat_id", "chat-9"},
                                                                  {"content", {{"plaintext", "hello"}}},
                                                                  {"id", reply_message_id(r->id)},
                                                                  {"model", "claude-x"},
                                                                  {"provider", provider},
                                                                  {"role", "assistant"},
                                                                  {"sender_id", nullptr}}));
    EXPECT_EQ(written.back().header("apikey"), "tok-1");
  }
  EXPECT_TRUE(warnings().empty());
}

// An answer that cannot be read keeps no reply; a reply the service refuses
// for good is dropped; each with its warning.
TEST_F(WritebackTest, UnreadableAnswersAndRefusalsWarn) {
  service_.set_responder([](const SeenRequest& req, httplib::Response& res) {
    if (req.path == kAiProxyPath) {
      res.status = 200;
      res.set_content(req.body == R"({"q":"bad"})" ? "{" : R"({"content":[]})", "application/json");
    } else {
      res.status = 403;
    }
  });
  auto bad = enqueue("ai", "wb", core::Json{{"q", "bad"}}, metadata("anthropic"));
  auto refused = enqueue("ai", "wb", core::Json{{"q", "ok"}}, metadata("anthropic"));
  ASSERT_TRUE(bad && refused);
  ASSERT_TRUE(enqueue("ai", "wb", core::Json{{"q", "none"}}));  // no metadata: nothing to write
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 3));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (warnings().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].rfind("heathstall_desktop_lib::outbox::drain|", 0), 0u);
  EXPECT_NE(w[0].find("[outbox] AI response parse failed for " + bad->id +
                      ": outbox storage I/O error: failed to parse Anthropic response: "),
            std::string::npos)
      << w[0];
  EXPECT_NE(w[1].find("[outbox] AI write-back failed for " + refused->id + ": "), std::string::npos) << w[1];
  EXPECT_NE(w[1].find("response write-back returned 403 Forbidden"), std::string::npos) << w[1];
  EXPECT_NE(w[2].find("[outbox] AI reply of " + refused->id + " dropped: refused by the service"), std::string::npos)
      << w[2];
  EXPECT_EQ(service_.requests_to(kTeamMessagesPath).size(), 1u);
  EXPECT_TRUE(heathstall::test::wait_until([&] { return query_int("SELECT COUNT(*) FROM outbox_replies") == 0; }));
}

// ---- recovery and reaper ----

TEST_F(DeliveryTest, RecoveryAndReaperPass) {
  auto clock = std::make_shared<platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(10'000'000)));
  platform::set_clock(clock);
  // F is another person's: deleted like the others, and not announced to this one.
  exec(
      "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
      "state, expires_at, user_id) VALUES "
      "('A', 'im', 'c', 'acct-1', x'00', 0, 0, 0, 'pending', 10000000, NULL),"
      "('B', 'chat', 'd', 'acct-1', x'00', 0, 0, 0, 'failed_terminal', 9000000, NULL),"
      "('C', 'im', 'c', 'acct-1', x'00', 0, 0, 0, 'pending', 10000001, NULL),"
      "('D', 'im', 'c', 'acct-1', x'00', 0, 9400000, 0, 'in_flight', 1, NULL),"
      "('E', 'im', 'c', 'acct-1', x'00', 0, 9400001, 0, 'in_flight', 99999999, NULL),"
      "('F', 'im', 'c', 'acct-1', x'00', 0, 0, 0, 'pending', 10000000, 'user-b')");
  // Kept replies go with their row's expiry.
  exec(
      "INSERT INTO outbox_replies (row_id, conversation_id, account_id, user_id, metadata, reply_id, reply_text, "
      "delivered_at, expires_at) VALUES "
      "('R1', 'c', 'acct-1', NULL, '{}', 'x', 't', 0, 10000000), ('R2', 'c', 'acct-1', NULL, '{}', 'y', 't', 0, "
      "10000001)");
  auto counts = reaper_pass(*pool_, *state_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (ReaperCounts{3, 1, 1}));
  auto expired = emitter_->named("outbox://expired");
  ASSERT_EQ(expired.size(), 2u);
  std::set<std::string> ids{expired[0].payload.at("id"), expired[1].payload.at("id")};
  EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(expired[0].payload.size(), 3u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE id = 'D' AND state = 'pending'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox_replies WHERE row_id = 'R2'"), 1);
  EXPECT_EQ(*reaper_pass(*pool_, *state_), (ReaperCounts{1, 0}));  // D, now pending and expired
  EXPECT_EQ(*reset_in_flight(*pool_), 1u);                         // E
  EXPECT_EQ(*reset_in_flight(*pool_), 0u);
  EXPECT_EQ(*reaper_pass(*pool_, *state_), (ReaperCounts{0, 0}));
  platform::set_clock(nullptr);
}

TEST_F(DeliveryTest, ReaperLoopRunsAtOnceAndKeepsGoing) {
  exec(
      "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
      "state, expires_at) VALUES "
      "('A', 'im', 'c', 'acct-1', x'00', 0, 0, 0, 'pending', 1)");
  auto handle = runtime_.spawn(outbox_reaper_loop(pool_, state_, 50ms));
  ASSERT_TRUE(emitter_->wait_count("outbox://expired", 1));
  exec(
      "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
      "state, expires_at) VALUES "
      "('B', 'im', 'c', 'acct-1', x'00', 0, 0, 0, 'failed_terminal', 1)");
  ASSERT_TRUE(emitter_->wait_count("outbox://expired", 2));
  handle.cancel();
}

}  // namespace
}  // namespace heathstall::outbox::test
