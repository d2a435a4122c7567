// Kept AI replies: a delivered AI row's reply is kept in the outbox database
// until the data API has stored it (the question first, then the reply, then
// the delete of the reply it replaces), under the token of the person who
// asked, in the order of delivery, across restarts; never asking the AI again.

#include "outbox/writeback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "outbox/connection_commands.hpp"
#include "outbox/recovery.hpp"
#include "person_fixture.hpp"
#include "platform/clock.hpp"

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
// being the "ai" channel's) and waits for the next access token: the same
// token set again sends nothing, its pass tells nothing more than the context
// set again does (once, with the refusal's channel); the next token (the same
// person's) writes it.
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
  ASSERT_EQ(emitter_->count("outbox://token_refused"), 2u);
  EXPECT_EQ(emitter_->named("outbox://token_refused")[1].payload, (core::Json{{"channel", "ai"}}));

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

// ---- a request the AI had answered before ----

// Each request's first answer comes after its time limit (the request
// reached the service, its answer never came back); every repeat of the
// request, under the same key, is answered 409 "duplicate".
class DuplicateAnswerTest : public WritebackKeptTest {
 protected:
  void SetUp() override {
    WritebackKeptTest::SetUp();
    service_.set_responder([late = late_, keys = keys_](const SeenRequest& req, httplib::Response& res) {
      if (keys->first(req.header("Idempotency-Key"))) {
        late->wait();
        res.status = 200;
        res.set_content(R"({"content":[{"type":"text","text":"answer never received"}],"model":"m"})",
                        "application/json");
        return;
      }
      res.status = 409;
      res.set_content(R"({"error":"duplicate"})", "application/json");
    });
  }
  void TearDown() override {
    late_->open();
    WritebackKeptTest::TearDown();
  }
  DeliveryLimits delivery_limits() const override {
    DeliveryLimits limits;
    limits.ai_request = 1000ms;  // the first answer never comes in time; a repeat's at once
    return limits;
  }

  // Sends the AI request; returns once its repeat was answered as a duplicate.
  std::string ask_answered_before(const std::string& chat, int q, const core::Json& metadata) {
    auto r = enqueue("ai", chat, core::Json{{"q", q}}, metadata);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_TRUE(heathstall::test::wait_until(
        [&] {
          for (const auto& e : emitter_->named("outbox://delivered"))
            if (e.payload.at("id") == r->id) return true;
          return false;
        },
        kPatience));
    return r->id;
  }
  std::string not_received(const std::string& id) {
    return "[outbox] AI request " + id + " was answered before; its reply was not received";
  }

  struct Keys {
    std::mutex mu;
    std::set<std::string> seen;
    bool first(const std::string& key) {
      std::lock_guard lock(mu);
      return seen.insert(key).second;
    }
  };
  std::shared_ptr<Gate> late_ = std::make_shared<Gate>();
  std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
};

