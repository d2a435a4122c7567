// A process killed (SIGKILL) while its drains are mid-delivery leaves its rows
// recoverable: after start-up recovery every row is delivered, and a row is
// seen twice by the service only under the same idempotency key.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "delivery_fixture.hpp"
#include "outbox/recovery.hpp"

extern char** environ;

namespace heathstall::outbox::test {
namespace {

constexpr int kRows = 20;
constexpr const char* kDbEnv = "HS_CRASH_CHILD_DB";
constexpr const char* kUrlEnv = "HS_CRASH_CHILD_URL";

// The child: enqueues the rows, writes their ids, wakes the drains and waits to be killed.
TEST(CrashChild, EnqueueAndDrainUntilKilled) {
  const char* db = std::getenv(kDbEnv);
  const char* url = std::getenv(kUrlEnv);
  if (db == nullptr || url == nullptr) GTEST_SKIP() << "runs only as the crash test's child process";
  core::Runtime runtime;
  auto pool = build_pool(db, "crash-key");
  ASSERT_TRUE(pool);
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease && run_migrations(lease->connection()));
  }
  auto state = std::make_shared<OutboxState>(OutboxStatus::ready(*pool));
  state->set_current_account("acct");
  state->set_access_token(std::string("tok"));
  state->set_data_plane_url(std::string(url));
  state->set_supabase_url(std::string(url));
  auto client = std::make_shared<core::HttpClient>(runtime);
  auto transports = make_transport_registry(client, state);
  auto registry = std::make_shared<DrainRegistry>(runtime);
  std::ofstream ids(std::string(db) + ".ids");
  for (int i = 0; i < kRows; ++i) {
    EnqueueArgs args{"ai", "conv-" + std::to_string(i % 2), "acct", core::Json{{"n", i}}, std::nullopt};
    auto r = runtime.block_on(vdk_outbox_enqueue(state, nullptr, transports, std::move(args)));
    ASSERT_TRUE(r);
    ids << r->id << "\n";
  }
  ids.close();
  wake_drain(registry, state, *transports, Channel::Ai, "conv-0");
  wake_drain(registry, state, *transports, Channel::Ai, "conv-1");
  for (;;) std::this_thread::sleep_for(1s);
}

TEST_F(DeliveryTest, KilledMidDeliveryLosesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> answered;  // idempotency key -> 2xx answers given
  std::atomic<int> arrived{0};
  service_.set_responder([&](const SeenRequest& req, httplib::Response& res) {
    if (arrived.fetch_add(1) >= 6) {  // later requests hang until the child is gone
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    std::lock_guard lock(mu);
    ++answered[req.header("Idempotency-Key")];
    res.status = 200;
    res.set_content(R"({"content":[]})", "application/json");
  });

  const std::string db = (tmp_.path() / "child.sqlite").string();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashChild.EnqueueAndDrainUntilKilled";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kDbEnv) + "=" + db);
  env_strings.push_back(std::string(kUrlEnv) + "=" + service_.base_url());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  // Both drains end up waiting on an answer: then the child dies.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (arrived.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(arrived.load(), 8);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  std::vector<std::string> ids;
  {
    std::ifstream in(db + ".ids");
    for (std::string line; std::getline(in, line);) ids.push_back(line);
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRows));

  // Start-up of the next process: recovery, then a drain for every pending key.
  auto pool = build_pool(db, "crash-key");
  ASSERT_TRUE(pool);
  auto reset = reset_in_flight(**pool);
  ASSERT_TRUE(reset);
  EXPECT_GE(*reset, 1u);
  auto state = std::make_shared<OutboxState>(OutboxStatus::ready(*pool));
  state->set_emitter(emitter_);
  state->set_current_account("acct");
  state->set_access_token(std::string("tok"));
  state->set_data_plane_url(service_.base_url());
  state->set_supabase_url(service_.base_url());
  auto transports = make_transport_registry(client_, state);
  wake_drain(registry_, state, *transports, Channel::Ai, "conv-0");
  wake_drain(registry_, state, *transports, Channel::Ai, "conv-1");

  auto remaining = [&] {
    auto lease = (*pool)->acquire();
    return *lease->connection().query_int64("SELECT COUNT(*) FROM outbox");
  };
  const auto drained_by = std::chrono::steady_clock::now() + kPatience;
  while (remaining() > 0 && std::chrono::steady_clock::now() < drained_by) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(remaining(), 0);

  std::lock_guard lock(mu);
  int repeated = 0;
  for (const auto& id : ids) {
    ASSERT_TRUE(answered.count(id)) << "row " << id << " was never delivered";
    if (answered[id] > 1) ++repeated;
  }
  EXPECT_EQ(answered.size(), ids.size());  // no key the outbox did not make
  EXPECT_LE(repeated, 2);                  // at most the rows in flight at the kill
}

}  // namespace
}  // namespace heathstall::outbox::test
