// Single instance through the real start-up sequence: launches of this test
// program run the program's start-up on a private session bus; a later
// launch hands its deep link to the first and ends with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/run.hpp"
#include "platform/known_folders.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace heathstall::lib {
namespace {

// Environment variables that carry the events file path, the data folder and an optional deep link
// from the test process to each launch.
constexpr const char* kEventsVar = "HS_SINGLE_INSTANCE_EVENTS";
constexpr const char* kDirVar = "HS_SINGLE_INSTANCE_DIR";
constexpr const char* kUrlVar = "HS_SINGLE_INSTANCE_URL";
// Set: the launch runs as a session driven by automation (HEATHSTALL_AUTOMATION=1).
constexpr const char* kAutomationVar = "HS_SINGLE_INSTANCE_AUTOMATION";

constexpr const char* kBridgeJs = R"JS(
window.__links = [];
window.__heathstall_ipc = {
  resolve() {}, reject() {}, channel() {},
  emit(name, payload) { if (name === "deep-link://new-url") window.__links.push(payload); },
};
)JS";

// Shared between the setup hook and poll_links: the events file path and the app, which is set
// once setup runs.
struct Child {
  std::string events;
  shell::App* app = nullptr;
};

// Writes a sibling .tmp file, then renames it over the target, so a reader sees either the old
// text or the complete new text.
void write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

// Runs every 100 ms for as long as the loop runs. It asks the page for window.__links as JSON and
// gets an empty text until bridge.js has run.
gboolean poll_links(gpointer data) {
  auto* child = static_cast<Child*>(data);
  shell::Window* main = child->app->window("main");
  if (main == nullptr || main->web_view() == nullptr) return G_SOURCE_CONTINUE;
  // Until the page has run bridge.js nothing is written: an event sent to a
  // page that is still loading is not received, and the test must not hand
  // over a link before the page listens.
  webkit_web_view_evaluate_javascript(
      main->web_view(), "window.__links ? JSON.stringify(window.__links) : ''", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Child*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A failed evaluation leaves the file as it is until the next poll.
        if (v == nullptr) return;
        char* text = jsc_value_to_string(v);
        // Each payload is itself an array, so after two links the file reads ready, then
        // [["link1"],["link2"]].
        if (text != nullptr && text[0] != '\0') write_atomically(c->events, std::string("ready\n") + text + "\n");
        g_free(text);
        g_object_unref(v);
      },
      child);
  return G_SOURCE_CONTINUE;
}

// One launch of the program, run by the test below in a process of its own.
TEST(SingleInstanceLaunch, RunsTheStartUpSequence) {
  HS_CHILD_PROCESS_ONLY(kEventsVar);
  const char* events = std::getenv(kEventsVar);
  const std::filesystem::path dir = std::getenv(kDirVar);
  platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(dir / "roaming", dir / "local"));
  // Static, because the captureless setup lambda and poll_links both reach it without captures.
  static Child child{events, nullptr};

  StartupHooks hooks;
  hooks.single_instance = true;
  shell::AppOptions options;
  options.asset_server = [](std::string_view path) {
    if (path == "/bridge.js") return shell::ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, kBridgeJs};
    return shell::ProtocolResponse{
        200,
        {{"Content-Type", "text/html"}},
        "<!doctype html><html><head><script src=\"/bridge.js\"></script></head><body></body></html>"};
  };
  options.web_data_dir = dir / "EBWebView";
  // The automation flag maps to the shell option that marks the session as automation-driven.
  if (std::getenv(kAutomationVar) != nullptr) options.automation = shell::Automation::On;
  hooks.app_options = std::move(options);
  hooks.setup = [](shell::App& app) -> std::expected<void, std::string> {
    child.app = &app;
    // "ready" alone means the shell is up. The test waits for "ready" followed by "[]", which only
    // poll_links writes once the page listens.
    write_atomically(child.events, "ready\n");
    g_timeout_add(100, poll_links, &child);
    return {};
  };
  std::vector<std::string> args{"heathstall-desktop"};
  // A deep link, when given, becomes the first argument after the program name.
  if (const char* url = std::getenv(kUrlVar)) args.emplace_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // _exit ends the process with run's status before gtest reports anything or runs further tests.
  // It skips stdio flushing, which is why stdout is flushed first.
  const int status = run(static_cast<int>(args.size()), argv.data(), std::move(hooks));
  std::fflush(stdout);
  _exit(status);
}

