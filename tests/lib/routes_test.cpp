// The production command table: every one of the native side's 28 names is
// routed to a task that answers its call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "lib/router.hpp"
#include "platform/credential_store.hpp"

namespace heathstall::lib {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCommandNames[] = {
    "vdk_outbox_enqueue",
    "vdk_outbox_list",
    "vdk_outbox_status",
    "vdk_outbox_cancel",
    "vdk_outbox_retry_terminal",
    "vdk_outbox_purge_expired",
    "vdk_outbox_keep_reply",
    "vdk_im_cursor",
    "vdk_im_fetch_range",
    "vdk_connection_state",
    "vdk_set_im_connection",
    "vdk_set_session_context",
    "vdk_clear_session_context",
    "send_message_stream",
    "list_models",
    "check_connection",
    "keychain_get_item",
    "keychain_set_item",
    "keychain_remove_item",
    "get_api_key",
    "set_api_key",
    "delete_api_key",
    "get_anthropic_token",
    "set_anthropic_token",
    "delete_anthropic_token",
    "get_openai_token",
    "set_openai_token",
    "delete_openai_token",
};

class Answered final : public shell::Responder {
 public:
  void resolve(const core::Json&) override { done(); }
  void reject(const core::Json&) override { done(); }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return answered_; });
  }

 private:
  void done() {
    {
      std::lock_guard lock(mu_);
      answered_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
};

TEST(ProductionRoutes, AllTwentyEightNamesRouteAndAreAnswered) {
  platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  EXPECT_EQ(command_table().size(), std::size(kCommandNames));
  std::vector<std::string> not_routed;
  {
    core::Runtime rt;
    shell::ManagedState nothing_managed;  // every managed parameter is rejected
    for (const char* name : kCommandNames) {
      SCOPED_TRACE(name);
      auto responder = std::make_shared<Answered>();
      // No arguments: the commands without parameters run (against the
      // in-memory store), every other one is rejected for its first parameter;
      // none of them reaches the network.
      if (!route_command(rt, nothing_managed, shell::Call{name, core::Json(nullptr), responder, {}, {}},
                         command_table())) {
        not_routed.push_back(name);
        continue;
      }
      EXPECT_TRUE(responder->wait());
    }
    rt.shutdown();
  }
  EXPECT_EQ(not_routed, std::vector<std::string>{});
}

}  // namespace
}  // namespace heathstall::lib