// The repeat of a request whose first answer was lost is a duplicate: the row
// ends delivered, the question of its metadata is stored once and nothing
// else (no reply, and the reply a re-run replaces stays), with a warning that
// names the row and nothing of what was asked.
TEST_F(DuplicateAnswerTest, ADuplicateAnswerWritesTheQuestionBackAlone) {
  sign_in(token_for(kUserA));
  const std::string old_reply = "bbbbbbbb-1111-4222-8333-444444444444";
  struct Case {
    std::string name;
    core::Json metadata;
    std::vector<std::string> stored;
  };
  core::Json no_question = ask("chat-d2", question_id(2));
  no_question.erase("question");
  const std::vector<Case> cases = {
      {"a question and a reply it replaces", ask("chat-d1", question_id(1), old_reply), {"user:" + question_id(1)}},
      {"no question", no_question, {}},
  };
  int q = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_.clear_requests();
    const std::size_t stored_before = data_.stored().size();
    const std::string id = ask_answered_before(c.metadata.at("chat_id"), q++, c.metadata);
    ASSERT_TRUE(wait_warning(not_received(id)));
    ASSERT_TRUE(wait_kept(0));
    ASSERT_TRUE(wait_drains_ended());
    EXPECT_EQ(row_count(), 0);
    const auto ids = stored_ids();
    EXPECT_EQ(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(stored_before), ids.end()), c.stored);
    EXPECT_EQ(data_.requests().size(), c.stored.size());
    EXPECT_TRUE(data_.deletes().empty());
    EXPECT_EQ(warnings_with(not_received(id)), 1u);
    std::vector<core::Json> delivered;
    for (const auto& e : emitter_->named("outbox://delivered"))
      if (e.payload.at("id") == id) delivered.push_back(e.payload);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].at("answer"), "not_received");
    std::vector<core::Json> told;
    for (const auto& e : emitter_->named("outbox://reply_written"))
      if (e.payload.at("id") == id) told.push_back(e.payload);
    if (c.stored.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(
          told[0],
          (core::Json{
              {"id", id}, {"conversation_id", c.metadata.at("chat_id")}, {"reply_id", nullptr}, {"stored", true}}));
    }
  }
  // Each request went twice: the first answer lost (an attempt), the repeat a duplicate.
  EXPECT_EQ(ai_requests(), 4u);
  EXPECT_EQ(emitter_->count("outbox://retrying"), 2u);
  EXPECT_EQ(emitter_->count("outbox://failed"), 0u);
  expect_warnings_hold_no_content();
}

// The data API down when the duplicate comes: the row goes and its question
// is kept in the same step; the program restarts; once the data API answers,
// the question is stored once, and nothing else.
TEST_F(DuplicateAnswerTest, TheQuestionOfADuplicateIsWrittenBackAfterARestart) {
  sign_in(token_for(kUserA));
  data_.close();
  const std::string id = ask_answered_before("chat-d3", 3, ask("chat-d3", question_id(3)));
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(kept_replies(), 1);
  ASSERT_TRUE(
      wait_warning("[outbox] AI write-back failed for " + id + ": outbox storage I/O error: question write-back: "));

  restart();
  data_.open();
  const std::string token = token_for(kUserA, 1);
  sign_in(token);
  ASSERT_TRUE(data_.wait_stored(1));
  ASSERT_TRUE(wait_kept(0));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(3)}));
  ASSERT_EQ(data_.requests().size(), 1u);
  EXPECT_EQ(data_.requests()[0].authorization, "Bearer " + token);
  EXPECT_EQ(ai_requests(), 2u);
  EXPECT_EQ(warnings_with(not_received(id)), 1u);
  expect_warnings_hold_no_content();
}

// ---- the life of a kept reply ----

// A kept reply is written back a day and an hour after its row's delivery,
// when the row's own expiry is long past; it goes only at its own expiry, 7
// days after its keeping (the reaper), unwritten.
TEST_F(WritebackKeptTest, AKeptReplyOutlivesItsRowUntilItsOwnExpiry) {
  sign_in(token_for(kUserA));
  data_.close();
  const std::string id = ask_ai("chat-life", 1, ask("chat-life", question_id(1)));
  ASSERT_TRUE(wait_kept(1));
  platform::set_clock(std::make_shared<platform::OffsetClock>(25h));
  auto pass = reaper_pass(*pool_, *state_);
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->expired_replies, 0u);
  EXPECT_EQ(kept_replies(), 1);
  data_.open();
  sign_in(token_for(kUserA, 1));
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(1), "assistant:" + reply_message_id(id)}));

  platform::set_clock(nullptr);
  data_.close();
  ask_ai("chat-life", 2, ask("chat-life", question_id(2)));
  ASSERT_TRUE(wait_kept(1));
  sign_out();
  ASSERT_TRUE(wait_drains_ended());
  platform::set_clock(std::make_shared<platform::OffsetClock>(std::chrono::hours(7 * 24) - 1min));
  pass = reaper_pass(*pool_, *state_);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->expired_replies, 0u);
  platform::set_clock(std::make_shared<platform::OffsetClock>(std::chrono::hours(7 * 24) + 1min));
  pass = reaper_pass(*pool_, *state_);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->expired_replies, 1u);
  EXPECT_EQ(kept_replies(), 0);
  EXPECT_EQ(data_.stored().size(), 2u);
}