// A file that does not exist yet reads as an empty text.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for `done` with a limit that guards against a hang.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  return test::wait_until(done, limit);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Launched children have kEventsVar set. Skipping here keeps them from running these fixture
    // tests themselves.
    if (std::getenv(kEventsVar) != nullptr) GTEST_SKIP();
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    // A bus of this test's own: other tests run the program on the shared
    // session bus at the same time.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    bus_pid_ = fork();
    ASSERT_GE(bus_pid_, 0);
    if (bus_pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    bus_address_ = line;
  }

  void TearDown() override {
    // Launches still running are those that were expected to stay up or that did not end within
    // the limit; each is terminated and reaped before the bus.
    for (pid_t pid : running_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      waitpid(bus_pid_, nullptr, 0);
    }
  }

  // `env`: more variables for the launch.
  pid_t launch(const std::string& events, std::optional<std::string> url, const std::string& bus,
               const std::filesystem::path& output, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // The child sets its environment, sends both output streams to a file, and re-executes this
    // test program through /proc/self/exe, filtered to SingleInstanceLaunch only.
    pid_t pid = fork();
    if (pid == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      setenv(kEventsVar, events.c_str(), 1);
      setenv(kDirVar, dir_.path().c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      if (url) setenv(kUrlVar, url->c_str(), 1);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execl("/proc/self/exe", "single_instance_launch", "--gtest_filter=SingleInstanceLaunch.*",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // The exit status of a launch that should end on its own.
  std::optional<int> wait_exit(pid_t pid) {
    int status = 0;
    // Polls with WNOHANG for up to 90 s. A launch that has not ended is kept in running_ so
    // TearDown kills it, and nullopt fails the comparison with 0.
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      running_.push_back(pid);
      return std::nullopt;
    }
    // A launch ended by a signal reports -1.
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
  }

  test::TempDir dir_;
  pid_t bus_pid_ = -1;
  std::string bus_address_;
  std::vector<pid_t> running_;
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsDeepLinkToTheFirstAndEnds) {
  const auto events = (dir_.path() / "first.events").string();
  running_.push_back(launch(events, std::nullopt, bus_address_, dir_.path() / "first.out"));
  ASSERT_TRUE(wait_for([&] { return read_text(events).starts_with("ready\n[]"); }))
      << read_text(dir_.path() / "first.out");

  const std::string first = "uk.heathstall.desktop://oauth/callback?code=42";
  const std::string second = "uk.heathstall.desktop://oauth/callback?code=43";
  struct Later {
    std::optional<std::string> url;
  };
  // Four later launches. All of them hand over and exit with 0, but only the two app-scheme links
  // are appended. The https address and the launch with no link add nothing.
  const Later launches[] = {{first}, {"https://heathstall.uk/"}, {std::nullopt}, {second}};
  int n = 0;
  for (const auto& l : launches) {
    const auto out = dir_.path() / ("later" + std::to_string(n++) + ".out");
    // All later launches share one events file. If it exists, some later launch ran its own setup
    // hook.
    pid_t pid = launch((dir_.path() / "later.events").string(), l.url, bus_address_, out);
    EXPECT_EQ(wait_exit(pid), 0) << read_text(out);
    // The hand-over ends cleanly (GLib reports misuse as a critical).
    EXPECT_EQ(read_text(out).find("CRITICAL"), std::string::npos) << read_text(out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "later.events")) << "a later launch ran its own shell";

  // Links arrive in launch order, each wrapped in its own array.
  const std::string expected = "ready\n[[\"" + first + "\"],[\"" + second + "\"]]\n";
  EXPECT_TRUE(wait_for([&] { return read_text(events) == expected; })) << read_text(events);
}

// Under automation a launch is its own instance, unless the harness switches
// single instance on: then a later launch's link reaches the driven instance.
TEST_F(SingleInstanceTest, UnderAutomationTheSwitchHandsALaterLaunchToTheDrivenInstance) {
  // The automation variable alone gives each launch its own instance; HEATHSTALL_SINGLE_INSTANCE=1
  // switches single instance back on for both launches.
  const std::vector<std::pair<std::string, std::string>> driven = {{kAutomationVar, "1"},
                                                                   {"HEATHSTALL_SINGLE_INSTANCE", "1"}};
  const auto events = (dir_.path() / "driven.events").string();
  running_.push_back(launch(events, std::nullopt, bus_address_, dir_.path() / "driven.out", driven));
  ASSERT_TRUE(wait_for([&] { return read_text(events).starts_with("ready\n[]"); }))
      << read_text(dir_.path() / "driven.out");

  const std::string url = "uk.heathstall.desktop://oauth/callback?code=44&state=s";
  const auto out = dir_.path() / "later.out";
  pid_t later = launch((dir_.path() / "later.events").string(), url, bus_address_, out, driven);
  EXPECT_EQ(wait_exit(later), 0) << read_text(out);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "later.events")) << "the later launch ran its own shell";
  EXPECT_TRUE(wait_for([&] { return read_text(events) == "ready\n[[\"" + url + "\"]]\n"; })) << read_text(events);
}

TEST_F(SingleInstanceTest, UnderAutomationWithoutTheSwitchEveryLaunchRunsOnItsOwn) {
  const std::vector<std::pair<std::string, std::string>> automated = {{kAutomationVar, "1"}};
  const auto first = (dir_.path() / "first.events").string();
  running_.push_back(launch(first, std::nullopt, bus_address_, dir_.path() / "first.out", automated));
  ASSERT_TRUE(wait_for([&] { return read_text(first).starts_with("ready\n[]"); }))
      << read_text(dir_.path() / "first.out");
  const auto second = (dir_.path() / "second.events").string();
  running_.push_back(launch(second, "uk.heathstall.desktop://x", bus_address_, dir_.path() / "second.out", automated));
  // The second launch reaches its own setup. The first launch's list stays empty because nothing
  // was handed to it.
  EXPECT_TRUE(wait_for([&] { return read_text(second).starts_with("ready\n"); }))
      << read_text(dir_.path() / "second.out");
  EXPECT_TRUE(read_text(first).starts_with("ready\n[]")) << read_text(first);
}

TEST_F(SingleInstanceTest, WithoutASessionBusEveryLaunchRunsOnItsOwn) {
  const auto events = (dir_.path() / "alone.events").string();
  const auto out = dir_.path() / "alone.out";
  // The bus address points nowhere, so the launch cannot reach a session bus. It runs alone and
  // logs the line checked below.
  running_.push_back(launch(events, "uk.heathstall.desktop://x", "unix:path=/nonexistent/bus", out));
  ASSERT_TRUE(wait_for([&] { return read_text(events).starts_with("ready\n"); })) << read_text(out);
  EXPECT_NE(read_text(out).find("no session bus: every launch runs on its own"), std::string::npos) << read_text(out);
}

}  // namespace
}  // namespace heathstall::lib
