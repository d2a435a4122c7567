/*
 * Drives the connection and inbox-cursor commands through the production router and checks each
 * answer as the page receives it. OneAnswer is the responder each call carries: it stores a
 * resolve or reject under a mutex, lets the test thread block on it, and keeps the raw JSON text
 * given to resolve_json_text. The fixture manages a deliberately disabled outbox, a connection
 * tracker and HTTP clients. The second test instead opens a real outbox pool, seeds rows with SQL
 * and compares exact answer texts so field order counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "lib/http_clients.hpp"
#include "lib/router.hpp"
#include "outbox/connection.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite.hpp"
#include "outbox/state.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The condition variable wakes wait() once resolve or reject has stored a value; an answer
// recorded later replaces the earlier one.
class OneAnswer final : public shell::Responder {
 public:
  void resolve(const Json& value) override { record(true, value); }
  // The copy is taken under the lock before the text is handed on to the base class, because
  // text() reads it from the test thread.
  void resolve_json_text(std::string text) override {
    {
      std::lock_guard lock(mu_);
      text_ = text;
    }
    Responder::resolve_json_text(std::move(text));
  }
  void reject(const Json& error) override { record(false, error); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Gives up after 30 seconds and returns an empty optional, so a lost answer fails the test
  // instead of hanging it.
  std::optional<std::pair<bool, Json>> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  // The value is stored under the lock and the notify follows it, so a woken waiter always finds
  // the answer.
  void record(bool resolved, const Json& value) {
    {
      std::lock_guard lock(mu_);
      answer_.emplace(resolved, value);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<bool, Json>> answer_;
  std::string text_;
};

class ConnectionRoutesTest : public ::testing::Test {
 protected:
  // The commands look these objects up in the managed state; the outbox is disabled with a fixed
  // reason, so any command that reaches it answers with the Disabled rejection.
  void SetUp() override {
    state_.manage(outbox_);
    state_.manage(tracker_);
    state_.manage(std::make_shared<HttpClients>(HttpClients::make(rt_)));
  }
  // Shuts the runtime down before the fixture's members are destroyed.
  void TearDown() override { rt_.shutdown(); }

  // route_command returning false means the name was not dispatched; a missing answer becomes a
  // rejection carrying "never answered", so the comparison still fails readably.
  std::pair<bool, Json> call(const char* name, Json args, const shell::ManagedState& state) {
    auto responder = std::make_shared<OneAnswer>();
    EXPECT_TRUE(route_command(rt_, state, shell::Call{name, std::move(args), responder, {}, {}}, command_table()))
        << name;
    return responder->wait().value_or(std::pair<bool, Json>{false, Json("never answered")});
  }

  core::Runtime rt_;
  std::shared_ptr<outbox::OutboxState> outbox_ =
      std::make_shared<outbox::OutboxState>(outbox::OutboxStatus::disabled("outbox is broken"));
  std::shared_ptr<outbox::ConnectionTracker> tracker_ = std::make_shared<outbox::ConnectionTracker>();
  shell::ManagedState state_;
};

TEST_F(ConnectionRoutesTest, TheFourCommandsRouteWithTheirParameters) {
  for (const char* name : {"vdk_im_cursor", "vdk_im_fetch_range", "vdk_connection_state", "vdk_set_im_connection"}) {
    EXPECT_TRUE(command_table().contains(name)) << name;
  }
  // Without an argument object at all.
  EXPECT_EQ(call("vdk_connection_state", Json(nullptr), state_),
            (std::pair<bool, Json>{true, {{"ai", "offline"}, {"im", "offline"}}}));
  // The online status shows up in the next connection_state answer while ai stays offline.
  EXPECT_EQ(call("vdk_set_im_connection", Json{{"status", "online"}}, state_), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(call("vdk_connection_state", Json::object(), state_),
            (std::pair<bool, Json>{true, {{"ai", "offline"}, {"im", "online"}}}));

  // The suffix that follows every missing-state rejection below.
  const std::string no_state = ". You must register the state before using this command";
  struct Case {
    const char* name;
    Json args;
    Json rejection;
  };
  // Rejections come in two shapes. Argument errors are plain strings that name the field and the
  // command. Errors from the command itself are objects with kind and detail. The im commands read
  // their fields inside an args object, while set_im_connection reads status at the top level.
  // Status matching is case-sensitive, and a blank conversation_id counts as empty.
  const Case cases[] = {
      {"vdk_set_im_connection", Json{{"status", "Online"}},
       Json{{"kind", "InvalidArgument"}, {"detail", "unknown im connection status 'Online'"}}},
      {"vdk_set_im_connection", Json::object(),
       Json("invalid args `status` for command `vdk_set_im_connection`: command vdk_set_im_connection missing "
            "required key status")},
      {"vdk_im_cursor", Json{{"args", {{"conversation_id", "c"}}}},
       Json{{"kind", "Disabled"}, {"detail", "outbox is broken"}}},
      {"vdk_im_cursor", Json{{"args", Json::object()}},
       Json("invalid args `args` for command `vdk_im_cursor`: missing field `conversation_id`")},
      {"vdk_im_fetch_range", Json{{"args", {{"conversation_id", "c"}, {"from", 1}}}},
       Json("invalid args `args` for command `vdk_im_fetch_range`: missing field `to`")},
      {"vdk_im_fetch_range", Json{{"args", "x"}},
       Json("invalid args `args` for command `vdk_im_fetch_range`: invalid type: string \"x\", expected struct "
            "ImFetchRangeArgs")},
      {"vdk_im_fetch_range", Json{{"args", {{"conversation_id", " "}, {"from", 1}, {"to", 2}}}},
       Json{{"kind", "InvalidArgument"}, {"detail", "conversation_id must be non-empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.name, c.args, state_);
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, c.rejection);
  }

  // This state has the outbox but no tracker, so both tracker commands fail naming the tracker
  // field, even with valid arguments.
  shell::ManagedState only_outbox;
  only_outbox.manage(outbox_);
  EXPECT_EQ(call("vdk_connection_state", Json::object(), only_outbox).second,
            Json("state not managed for field `tracker` on command `vdk_connection_state`" + no_state));
  EXPECT_EQ(call("vdk_set_im_connection", Json{{"status", "online"}}, only_outbox).second,
            Json("state not managed for field `tracker` on command `vdk_set_im_connection`" + no_state));
}

// The outbox's records reach the page with their fields in declaration order,
// read from a real outbox database.
TEST(ConnectionRoutesOrder, OutboxRecordsAnswerInDeclarationOrder) {
  test::TempDir tmp;
  // The known folders point into the temporary directory and the credentials into memory, so the
  // pool creates its database there; the folders are reset to the XDG ones at the end.
  platform::set_known_folders(
      std::make_shared<platform::FixedKnownFolders>(tmp.path() / "roaming", tmp.path() / "local"));
  platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  outbox::PoolSettings settings;
  settings.max_size = 2;
  auto pool = outbox::open_outbox_pool(settings);
  ASSERT_TRUE(pool) << pool.error().display();
  {
    // The lease ends with this block, before the commands need connections from the two-connection
    // pool.
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    // Seeds one cursor, one gap and one pending row for account acct directly through SQL.
    auto done = lease->connection().execute_batch(
        "INSERT INTO im_inbox_cursor (conversation_id, last_seq, last_updated) VALUES ('c1', 9, 100);"
        "INSERT INTO im_inbox_gaps (conversation_id, gap_start, gap_end, detected_at) VALUES ('c1', 3, 4, 50);"
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, state, "
        "expires_at) VALUES ('r1', 'im', 'c1', 'acct', x'7b7d', 1, 2, 'pending', 3);");
    ASSERT_TRUE(done) << done.error().display();
  }
  shell::ManagedState state;
  auto outbox_state = std::make_shared<outbox::OutboxState>(outbox::OutboxStatus::ready(*pool));
  // The row's person is signed in: the listing and the counts show their rows only.
  outbox_state->set_session("acct", "tok", "http://127.0.0.1:9", "http://127.0.0.1:9");
  state.manage(outbox_state);
  state.manage(std::make_shared<outbox::ConnectionTracker>());
  core::Runtime rt;

  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // The expected texts are exact, so field order and spacing both matter; the tracker here was
  // never changed, so both connections read offline.
  const Case cases[] = {
      {"vdk_im_cursor", Json{{"args", {{"conversation_id", "c1"}}}},
       R"({"last_seq":9,"gaps":[{"gap_start":3,"gap_end":4,"detected_at":50}]})"},
      {"vdk_outbox_status", Json{{"args", Json::object()}}, R"({"pending":1,"in_flight":0,"failed_terminal":0})"},
      {"vdk_outbox_list", Json{{"args", Json::object()}},
       R"({"rows":[{"id":"r1","channel":"im","conversation_id":"c1","account_id":"acct","state":"pending",)"
       R"("attempts":0,"enqueued_at":1,"not_before":2,"expires_at":3,"last_error":null}],"total":1})"},
      {"vdk_connection_state", Json::object(), R"({"ai":"offline","im":"offline"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = std::make_shared<OneAnswer>();
    ASSERT_TRUE(route_command(rt, state, shell::Call{c.name, c.args, responder, {}, {}}, command_table()));
    auto answer = responder->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->first) << answer->second.dump();
    // The text captured from resolve_json_text is compared rather than the parsed value, because
    // parsed equality would ignore field order.
    EXPECT_EQ(responder->text(), c.text);
  }
  rt.shutdown();
  platform::set_known_folders(std::make_shared<platform::XdgKnownFolders>());
}

}  // namespace
}  // namespace heathstall::lib