// ---- what the page is told ----

// The responder of the tests below: a request whose "q" is 100 or more was
// answered before (409 "duplicate"), 2 answers what does not read as a
// reply, any other "answer {q}".
void answer_or_duplicate(const SeenRequest& req, httplib::Response& res) {
  const int q = core::Json::parse(req.body).value("q", 0);
  if (q >= 100) {
    res.status = 409;
    res.set_content(R"({"error":"duplicate"})", "application/json");
    return;
  }
  res.status = 200;
  res.set_content(
      q == 2 ? std::string("an answer that does not read")
             : core::Json{{"content", {{{"type", "text"}, {"text", "answer " + std::to_string(q)}}}}, {"model", "m"}}
                   .dump(),
      "application/json");
}

// Each delivered "ai" row's event says what became of its answer: a reply
// kept for the write-back, none received (the service had answered the
// request before), or none to keep; the other channels' events are as they
// were. Keys in byte order.
TEST_F(WritebackKeptTest, TheDeliveredEventSaysWhatBecameOfTheAnswer) {
  sign_in(token_for(kUserA));
  service_.set_responder(answer_or_duplicate);
  core::Json no_question = ask("chat-e5", question_id(5));
  no_question.erase("question");
  struct Case {
    std::string name;
    std::string channel;
    std::string conversation;
    int q;
    std::optional<core::Json> metadata;
    std::optional<std::string> answer;  // none: no such member
  };
  const std::vector<Case> cases = {
      {"a reply kept", "ai", "chat-e1", 1, ask("chat-e1", question_id(1)), "kept"},
      {"an answer that does not read", "ai", "chat-e2", 2, ask("chat-e2", question_id(2)), "none"},
      {"no metadata", "ai", "chat-e3", 3, std::nullopt, "none"},
      {"answered before, its question kept", "ai", "chat-e4", 100, ask("chat-e4", question_id(4)), "not_received"},
      {"answered before, nothing to keep", "ai", "chat-e5", 101, no_question, "not_received"},
      {"answered before, no metadata", "ai", "chat-e6", 102, std::nullopt, "not_received"},
      {"a direct message", "im", "a:b", 6, std::nullopt, std::nullopt},
      {"a team message", "chat", "team-1", 7, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = emitter_->count("outbox://delivered");
    auto r = enqueue(c.channel, c.conversation, core::Json{{"q", c.q}}, c.metadata);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(emitter_->wait_count("outbox://delivered", before + 1));
    const std::string expected = (c.answer ? R"({"answer":")" + *c.answer + R"(",)" : std::string("{")) +
                                 R"("channel":")" + c.channel + R"(","id":")" + r->id + R"("})";
    EXPECT_EQ(emitter_->named("outbox://delivered").back().payload.dump(), expected);
  }
  ASSERT_TRUE(wait_kept(0));
  EXPECT_EQ(warnings_with("[outbox] AI response parse failed for "), 1u);
}

// A kept entry that leaves through its write-back is told once, with the
// id of the entry and the reply's: stored (after answers that said "later"
// too, and when only the delete of the reply it replaces was refused), or not
// (refused for good and dropped). The question alone has no reply id.
TEST_F(WritebackKeptTest, AnEntryWrittenBackOrRefusedIsToldOnce) {
  sign_in(token_for(kUserA));
  service_.set_responder(answer_or_duplicate);
  struct Case {
    std::string name;
    int q;  // 100 and more: answered before, its question kept alone
    std::optional<std::string> replaces;
    int question_status = 0;  // 0: stored
    int reply_status = 0;
    int delete_status = 0;
    int reply_unready = 0;  // 503s before the reply's status
    bool stored = true;
  };
  const std::vector<Case> cases = {
      {"stored after two 503s", 1, std::nullopt, 0, 0, 0, 2, true},
      {"the question refused", 3, std::nullopt, 403, 0, 0, 0, false},
      {"the reply refused after its question", 4, std::nullopt, 0, 400, 0, 0, false},
      {"only the replaced reply's delete refused", 5, "bbbbbbbb-1111-4222-8333-444444444444", 0, 0, 403, 0, true},
      {"the question alone stored", 100, std::nullopt, 0, 0, 0, 0, true},
      {"the question alone refused", 101, std::nullopt, 403, 0, 0, 0, false},
  };
  std::mutex mu;
  const Case* current = nullptr;
  int unready_left = 0;
  data_.set_fault([&](const DataRequest& req, bool&) {
    std::lock_guard lock(mu);
    if (req.method == "DELETE") return current->delete_status;
    if (req.json().at("role") == "user") return current->question_status;
    if (unready_left > 0) {
      --unready_left;
      return 503;
    }
    return current->reply_status;
  });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = &c;
      unready_left = c.reply_unready;
    }
    const std::string chat = "chat-w" + std::to_string(c.q);
    const std::string id = ask_ai(chat, c.q, ask(chat, question_id(n++), c.replaces));
    ASSERT_TRUE(wait_kept(0));
    ASSERT_TRUE(wait_drains_ended());
    std::vector<core::Json> told;
    for (const auto& e : emitter_->named("outbox://reply_written"))
      if (e.payload.at("id") == id) told.push_back(e.payload);
    ASSERT_EQ(told.size(), 1u);
    const core::Json reply_id = c.q >= 100 ? core::Json(nullptr) : core::Json(reply_message_id(id));
    const core::Json expected{{"conversation_id", chat}, {"id", id}, {"reply_id", reply_id}, {"stored", c.stored}};
    EXPECT_EQ(told[0].dump(), expected.dump());
  }
  EXPECT_EQ(emitter_->count("outbox://reply_written"), cases.size());
  expect_warnings_hold_no_content();
}

