/*
 * Tests that page log calls become records of the plain log sink under the target "webview", with
 * the level given as a number from 2 to 5 or as a name in any letter case. They also check that
 * each call, good or bad, gets exactly one answer through its responder, and that bad arguments
 * and unknown commands are rejected. A sink installed at the start of the first test captures each
 * line under a mutex, and it is cleared at the end so nothing later calls into that test's locals.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/log.hpp"

namespace heathstall::shell {
namespace {

using core::Json;
using core::log::Level;

// Responder that keeps each answer as {"ok": v} or {"err": e}, so a test can count the answers and
// compare them whole.
struct Recorder final : Responder {
  void resolve(const Json& v) override { answers.push_back({{"ok", v}}); }
  void reject(const Json& e) override { answers.push_back({{"err", e}}); }
  std::vector<Json> answers;
};

// Builds a Call the way a page's call arrives: the command carries the "plugin:log|" prefix and
// comes from the window "main".
Call log_call(std::string command, Json args, std::shared_ptr<Responder> responder) {
  Call c;
  c.command = "plugin:log|" + command;
  c.args = std::move(args);
  c.responder = std::move(responder);
  c.window = "main";
  return c;
}

struct Line {
  Level level;
  std::string target;
  std::string text;
};

TEST(LogFacilityTest, LevelsAsNumbersOrNamesBecomePlainRecordsOfTheWebView) {
  std::mutex mu;
  std::vector<Line> lines;
  // Collects each line the sink receives; lines is read below only under the same lock the sink
  // takes.
  core::log::set_plain_sink([&](Level level, std::string_view target, std::string_view line) {
    std::lock_guard lock(mu);
    lines.push_back({level, std::string(target), std::string(line)});
  });
  // Numbers 2 to 5 map to Debug, Info, Warn and Error, and the level names are matched in any
  // case, so "INFO" is Info.
  struct Case {
    Json level;
    Level expected;
  } cases[] = {{2, Level::Debug},       {3, Level::Info},      {4, Level::Warn},      {5, Level::Error},
               {"debug", Level::Debug}, {"INFO", Level::Info}, {"warn", Level::Warn}, {"error", Level::Error}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    const std::string message = "page line " + c.level.dump();
    answer_page_log(log_call("log", {{"level", c.level}, {"message", message}}, rec));
    ASSERT_EQ(rec->answers.size(), 1u);
    EXPECT_EQ(rec->answers[0], Json({{"ok", nullptr}}));
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty()) << c.level;
    EXPECT_EQ(lines.back().level, c.expected) << c.level;
    EXPECT_EQ(lines.back().target, "webview");
    EXPECT_NE(lines.back().text.find(message), std::string::npos) << lines.back().text;
  }
  // An empty function clears the sink, so the lambda that captures this test's locals is never
  // called after they are gone.
  core::log::set_plain_sink({});
}

TEST(LogFacilityTest, BadArgumentsAndOtherCommandsAreRefused) {
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"log", {{"level", 9}, {"message", "x"}}},
      {"log", {{"level", "loud"}, {"message", "x"}}},
      {"log", {{"level", 3}}},
      {"log", {{"level", 3}, {"message", 5}}},
      {"attach", Json::object()},
  };
  // Level 9 is out of range and "loud" is no level name. A missing message, a non-string message
  // and the unknown command "attach" are each rejected with one "err" answer.
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    answer_page_log(log_call(c.command, c.args, rec));
    ASSERT_EQ(rec->answers.size(), 1u);
    EXPECT_TRUE(rec->answers[0].contains("err")) << c.args.dump();
  }
  // parse_page_log fills in Info when the level is absent.
  EXPECT_EQ(parse_page_log({{"message", "m"}})->level, Level::Info) << "a missing level is info";
}

}  // namespace
}  // namespace heathstall::shell
