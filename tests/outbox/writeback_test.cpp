// Kept AI replies: a delivered AI row's reply is kept in the outbox database
// until the data API has stored it (the question first, then the reply, then
// the delete of the reply it replaces), under the token of the person who
// asked, in the order of delivery, across restarts; never asking the AI again.

#include "outbox/writeback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "outbox/connection_commands.hpp"
#include "outbox/recovery.hpp"
#include "person_fixture.hpp"

namespace heathstall::outbox::test {
namespace {

// The AI request's metadata as the page writes it, with its question.
core::Json ask(const std::string& chat, const std::string& question_id,
               std::optional<std::string> replaces = std::nullopt) {
  core::Json metadata{{"chat_id", chat},
                      {"account_id", "acct-1"},
                      {"provider", "anthropic"},
                      {"model", "claude-x"},
                      {"sender_id", "11111111-1111-4111-8111-111111111111"},
                      {"is_team_chat", false},
                      {"question",
                       {{"id", question_id},
                        {"chat_id", chat},
                        {"sender_id", "11111111-1111-4111-8111-111111111111"},
                        {"content", {{"plaintext", "secret question " + question_id}}},
                        {"role", "user"},
                        {"provider", "anthropic"},
                        {"model", "claude-x"},
                        {"asked_at", "2026-01-01T00:00:00Z"}}}};
  if (replaces) metadata["replaces"] = *replaces;
  return metadata;
}

std::string question_id(int n) { return "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(n); }

class WritebackKeptTest : public PersonTest {
 protected:
  void SetUp() override {
    PersonTest::SetUp();
    capture_warnings();
    // Every answer names its request: "answer {q}".
    service_.set_responder([](const SeenRequest& req, httplib::Response& res) {
      const auto q = core::Json::parse(req.body).value("q", 0);
      res.status = 200;
      res.set_content(
          core::Json{{"content", {{{"type", "text"}, {"text", "answer " + std::to_string(q)}}}}, {"model", "m"}}.dump(),
          "application/json");
    });
  }
  DrainOptions drain_options() const override {
    DrainOptions options = PersonTest::drain_options();
    options.fixed_backoff = backoff();
    return options;
  }
  virtual std::chrono::milliseconds backoff() const { return 100ms; }

  // Asks the AI in `chat` as the signed-in person; waits for the delivery.
  std::string ask_ai(const std::string& chat, int q, const core::Json& metadata) {
    const std::size_t before = emitter_->count("outbox://delivered");
    auto r = enqueue("ai", chat, core::Json{{"q", q}}, metadata);
    EXPECT_TRUE(r);
    EXPECT_TRUE(emitter_->wait_count("outbox://delivered", before + 1));
    return r ? r->id : std::string();
  }

  bool wait_kept(std::int64_t n) {
    return heathstall::test::wait_until([&] { return kept_replies() == n; }, kPatience);
  }
  bool wait_warning(std::string_view text, std::size_t n = 1) {
    return heathstall::test::wait_until([&] { return warnings_with(text) >= n; }, kPatience);
  }
  bool wait_drains_ended() {
    return heathstall::test::wait_until([&] { return registry_->running_drains() == 0; }, kPatience);
  }

  // The program ends (its drains first) and starts again on the same file:
  // a new pool, state, transports and drains, the start-up's recovery and
  // sweep. No session context until the page sets one.
  void restart() {
    sign_out();
    ASSERT_TRUE(wait_drains_ended());
    registry_.reset();
    transports_.reset();
    state_.reset();
    pool_.reset();
    open_state();
    state_->clear_session();
    transports_ = make_transport_registry(client_, state_, delivery_limits());
    registry_ = std::make_shared<DrainRegistry>(runtime_, drain_options());
    install_drain_wakeups(registry_, state_, transports_);
    ASSERT_TRUE(reset_in_flight(*pool_));
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    for (const PendingPair& pair : select_pending_pairs(lease->connection())) {
      auto channel = channel_from_text(pair.channel);
      ASSERT_TRUE(channel);
      kick_drain(registry_, state_, transports_->transport_for(*channel), *channel, pair.conversation_id,
                 transports_->writeback_for(*channel));
    }
  }

  // The roles and ids of the rows stored, in order.
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> out;
    for (const auto& row : data_.stored()) out.push_back(row.at("role").get<std::string>() + ":" + row.value("id", ""));
    return out;
  }

  // No warning names what was asked or answered, or a chat.
  void expect_warnings_hold_no_content() {
    for (const auto& w : warnings()) {
      EXPECT_EQ(w.find("secret question"), std::string::npos) << w;
      EXPECT_EQ(w.find("answer "), std::string::npos) << w;
      EXPECT_EQ(w.find("chat-"), std::string::npos) << w;
    }
  }
};

// The data API's listener closed when the reply comes back: the reply is
// kept (the row is gone), and once the listener is back the question and then
// the reply are stored, once each, without another AI request.
TEST_F(WritebackKeptTest, TheDataApiDownAtTheWriteBackThenBack) {
  const std::string token = token_for(kUserA);
  sign_in(token);
  data_.close();
  const std::string id = ask_ai("chat-1", 1, ask("chat-1", question_id(1)));
  EXPECT_TRUE(wait_empty());
  ASSERT_TRUE(wait_kept(1));
  ASSERT_TRUE(
      wait_warning("[outbox] AI write-back failed for " + id + ": outbox storage I/O error: question write-back: "));

  data_.open();
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(1), "assistant:" + reply_message_id(id)}));
  const auto rows = data_.stored();
  EXPECT_EQ(rows[0], (core::Json{{"chat_id", "chat-1"},
                                 {"content", {{"plaintext", "secret question " + question_id(1)}}},
                                 {"id", question_id(1)},
                                 {"model", "claude-x"},
                                 {"provider", "anthropic"},
                                 {"role", "user"},
                                 {"sender_id", kUserA}}));
  EXPECT_EQ(rows[1].at("content"), (core::Json{{"plaintext", "answer 1"}}));
  EXPECT_EQ(rows[1].at("sender_id"), nullptr);
  for (const auto& r : data_.requests()) EXPECT_EQ(r.authorization, "Bearer " + token);
  EXPECT_EQ(data_.requests().size(), 2u);
  EXPECT_EQ(ai_requests(), 1u);
  expect_warnings_hold_no_content();
}

