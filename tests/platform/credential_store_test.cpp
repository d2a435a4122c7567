#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/private_secret_service.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace heathstall::platform {
namespace {

// Both stores must tell the same outcomes apart.
void expect_round_trip(CredentialStore& store, const std::string& service) {
  const auto missing = store.read(service, "alice");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CredentialErrorKind::NotFound);
  const auto remove_missing = store.remove(service, "alice");
  ASSERT_FALSE(remove_missing.has_value());
  EXPECT_EQ(remove_missing.error().kind, CredentialErrorKind::NotFound);

  ASSERT_TRUE(store.write(service, "alice", "first", "label").has_value());
  EXPECT_EQ(store.read(service, "alice").value(), "first");
  ASSERT_TRUE(store.write(service, "alice", "second", "label").has_value());  // replaces, no second item
  EXPECT_EQ(store.read(service, "alice").value(), "second");

  // Items are addressed by both parts.
  EXPECT_EQ(store.read(service, "bob").error().kind, CredentialErrorKind::NotFound);
  EXPECT_EQ(store.read(service + "-other", "alice").error().kind, CredentialErrorKind::NotFound);

  // Any UTF-8 text, kept byte for byte.
  const std::vector<std::string> values = {"", "  padded  ", "\u00e9\u20ac\U0001F600", std::string("a\0b", 3),
                                           std::string(256 * 1024, 'v')};
  for (const auto& value : values) {
    ASSERT_TRUE(store.write(service, "bob", value, "label").has_value()) << value.size();
    EXPECT_EQ(store.read(service, "bob").value(), value) << value.size();
  }

  ASSERT_TRUE(store.remove(service, "alice").has_value());
  EXPECT_EQ(store.read(service, "alice").error().kind, CredentialErrorKind::NotFound);
  EXPECT_EQ(store.remove(service, "alice").error().kind, CredentialErrorKind::NotFound);
  EXPECT_EQ(store.read(service, "bob").value(), values.back());  // untouched by the other delete
  ASSERT_TRUE(store.remove(service, "bob").has_value());
}

TEST(MemoryCredentialStore, RoundTripAndInjectedFailures) {
  MemoryCredentialStore store;
  expect_round_trip(store, "svc");

  ASSERT_TRUE(store.write("svc", "a", "v", "l").has_value());
  store.fail_with(CredentialError{CredentialErrorKind::Unavailable, "bus gone"});
  const auto r = store.read("svc", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CredentialErrorKind::Unavailable);
  EXPECT_EQ(r.error().message, "bus gone");
  EXPECT_EQ(store.write("svc", "a", "w", "l").error().kind, CredentialErrorKind::Unavailable);
  EXPECT_EQ(store.remove("svc", "a").error().kind, CredentialErrorKind::Unavailable);
  store.fail_with(std::nullopt);
  EXPECT_EQ(store.read("svc", "a").value(), "v");  // nothing changed while failing
}

TEST(CredentialStore, ProcessWideStoreCanBeReplaced) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  set_credential_store(memory);
  EXPECT_EQ(credential_store(), memory);
  set_credential_store(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SecretServiceStore>(credential_store()), nullptr);
}

std::string unique_service() {
  return "uk.heathstall.desktop.test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SecretServiceStore, RoundTripThroughTheSecretService) {
  const auto keyring = test::use_private_secret_service();
  ASSERT_TRUE(keyring) << keyring.error();
  SecretServiceStore store;
  expect_round_trip(store, unique_service());
}

// Runs in a child process whose environment points at no reachable bus; the
// parent test below starts it.
TEST(SecretServiceUnreachable, Child) {
  HS_CHILD_PROCESS_ONLY("HS_CREDENTIAL_UNREACHABLE_CHILD");
  SecretServiceStore store;
  const auto read = store.read("svc", "acct");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialErrorKind::Unavailable) << read.error().message;
  EXPECT_FALSE(read.error().message.empty());
  const auto write = store.write("svc", "acct", "v", "l");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, CredentialErrorKind::Unavailable) << write.error().message;
  const auto remove = store.remove("svc", "acct");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().kind, CredentialErrorKind::Unavailable) << remove.error().message;
}

