// The start-up sequence: its failure table (exit status 101 and the fixed
// messages), the context thread, and a full run through the event loop. Each
// run happens in a child process, as the program itself would.
#include "lib/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "shell/main_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace heathstall::lib {
namespace {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;
};

// Runs `body` in a child process with its standard error captured.
ChildResult in_child(const std::function<int()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    const int status = body();
    std::fflush(stderr);
    _exit(status);
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

// The lines of `text` that the program wrote (the display server and the
// accessibility bus may add their own).
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_known_folders(
        std::make_shared<platform::FixedKnownFolders>(dir_.path() / "roaming", dir_.path() / "local"));
  }
  static int run_with(StartupHooks hooks) {
    char arg0[] = "heathstall-desktop";
    char* argv[] = {arg0, nullptr};
    return run(1, argv, std::move(hooks));
  }
  test::TempDir dir_;
};

TEST_F(RunTest, RandomSourceFailureEndsStartUpWith101) {
  auto r = in_child([] {
    platform::set_random_source(std::make_shared<platform::FailingRandom>("entropy unavailable"));
    return run_with(StartupHooks{});
  });
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(has_line(r.err, "Failed to generate random salt: entropy unavailable")) << r.err;
}

TEST_F(RunTest, ContextThreadThatCannotStartEndsStartUpWith101) {
  auto r = in_child([] {
    StartupHooks hooks;
    hooks.context_thread_stack = std::size_t{1} << 46;  // 64 TiB: the thread cannot be made
    return run_with(std::move(hooks));
  });
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("unable to create thread with 8MiB stack: "), std::string::npos) << r.err;
}

TEST_F(RunTest, FailedContextGivesOneLineAnd101) {
  struct Case {
    const char* name;
    std::function<std::expected<shell::AppContext, std::string>(const shell::EmbeddedAssets&)> create;
    std::string line;
  };
  const Case cases[] = {
      {"error",
       [](const shell::EmbeddedAssets&) {
         return std::expected<shell::AppContext, std::string>(std::unexpect, "the window list is empty");
       },
       "the generated context failed fatally during creation: the window list is empty"},
      {"throw",
       [](const shell::EmbeddedAssets&) -> std::expected<shell::AppContext, std::string> {
         throw std::runtime_error("out of range");
       },
       "the generated context failed fatally during creation: out of range"},
  };
  for (const auto& c : cases) {
    auto r = in_child([&] {
      StartupHooks hooks;
      hooks.create_context = c.create;
      return run_with(std::move(hooks));
    });
    EXPECT_EQ(r.status, 101) << c.name;
    EXPECT_EQ(r.err, c.line + "\n") << c.name;
  }
}

TEST_F(RunTest, ShellThatCannotOpenTheDisplayEndsStartUpWith101) {
  auto r = in_child([] {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return run_with(StartupHooks{});
  });
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(has_line(r.err, "error running HeathStall Desktop: cannot open the display")) << r.err;
}

TEST_F(RunTest, SetupHookErrorIsReportedByTheShellWithStatus1) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  auto r = in_child([] {
    StartupHooks hooks;
    hooks.setup = [](shell::App&) { return std::expected<void, std::string>(std::unexpect, "tray unavailable"); };
    return run_with(std::move(hooks));
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has_line(r.err, "error while running the setup hook: tray unavailable")) << r.err;
}

TEST_F(RunTest, FullRunReachesTheEventLoopWithWindowMainAndTheSalt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const auto salt_file = dir_.path() / "local" / "uk.heathstall.desktop" / "stronghold_salt";
  auto r = in_child([] {
    StartupHooks hooks;
    hooks.setup = [](shell::App& app) -> std::expected<void, std::string> {
      if (app.window("main") == nullptr) return std::unexpected("no window main");
      // Leaves the loop once it runs: the status proves the loop was entered.
      shell::post_to_main([&app] { app.exit(7); });
      return {};
    };
    return run_with(std::move(hooks));
  });
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(std::filesystem::file_size(salt_file), 16u);
}

// After an update the app ends for the new program, which start-up starts
// once the app is gone (here the stand-in program, which leaves a mark).
TEST_F(RunTest, AnUpdatedProgramStartsOnceTheAppHasEnded) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const auto mark = dir_.path() / "new-version.mark";
  auto r = in_child([&mark] {
    ::setenv("HS_NEW_VERSION_MARK", mark.c_str(), 1);
    StartupHooks hooks;
    hooks.setup = [](shell::App& app) -> std::expected<void, std::string> {
      shell::post_to_main([&app] { app.restart_into(HS_TEST_NEW_VERSION); });
      return {};
    };
    return run_with(std::move(hooks));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // The new program is not this test's child: wait for its mark (a guard
  // against a hang, not a speed check).
  test::wait_until([&] { return std::filesystem::exists(mark); });
  EXPECT_EQ(test::read_file(mark), "started " + std::string(HS_TEST_NEW_VERSION) + " args=0\n");
}

TEST(ContextThread, HasAnEightMiBStackAndItsName) {
  std::size_t stack = 0;
  std::string name;
  std::function<std::expected<shell::AppContext, std::string>()> create = [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return std::expected<shell::AppContext, std::string>(shell::AppContext{});
  };
  auto ctx = build_context_on_thread(create, kContextThreadStack);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_EQ(name, kContextThreadName);
}

}  // namespace
}  // namespace heathstall::lib