// 5xx answers are tried again; a reply the service stored though its answer
// said otherwise comes back as a duplicate of its id, never a second copy.
TEST_F(WritebackKeptTest, ServerErrorsAreRetriedAndARepeatIsNeverASecondCopy) {
  sign_in(token_for(kUserA));
  std::atomic<int> reply_posts{0};
  data_.set_fault([&](const DataRequest& req, bool& store) {
    if (req.json().value("role", "") != "assistant") return 0;
    const int n = reply_posts.fetch_add(1);
    if (n == 0) return 503;  // not stored
    if (n == 1) {
      store = true;  // stored, and the answer lost in a 502 of a proxy
      return 502;
    }
    return 0;  // the id is in: 409 with the unique violation
  });
  const std::string id = ask_ai("chat-2", 2, ask("chat-2", question_id(2)));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(reply_posts.load(), 3);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(2), "assistant:" + reply_message_id(id)}));
  EXPECT_EQ(warnings_with("[outbox] AI write-back failed for " + id +
                          ": outbox storage I/O error: response write-back returned 50"),
            2u);
  EXPECT_EQ(warnings_with("dropped"), 0u);  // the duplicate counts as stored
  EXPECT_EQ(ai_requests(), 1u);
}

// A 401 is told to the page at once ("outbox://token_refused", the write-back
// being the "ai" channel's) and waits for the next access token: another
// wake-up with the same token sends nothing and tells nothing again; the
// next token (the same person's) writes it.
TEST_F(WritebackKeptTest, AnUnauthorisedWriteWaitsForTheNextToken) {
  const std::string first = token_for(kUserA, 1);
  const std::string next = token_for(kUserA, 2);
  data_.set_fault([&](const DataRequest& req, bool&) { return req.authorization == "Bearer " + first ? 401 : 0; });
  sign_in(first);
  const std::string id = ask_ai("chat-3", 3, ask("chat-3", question_id(3)));
  ASSERT_TRUE(wait_warning("[outbox] AI write-back failed for " + id +
                           ": outbox storage I/O error: question write-back returned 401 Unauthorized"));
  ASSERT_TRUE(emitter_->wait_count("outbox://token_refused", 1));
  EXPECT_EQ(emitter_->named("outbox://token_refused")[0].payload, (core::Json{{"channel", "ai"}}));
  ASSERT_TRUE(wait_drains_ended());
  const auto started = registry_->drains_started();
  sign_in(first);  // the same token again: its pass sends nothing
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->drains_started() > started; }));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_EQ(data_.requests().size(), 1u);
  EXPECT_EQ(kept_replies(), 1);
  EXPECT_EQ(emitter_->count("outbox://token_refused"), 1u);

  sign_in(next);
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(3), "assistant:" + reply_message_id(id)}));
  EXPECT_EQ(ai_requests(), 1u);
}