// A kept entry the reaper removes at its expiry is never told: neither then
// nor when its person is back.
TEST_F(WritebackKeptTest, AReapedEntryIsNeverTold) {
  sign_in(token_for(kUserA));
  data_.close();
  ask_ai("chat-reaped", 1, ask("chat-reaped", question_id(1)));
  ASSERT_TRUE(wait_kept(1));
  sign_out();
  ASSERT_TRUE(wait_drains_ended());
  platform::set_clock(std::make_shared<platform::OffsetClock>(std::chrono::hours(7 * 24) + 1min));
  auto pass = reaper_pass(*pool_, *state_);
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->expired_replies, 1u);
  data_.open();
  const auto sweeps = registry_->sweeps();
  sign_in(token_for(kUserA, 1));
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->sweeps() > sweeps; }, kPatience));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_EQ(emitter_->count("outbox://reply_written"), 0u);
  EXPECT_TRUE(data_.requests().empty());
}

// ---- an answer the page keeps ----

class KeepReplyTest : public WritebackKeptTest {
 protected:
  static constexpr const char* kReplyId = "cccccccc-2222-4333-8444-555555555555";

  static KeepReplyArgs answer(const std::string& chat, core::Json metadata,
                              std::string text = "secret answer of the stream", std::string reply_id = kReplyId) {
    return KeepReplyArgs{chat, kAccount, std::move(reply_id), std::move(text), std::move(metadata)};
  }
  OutboxResult<KeepReplyResult> keep(KeepReplyArgs args, std::shared_ptr<OutboxState> state = nullptr) {
    return runtime_.block_on(vdk_outbox_keep_reply(state ? state : state_, registry_, transports_, std::move(args)));
  }
  // The message table as the page left it: its rows stored through the data API.
  void page_stored(const core::Json& row) {
    httplib::Client client(data_.url());
    auto res = client.Post(std::string(kWritebackPath), row.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
  }
};

TEST(KeepReplyArgsParsing, ReasonsNameTheStruct) {
  const core::Json whole{{"conversation_id", "c"},
                         {"account_id", "a"},
                         {"reply_id", "r"},
                         {"reply_text", ""},
                         {"metadata", core::Json::object()}};
  struct Case {
    std::string name;
    core::Json value;
    std::string reason;  // empty: read
  };
  auto without = [&](const char* key) {
    core::Json v = whole;
    v.erase(key);
    return v;
  };
  auto with = [&](const char* key, core::Json value) {
    core::Json v = whole;
    v[key] = std::move(value);
    return v;
  };
  const std::vector<Case> cases = {
      {"whole", whole, ""},
      {"not an object", core::Json("x"), R"(invalid type: string "x", expected struct KeepReplyArgs)"},
      {"no reply_id", without("reply_id"), "missing field `reply_id`"},
      {"no reply_text", without("reply_text"), "missing field `reply_text`"},
      {"no metadata", without("metadata"), "missing field `metadata`"},
      {"reply_text a number", with("reply_text", 5), "invalid type: integer `5`, expected a string"},
      {"reply_text null", with("reply_text", nullptr), "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_keep_reply_args(c.value);
    if (c.reason.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->reply_text, "");
      EXPECT_EQ(parsed->metadata, core::Json::object());
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.reason);
    }
  }
}