// The child's environment: ours without the bus variables, plus `extra`.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=", "DISPLAY=", "GTEST_"}) {
      if (entry.starts_with(drop)) goto skip;
    }
    env.push_back(entry);
  skip:;
  }
  env.push_back("HS_CREDENTIAL_UNREACHABLE_CHILD=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(SecretServiceUnreachable, FailsPromptlyAsUnavailable) {
  test::TempDir runtime_dir;  // holds no "bus" socket
  const std::vector<std::vector<std::string>> scenarios = {
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_dir / "no-such-bus").string()},
      {"XDG_RUNTIME_DIR=" + runtime_dir.path().string(), "DISPLAY=:99"},  // no address at all: no autolaunch
  };
  for (const auto& extra : scenarios) {
    std::vector<std::string> env = child_env(extra);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SecretServiceUnreachable.Child";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // A hang guard only: an unreachable store must answer, not wait for a bus.
    const std::optional<int> ended = test::wait_for_child(pid);
    if (!ended) FAIL() << "the credential store hung without a reachable bus (" << extra.front() << ")";
    const int status = *ended;
    ASSERT_TRUE(WIFEXITED(status)) << extra.front();
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed with " << extra.front();
  }
}

// Runs in a child process on a bus where the secret service is started on
// demand, without a login keyring: its first store asks for a new keyring in a
// prompt that nobody answers (the display has no one at it).
//
// The prompt grabs the keyboard of its display, so it gets an X server of its
// own: on the display the other tests share it would take their key presses.
TEST(SecretServiceTimeLimit, Child) {
  HS_CHILD_PROCESS_ONLY("HS_CREDENTIAL_PROMPT_CHILD");
  SecretServiceStore store(std::chrono::seconds(2));
  const auto write = store.write("uk.heathstall.desktop.test", "acct", "v", "l");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, CredentialErrorKind::Unavailable) << write.error().message;
  EXPECT_EQ(write.error().message, "the secret service did not answer within 2 s");
}

TEST(SecretServiceTimeLimit, AnUnansweredPromptEndsAsUnavailable) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "cache");
  // The bus and what it starts get folders of their own: a fresh keyring.
  const std::vector<std::string> folders = {"XDG_DATA_HOME=" + (dir / "data").string(),
                                            "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                            "XDG_CONFIG_HOME=" + (dir / "cache").string()};
  auto spawn = [](const std::vector<std::string>& args, std::vector<std::string> env, int out_fd) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  };
  // The prompt's own display.
  int display_fds[2];
  ASSERT_EQ(::pipe(display_fds), 0);
  const pid_t xserver = spawn(
      {"Xvfb", "-displayfd", std::to_string(display_fds[1]), "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}, -1);
  ::close(display_fds[1]);
  if (xserver <= 0) {
    ::close(display_fds[0]);
    GTEST_SKIP() << "Xvfb cannot be started";
  }
  std::string display_number;
  for (char c; ::read(display_fds[0], &c, 1) == 1 && c != '\n';) display_number.push_back(c);
  ::close(display_fds[0]);
  struct StopServer {
    pid_t pid;
    ~StopServer() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop_xserver{xserver};
  ASSERT_FALSE(display_number.empty()) << "Xvfb did not report its display";

  // Ours without the bus, the display and the folders, plus the new ones.
  std::vector<std::string> env = folders;
  env.push_back("DISPLAY=:" + display_number);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (const char* drop :
         {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=",
          "GNOME_KEYRING_CONTROL=", "GTEST_", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}) {
      keep = keep && !entry.starts_with(drop);
    }
    if (keep) env.emplace_back(entry);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, env, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ASSERT_GT(bus, 0);
  std::string address;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(pipe_fds[0]);
  ASSERT_FALSE(address.empty()) << "dbus-daemon could not be started";

  std::vector<std::string> child = env;
  child.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  child.push_back("HS_CREDENTIAL_PROMPT_CHILD=1");
  const pid_t pid = spawn({"/proc/self/exe", "--gtest_filter=SecretServiceTimeLimit.Child"}, child, -1);
  ASSERT_GT(pid, 0);
  // A hang guard only: without the time limit the child never returns.
  const std::optional<int> ended = test::wait_for_child(pid);
  const pid_t done = ended ? pid : 0;
  const int status = ended.value_or(0);
  // The keyring and its prompt end with their bus.
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
  ASSERT_NE(done, 0) << "the store hung on the unanswered prompt";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

}  // namespace
}  // namespace heathstall::platform
