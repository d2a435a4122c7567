#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "lib/router.hpp"
#include "outbox/connection.hpp"
#include "outbox/state.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;
using core::Json;

class OneAnswer final : public shell::Responder {
 public:
  void resolve(const Json& value) override { record(true, value); }
  void reject(const Json& error) override { record(false, error); }
  std::optional<std::pair<bool, Json>> wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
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
};

class ConnectionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.manage(outbox_);
    state_.manage(tracker_);
  }
  void TearDown() override { rt_.shutdown(); }

  std::pair<bool, Json> call(const char* name, Json args, const shell::ManagedState& state) {
    auto responder = std::make_shared<OneAnswer>();
    EXPECT_TRUE(route_command(rt_, state, shell::CommandCall{name, std::move(args), responder, nullptr})) << name;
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
  EXPECT_EQ(call("vdk_connection_state", Json(nullptr), state_), (std::pair<bool, Json>{true, {{"ai", "offline"}, {"im", "offline"}}}));
  EXPECT_EQ(call("vdk_set_im_connection", Json{{"status", "online"}}, state_), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(call("vdk_connection_state", Json::object(), state_),
            (std::pair<bool, Json>{true, {{"ai", "offline"}, {"im", "online"}}}));

  const std::string no_state = ". You must register the state before using this command";
  struct Case {
    const char* name;
    Json args;
    Json rejection;
  };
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

  shell::ManagedState only_outbox;
  only_outbox.manage(outbox_);
  EXPECT_EQ(call("vdk_connection_state", Json::object(), only_outbox).second,
            Json("state not managed for field `tracker` on command `vdk_connection_state`" + no_state));
  EXPECT_EQ(call("vdk_set_im_connection", Json{{"status", "online"}}, only_outbox).second,
            Json("state not managed for field `tracker` on command `vdk_set_im_connection`" + no_state));
}

}  // namespace
}  // namespace heathstall::lib