// Every argument is checked before anything is stored, in a fixed order;
// what passes is kept (and answered with a new id), what does not leaves
// nothing behind and emits nothing.
TEST_F(KeepReplyTest, TheArgumentsAreCheckedInOrder) {
  const std::string token = token_for(kUserA);
  become(token);
  data_.close();  // nothing kept is written back during the checks
  const core::Json metadata = ask("chat-k", question_id(1));
  const std::size_t limit = kMaxPayloadBytes - core::dump_compact(metadata).size() - 2;  // the text's two quotes
  auto disabled = std::make_shared<OutboxState>(OutboxStatus::disabled("db broken"));
  disabled->set_session(kAccount, token, service_.base_url(), data_.url());
  auto edited = [&](std::function<void(core::Json&)> edit) {
    core::Json m = metadata;
    edit(m);
    return m;
  };
  const VdkOutboxError bad_metadata = VdkOutboxError::invalid_argument(std::string(kKeepReplyMetadataText));
  const VdkOutboxError bad_id = VdkOutboxError::invalid_argument("reply_id must be a uuid");
  struct Case {
    std::string name;
    KeepReplyArgs args;
    std::optional<VdkOutboxError> error;  // none: kept
    std::shared_ptr<OutboxState> state = nullptr;
    bool signed_out = false;
  };
  auto args = [&](auto edit) {
    KeepReplyArgs a = answer("chat-k", metadata);
    edit(a);
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"blank conversation before a bad id", args([](KeepReplyArgs& a) {
                     a.conversation_id = " \t";
                     a.reply_id = "x";
                   }),
                   VdkOutboxError::invalid_argument("conversation_id must be non-empty")});
  cases.push_back({"empty account", args([](KeepReplyArgs& a) { a.account_id = ""; }),
                   VdkOutboxError::invalid_argument("account_id must be non-empty")});
  for (const char* id :
       {"", "cccccccc-2222-4333-8444-55555555555", "cccccccc-2222-4333-8444-5555555555555",
        "cccccccc_2222_4333_8444_555555555555", "x&id=neq.0", "gggggggg-2222-4333-8444-555555555555"}) {
    cases.push_back({std::string("reply id '") + id + "'", args([id](KeepReplyArgs& a) { a.reply_id = id; }), bad_id});
  }
  cases.push_back({"a bad id before bad metadata", args([](KeepReplyArgs& a) {
                     a.reply_id = "r";
                     a.metadata = "m";
                   }),
                   bad_id});
  cases.push_back({"metadata a text", args([](KeepReplyArgs& a) { a.metadata = "m"; }), bad_metadata});
  cases.push_back({"metadata null", args([](KeepReplyArgs& a) { a.metadata = nullptr; }), bad_metadata});
  for (const char* field : {"chat_id", "account_id", "provider", "model"}) {
    cases.push_back({std::string("metadata without ") + field,
                     answer("chat-k", edited([field](core::Json& m) { m.erase(field); })), bad_metadata});
  }
  cases.push_back(
      {"is_team_chat a text", answer("chat-k", edited([](core::Json& m) { m["is_team_chat"] = "no"; })), bad_metadata});
  cases.push_back(
      {"replaces a number", answer("chat-k", edited([](core::Json& m) { m["replaces"] = 1; })), bad_metadata});
  cases.push_back({"a question without an id",
                   answer("chat-k", edited([](core::Json& m) { m["question"].erase("id"); })), bad_metadata});
  cases.push_back({"a question whose content is a text",
                   answer("chat-k", edited([](core::Json& m) { m["question"]["content"] = "q"; })), bad_metadata});
  cases.push_back({"bad metadata before no session", args([](KeepReplyArgs& a) { a.metadata = "m"; }), bad_metadata,
                   nullptr, true});
  cases.push_back({"no session before a size over the limit",
                   args([&](KeepReplyArgs& a) { a.reply_text = std::string(limit + 1, 'a'); }),
                   VdkOutboxError::no_session_context(), nullptr, true});
  cases.push_back({"another account", args([](KeepReplyArgs& a) { a.account_id = "acct-2"; }),
                   VdkOutboxError(VdkOutboxError::AccountMismatch{"acct-2", kAccount})});
  cases.push_back({"one byte over the limit before a disabled outbox",
                   args([&](KeepReplyArgs& a) { a.reply_text = std::string(limit + 1, 'a'); }),
                   VdkOutboxError(VdkOutboxError::PayloadTooLarge{kMaxPayloadBytes + 1}), disabled});
  cases.push_back({"a disabled outbox", answer("chat-k", metadata), VdkOutboxError::disabled("db broken"), disabled});
  cases.push_back(
      {"exactly at the limit", args([&](KeepReplyArgs& a) { a.reply_text = std::string(limit, 'a'); }), std::nullopt});
  cases.push_back({"an empty answer, no question",
                   answer("chat-k", edited([](core::Json& m) { m.erase("question"); }), ""), std::nullopt});
  cases.push_back({"an id in capitals",
                   args([](KeepReplyArgs& a) { a.reply_id = "CCCCCCCC-2222-4333-8444-555555555555"; }), std::nullopt});

  std::int64_t kept = 0;
  std::set<std::string> ids;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_out) state_->clear_session();
    auto r = keep(std::move(c.args), c.state);
    if (c.signed_out) become(token);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->id.size(), 26u);
      EXPECT_TRUE(ids.insert(r->id).second);
      EXPECT_EQ(r->to_ordered_json().dump(), R"({"id":")" + r->id + R"("})");
      ++kept;
    }
    EXPECT_EQ(kept_replies(), kept);
  }
  EXPECT_TRUE(emitter_->events().empty());
  sign_out();
}