// An answer that refuses for good drops the reply with a warning; no reply
// is stored without its question. A unique violation counts as stored only
// for the row's own id: of another key (or another id) it is a refusal.
TEST_F(WritebackKeptTest, ARefusalDropsTheReplyWithAWarning) {
  sign_in(token_for(kUserA));
  auto violation = [](std::string details, std::string constraint) {
    return core::Json{{"code", "23505"},
                      {"details", std::move(details)},
                      {"hint", nullptr},
                      {"message", "duplicate key value violates unique constraint \"" + constraint + "\""}}
        .dump();
  };
  struct Case {
    std::string chat;
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"chat-403", 403, "", "403 Forbidden"},
      {"chat-400", 400, "", "400 Bad Request"},
      {"chat-409", 409, "", "409 Conflict"},  // with no unique violation of its id
      {"chat-409-key", 409, violation("Key (chat_id, n)=(c, 1) already exists.", "desktop_messages_chat_n_key"),
       "409 Conflict: unique violation of \"desktop_messages_chat_n_key\""},
      {"chat-409-id", 409,
       violation("Key (id)=(5f0c6a1e-0000-4000-8000-0000000000ff) already exists.", "desktop_messages_pkey"),
       "409 Conflict: unique violation of \"desktop_messages_pkey\""},
  };
  std::map<std::string, const Case*> by_chat;
  for (const Case& c : cases) by_chat[c.chat] = &c;
  data_.set_fault(
      [&](const DataRequest& req, bool&) { return by_chat.at(req.json().at("chat_id").get<std::string>())->status; });
  data_.set_fault_body(
      [&](const DataRequest& req) { return by_chat.at(req.json().at("chat_id").get<std::string>())->body; });
  int q = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat);
    const std::string chat = c.chat;
    const std::string id = ask_ai(chat, q, ask(chat, question_id(q % 10)));
    ++q;
    ASSERT_TRUE(wait_warning("[outbox] AI reply of " + id + " dropped: refused by the service"));
    EXPECT_EQ(warnings_with("[outbox] AI write-back failed for " + id +
                            ": outbox storage I/O error: question write-back returned " + c.text),
              1u);
  }
  ASSERT_TRUE(wait_kept(0));
  EXPECT_TRUE(data_.stored().empty());
  EXPECT_EQ(data_.requests().size(), cases.size());  // the questions only
  expect_warnings_hold_no_content();
}

// The program restarts between a question stored and its reply refused for
// the moment: the new process writes the reply from the file, and only the
// reply (the question's step is remembered).
TEST_F(WritebackKeptTest, AKeptReplySurvivesARestart) {
  sign_in(token_for(kUserA));
  data_.set_fault([](const DataRequest& req, bool&) { return req.json().value("role", "") == "assistant" ? 503 : 0; });
  const std::string id = ask_ai("chat-4", 4, ask("chat-4", question_id(4)));
  ASSERT_TRUE(wait_warning("[outbox] AI write-back failed for " + id +
                           ": outbox storage I/O error: response write-back returned 503"));
  ASSERT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(4)}));

  restart();
  data_.set_fault(nullptr);
  data_.clear_requests();
  const std::string token = token_for(kUserA, 5);
  sign_in(token);
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(4), "assistant:" + reply_message_id(id)}));
  ASSERT_EQ(data_.requests().size(), 1u);
  EXPECT_EQ(data_.requests()[0].authorization, "Bearer " + token);
  EXPECT_EQ(ai_requests(), 1u);
}

// A queued regenerate: the reply it replaces is deleted once the new one is
// stored. An id that is not a plain uuid never reaches the URL.
TEST_F(WritebackKeptTest, TheReplacedReplyIsDeletedAfterTheNewOne) {
  sign_in(token_for(kUserA));
  const std::string old_reply = "bbbbbbbb-1111-4222-8333-444444444444";
  const std::string id = ask_ai("chat-5", 5, ask("chat-5", question_id(5), old_reply));
  ASSERT_TRUE(wait_kept(0));
  auto requests = data_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].json().at("role"), "user");
  EXPECT_EQ(requests[1].json().at("id"), reply_message_id(id));
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].path, kWritebackPath);
  EXPECT_EQ(requests[2].query, "id=eq." + old_reply);

  data_.clear_requests();
  const std::string bad = ask_ai("chat-6", 6, ask("chat-6", question_id(6), "x&id=neq.0"));
  ASSERT_TRUE(wait_warning("[outbox] AI write-back failed for " + bad + ": "));
  ASSERT_TRUE(wait_kept(0));
  requests = data_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.method == "DELETE"; }));
  EXPECT_EQ(requests[1].json().at("id"), reply_message_id(bad));
}

