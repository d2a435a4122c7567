// The shell facility's open: only targets that match the open pattern reach
// the desktop's handler.
#include "shell/plugins/shell_open.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

struct Answer final : Responder {
  std::optional<core::Json> ok;
  std::optional<core::Json> err;
  void resolve(const core::Json& v) override { ok = v; }
  void reject(const core::Json& e) override { err = e; }
};

TEST(ShellOpenPattern, MatchesMailTelAndWebAddressesOnly) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://heathstall.uk/x", true},
      {"http://a.b", true},
      {"mailto:someone@example.test", true},
      {"tel:0123456", true},
      {"https://", false},   // nothing after the scheme
      {"https://x", false},  // the pattern needs one more character
      {"mailto:@example.test", false},
      {"HTTPS://heathstall.uk", false},  // the pattern is case-sensitive
      {"ftp://example.test/f", false},
      {"file:///etc/passwd", false},
      {"/bin/sh", false},
      {" https://heathstall.uk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allows(c.target), c.allowed) << c.target;
}

class ShellOpenFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = generated_context(compiled_config(), nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    AppOptions options;
    options.asset_server = [](std::string_view) { return ProtocolResponse{404, {}, ""}; };
    options.web_data_dir = dir_.path() / "EBWebView";
    AppBuilder builder;
    builder.options(std::move(options))
        .facility(std::make_unique<ShellOpenFacility>([this](const std::string& uri, LaunchDone done) {
          launched_.push_back(uri);
          done({});
        }));
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  std::shared_ptr<Answer> call(const std::string& command, core::Json args) {
    auto answer = std::make_shared<Answer>();
    app_->facility("shell")->handle(*app_, Call{"plugin:shell|" + command, std::move(args), answer, {}, "main"});
    return answer;
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::vector<std::string> launched_;
};

TEST_F(ShellOpenFacilityTest, OpensAMatchingTarget) {
  auto a = call("open", {{"path", "tel:0123456"}});
  ASSERT_TRUE(a->ok) << (a->err ? a->err->dump() : "");
  EXPECT_EQ(launched_, std::vector<std::string>{"tel:0123456"});
}

TEST_F(ShellOpenFacilityTest, RefusesEverythingElseWithoutOpening) {
  struct Case {
    const char* command;
    core::Json args;
    const char* text;
  };
  const Case cases[] = {
      {"open", {{"path", "ftp://example.test/f"}}, "`ftp`"},
      {"open", {{"path", "/bin/sh"}}, "without a URL scheme"},
      {"open", {{"path", "https://heathstall.uk/"}, {"with", "firefox"}}, "named program"},
      {"open", core::Json::object(), "invalid args `path`"},
      {"execute", {{"program", "sh"}}, "not supported"},
      {"spawn", {{"program", "sh"}}, "not supported"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a->err) << c.command << " " << c.args.dump();
    EXPECT_NE(a->err->get<std::string>().find(c.text), std::string::npos) << a->err->dump();
  }
  EXPECT_TRUE(launched_.empty());
}

}  // namespace
}  // namespace heathstall::shell