// The service goes between the stream and the page's save: the answer is
// kept (nothing of it in the clear on disk), the program restarts, and once
// the data API answers the question (stored by the page before the stream:
// its repeat counts as stored), the reply under the page's own id and the
// delete of the reply it replaces go once each, under the asker's token; no
// AI request is made.
TEST_F(KeepReplyTest, AKeptAnswerIsWrittenBackOnceWithItsOwnIdAfterARestart) {
  const std::string old_reply = "bbbbbbbb-1111-4222-8333-444444444444";
  const core::Json metadata = ask("chat-k1", question_id(1), old_reply);
  page_stored(core::Json::parse(*question_message(*read_ai_metadata(metadata.dump()))));
  sign_in(token_for(kUserA));
  data_.close();
  auto kept = keep(answer("chat-k1", metadata));
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept_replies(), 1);
  ASSERT_TRUE(wait_warning("[outbox] AI write-back failed for " + kept->id +
                           ": outbox storage I/O error: question write-back: "));
  const std::string on_disk =
      heathstall::test::read_file(db_path()) + heathstall::test::read_file(db_path().string() + "-wal");
  EXPECT_GT(on_disk.size(), 4096u);
  EXPECT_EQ(on_disk.find("secret answer"), std::string::npos);
  EXPECT_EQ(on_disk.find("secret question"), std::string::npos);

  restart();
  data_.open();
  data_.clear_requests();
  const std::string token = token_for(kUserA, 1);
  sign_in(token);
  ASSERT_TRUE(data_.wait_requests(3));
  ASSERT_TRUE(wait_kept(0));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(1), std::string("assistant:") + kReplyId}));
  EXPECT_EQ(data_.stored()[1], (core::Json{{"chat_id", "chat-k1"},
                                           {"content", {{"plaintext", "secret answer of the stream"}}},
                                           {"id", kReplyId},
                                           {"model", "claude-x"},
                                           {"provider", "anthropic"},
                                           {"role", "assistant"},
                                           {"sender_id", nullptr}}));
  const auto requests = data_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.authorization, "Bearer " + token);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].query, "id=eq." + old_reply);
  EXPECT_EQ(ai_requests(), 0u);
  // The one event: the entry written back, under the command's id.
  const auto events = emitter_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "outbox://reply_written");
  EXPECT_EQ(events[0].payload,
            (core::Json{{"id", kept->id}, {"conversation_id", "chat-k1"}, {"reply_id", kReplyId}, {"stored", true}}));
  expect_warnings_hold_no_content();
}