// Replies of one chat are stored in the order their rows were delivered: a
// later one never overtakes a kept earlier one.
TEST_F(WritebackKeptTest, TwoKeptRepliesOfOneChatAreWrittenInOrder) {
  sign_in(token_for(kUserA));
  // Both kept while the data API is down.
  data_.close();
  const std::string first = ask_ai("chat-7", 1, ask("chat-7", question_id(1)));
  const std::string second = ask_ai("chat-7", 2, ask("chat-7", question_id(2)));
  ASSERT_TRUE(wait_kept(2));
  data_.open();
  ASSERT_TRUE(data_.wait_stored(4));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(stored_ids(),
            (std::vector<std::string>{"user:" + question_id(1), "assistant:" + reply_message_id(first),
                                      "user:" + question_id(2), "assistant:" + reply_message_id(second)}));

  // The first reply refused for the moment while the second comes.
  std::atomic<int> replies_posted{0};
  data_.set_fault([&](const DataRequest& req, bool&) {
    const auto row = req.json();
    const bool reply = row.value("role", "") == "assistant" && row.value("chat_id", "") == "chat-8";
    return reply && replies_posted.fetch_add(1) == 0 ? 503 : 0;
  });
  const std::string third = ask_ai("chat-8", 3, ask("chat-8", question_id(3)));
  const std::string fourth = ask_ai("chat-8", 4, ask("chat-8", question_id(4)));
  ASSERT_TRUE(data_.wait_stored(8));
  ASSERT_TRUE(wait_kept(0));
  auto ids = stored_ids();
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()),
            (std::vector<std::string>{"user:" + question_id(3), "assistant:" + reply_message_id(third),
                                      "user:" + question_id(4), "assistant:" + reply_message_id(fourth)}));
  EXPECT_EQ(ai_requests(), 4u);
}

// Person B signs in while A's request is with the AI: the reply is kept for A
// (nothing goes under B's token) and written once A is back.
TEST_F(WritebackKeptTest, APersonSwitchBetweenDeliveryAndWriteBackKeepsTheReplyForTheAsker) {
  const std::string token_a = token_for(kUserA);
  const std::string token_b = token_for(kUserB);
  auto gate = std::make_shared<Gate>();
  service_.set_responder([gate](const SeenRequest&, httplib::Response& res) {
    gate->wait();
    res.status = 200;
    res.set_content(R"({"content":[{"type":"text","text":"answer for A"}],"model":"m"})", "application/json");
  });
  sign_in(token_a);
  auto r = enqueue("ai", "chat-9", core::Json{{"q", 9}}, ask("chat-9", question_id(9)));
  ASSERT_TRUE(r);
  ASSERT_TRUE(service_.wait_requests(1));
  sign_out();
  sign_in(token_b);
  gate->open();
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  ASSERT_TRUE(wait_kept(1));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_TRUE(data_.requests().empty());

  sign_out();
  sign_in(token_a);
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  for (const auto& req : data_.requests()) EXPECT_EQ(req.authorization, "Bearer " + token_a);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(9), "assistant:" + reply_message_id(r->id)}));
  EXPECT_EQ(ai_requests(), 1u);
}

// A back-off far beyond the test: a wake-up (the connection reported back)
// writes the kept reply at once.
class WritebackWakeTest : public WritebackKeptTest {
 protected:
  std::chrono::milliseconds backoff() const override { return std::chrono::minutes(10); }
};

TEST_F(WritebackWakeTest, AWakeUpEndsTheBackoffOfAKeptReply) {
  sign_in(token_for(kUserA));
  data_.close();
  const std::string id = ask_ai("chat-10", 10, ask("chat-10", question_id(0)));
  ASSERT_TRUE(wait_warning("[outbox] AI write-back failed for " + id + ": "));
  data_.open();
  auto tracker = std::make_shared<ConnectionTracker>();
  ASSERT_TRUE(runtime_.block_on(vdk_set_im_connection(state_, tracker, "online")));
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(ai_requests(), 1u);
}

}  // namespace
}  // namespace heathstall::outbox::test
