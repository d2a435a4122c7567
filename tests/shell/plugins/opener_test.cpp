// The opener facility: URLs inside the opener's scope go to the desktop's
// handler, everything else is refused and nothing is opened.
#include "shell/plugins/opener.hpp"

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

TEST(OpenerScope, AllowsOnlyTheFourLinkKinds) {
  auto ctx = generated_context(compiled_config(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://heathstall.uk/help", true},
      {"http://example.test/", true},
      {"mailto:someone@example.test", true},
      {"tel:+441234567890", true},
      {"ftp://example.test/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"uk.heathstall.desktop://x", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_opener_url(ctx->capability, c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
  }
  auto refused = check_opener_url(ctx->capability, "ftp://example.test/file");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("`ftp`"), std::string::npos) << refused.error();
}

TEST(OpenerScope, SchemeIsLowerCasedAndEmptyWithoutOne) {
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("uk.heathstall.desktop://a"), "uk.heathstall.desktop");
  EXPECT_EQ(url_scheme("/no/scheme:here"), "");
  EXPECT_EQ(url_scheme(":x"), "");
}

class OpenerFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = generated_context(compiled_config(), nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    AppOptions options;
    options.asset_server = [](std::string_view) { return ProtocolResponse{404, {}, ""}; };
    options.web_data_dir = dir_.path() / "EBWebView";
    AppBuilder builder;
    builder.options(std::move(options))
        .facility(std::make_unique<OpenerFacility>([this](const std::string& uri, LaunchDone done) {
          launched_.push_back(uri);
          if (launch_error_) {
            done(std::unexpected(*launch_error_));
          } else {
            done({});
          }
        }));
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  std::shared_ptr<Answer> call(const std::string& command, core::Json args) {
    auto answer = std::make_shared<Answer>();
    app_->facility("opener")->handle(*app_, Call{"plugin:opener|" + command, std::move(args), answer, {}, "main"});
    return answer;
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::vector<std::string> launched_;
  std::optional<std::string> launch_error_;
};

TEST_F(OpenerFacilityTest, OpensAUrlInsideTheScope) {
  auto a = call("open_url", {{"url", "https://heathstall.uk/help"}});
  ASSERT_TRUE(a->ok) << (a->err ? a->err->dump() : "");
  EXPECT_EQ(launched_, std::vector<std::string>{"https://heathstall.uk/help"});
}

TEST_F(OpenerFacilityTest, RefusesWithoutOpeningAnything) {
  struct Case {
    const char* command;
    core::Json args;
    const char* text;
  };
  const Case cases[] = {
      {"open_url", {{"url", "ftp://example.test/file"}}, "`ftp`"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "`file`"},
      {"open_url", {{"url", 42}}, "invalid args `url`"},
      {"open_url", core::Json::object(), "invalid args `url`"},
      {"open_url", {{"url", "https://heathstall.uk/"}, {"with", "xterm"}}, "named program"},
      {"reveal_item_in_dir", {{"path", "/etc"}}, "not supported"},
      {"open_path", {{"path", "/etc/passwd"}}, "not supported"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a->err) << c.command << " " << c.args.dump();
    EXPECT_NE(a->err->get<std::string>().find(c.text), std::string::npos) << a->err->dump();
  }
  EXPECT_TRUE(launched_.empty());
}

TEST_F(OpenerFacilityTest, AFailedLaunchIsAnError) {
  launch_error_ = "Failed to open the URL: no handler";
  auto a = call("open_url", {{"url", "mailto:someone@example.test"}});
  ASSERT_TRUE(a->err);
  EXPECT_EQ(a->err->get<std::string>(), "Failed to open the URL: no handler");
}

}  // namespace
}  // namespace heathstall::shell