// Another person of the account signed in: a pass of the conversation's
// drain writes nothing of the asker's kept answer; the asker's next session
// writes it.
TEST_F(KeepReplyTest, AnotherPersonSignedInDoesNotWriteIt) {
  const std::string token_a = token_for(kUserA);
  sign_in(token_a);
  data_.close();
  auto kept = keep(answer("chat-k2", ask("chat-k2", question_id(2))));
  ASSERT_TRUE(kept) << kept.error().display();
  sign_out();
  ASSERT_TRUE(wait_drains_ended());
  data_.open();
  sign_in(token_for(kUserB));
  const auto started = registry_->drains_started();
  wake_drain(registry_, state_, *transports_, Channel::Ai, "chat-k2");
  ASSERT_TRUE(heathstall::test::wait_until([&] { return registry_->drains_started() > started; }));
  ASSERT_TRUE(wait_drains_ended());
  EXPECT_TRUE(data_.requests().empty());
  EXPECT_EQ(kept_replies(), 1);

  sign_out();
  sign_in(token_a);
  ASSERT_TRUE(data_.wait_stored(2));
  ASSERT_TRUE(wait_kept(0));
  for (const auto& r : data_.requests()) EXPECT_EQ(r.authorization, "Bearer " + token_a);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"user:" + question_id(2), std::string("assistant:") + kReplyId}));
}

// ---- the kept entries in the listing ----

// A listing with payloads answers the signed-in person's kept entries after
// "total", oldest first, at most the listing's limit: a delivered row's
// reply, a request's question alone (answered before), an answer the page
// kept. Never another person's; none for another channel, without a session
// context or past their expiry; without with_payload nothing of them.
TEST_F(KeepReplyTest, TheListingWithPayloadsAnswersThePersonsKeptEntries) {
  service_.set_responder(answer_or_duplicate);
  const std::string token_a = token_for(kUserA);
  sign_in(token_a);
  data_.close();  // everything stays kept
  const std::string reply = ask_ai("chat-l1", 1, ask("chat-l1", question_id(1)));
  const std::string alone = ask_ai("chat-l2", 100, ask("chat-l2", question_id(2)));
  core::Json no_question = ask("chat-l3", question_id(3));
  no_question.erase("question");
  auto page_kept = keep(answer("chat-l3", no_question));
  ASSERT_TRUE(page_kept) << page_kept.error().display();
  ASSERT_TRUE(wait_kept(3));
  sign_out();
  ASSERT_TRUE(wait_drains_ended());
  sign_in(token_for(kUserB));
  const std::string of_b = ask_ai("chat-l4", 4, ask("chat-l4", question_id(4)));
  ASSERT_TRUE(wait_kept(4));

  auto list = [&](ListArgs args) {
    auto listed = runtime_.block_on(vdk_outbox_list(state_, std::move(args)));
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? listed->to_ordered_json() : core::OrderedJson();
  };
  auto expires = [&](const std::string& id) {
    return query_int("SELECT expires_at FROM outbox_replies WHERE row_id = '" + id + "'");
  };
  auto entry = [&](const std::string& id, const std::string& chat, const std::string& reply_id,
                   core::OrderedJson question, bool has_reply, core::OrderedJson text) {
    return core::OrderedJson{{"id", id},
                             {"conversation_id", chat},
                             {"reply_id", reply_id},
                             {"question_id", std::move(question)},
                             {"has_reply", has_reply},
                             {"reply_text", std::move(text)},
                             {"expires_at", expires(id)}};
  };
  auto ids = [](const core::OrderedJson& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed.at("kept")) out.push_back(e.at("id").get<std::string>());
    return out;
  };
  const ListArgs with_payload{std::nullopt, std::nullopt, std::nullopt, true};

  // B's page: B's entry only.
  EXPECT_EQ(ids(list(with_payload)), std::vector<std::string>{of_b});

  sign_out();
  sign_in(token_a);
  const core::OrderedJson listed = list(with_payload);
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rows", "total", "kept"}));
  EXPECT_EQ(listed.at("kept").dump(),
            core::OrderedJson::array(
                {entry(reply, "chat-l1", reply_message_id(reply), question_id(1), true, "answer 1"),
                 entry(alone, "chat-l2", reply_message_id(alone), question_id(2), false, nullptr),
                 entry(page_kept->id, "chat-l3", kReplyId, nullptr, true, "secret answer of the stream")})
                .dump());
  EXPECT_GT(expires(reply), platform::now_ms() + std::chrono::milliseconds(std::chrono::hours(7 * 24) - 1min).count());

  struct Case {
    std::string name;
    ListArgs args;
    std::optional<std::vector<std::string>> kept;  // none: no "kept" member
  };
  const std::vector<Case> cases = {
      {"the limit", {std::nullopt, 2, std::nullopt, true}, std::vector<std::string>{reply, alone}},
      {"the ai channel",
       {"ai", std::nullopt, std::nullopt, true},
       std::vector<std::string>{reply, alone, page_kept->id}},
      {"another channel", {"im", std::nullopt, std::nullopt, true}, std::vector<std::string>{}},
      {"a state the entries do not have",
       {std::nullopt, std::nullopt, std::vector<std::string>{"failed_terminal"}, true},
       std::vector<std::string>{reply, alone, page_kept->id}},
      {"without payloads", {}, std::nullopt},
      {"payloads not asked for", {std::nullopt, std::nullopt, std::nullopt, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::OrderedJson answer = list(c.args);
    if (c.kept) {
      EXPECT_EQ(ids(answer), *c.kept);
    } else {
      EXPECT_FALSE(answer.contains("kept"));
    }
  }

  // No session context: no rows and no entries.
  sign_out();
  EXPECT_EQ(list(with_payload).dump(), R"({"rows":[],"total":0,"kept":[]})");
  // Past their expiry (the reaper not yet by): none.
  become(token_a);
  platform::set_clock(std::make_shared<platform::OffsetClock>(std::chrono::hours(7 * 24) + 1min));
  EXPECT_TRUE(list(with_payload).at("kept").empty());
  state_->clear_session();
}

}  // namespace
}  // namespace heathstall::outbox::test
