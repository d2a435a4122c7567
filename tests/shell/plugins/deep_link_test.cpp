// The deep-link facility: which launch arguments are a deep link, get_current,
// and "deep-link://new-url" reaching the page for a later launch's URL.
#include "shell/plugins/deep_link.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/served_app.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using test::page_eval;
using test::pump_until;

const std::vector<std::string> kSchemes{"uk.heathstall.desktop"};

TEST(DeepLinkArgs, TakesOneUrlOfAConfiguredSchemeOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const std::string cb = "uk.heathstall.desktop://oauth/callback?code=abc&state=x";
  const Case cases[] = {
      {{"/usr/bin/heathstall-desktop", cb}, cb},
      {{"prog", "UK.HEATHSTALL.DESKTOP://x"}, "UK.HEATHSTALL.DESKTOP://x"},
      {{"prog"}, std::nullopt},
      {{}, std::nullopt},
      {{"prog", cb, cb}, std::nullopt},                    // two arguments
      {{"prog", "https://heathstall.uk/"}, std::nullopt},  // another scheme
      {{"prog", "uk.heathstall.desktop"}, std::nullopt},   // not a URL
      {{"prog", "not a url"}, std::nullopt},
      {{"prog", "--flag"}, std::nullopt},
      {{"prog", "uk.heathstall.desk://x"}, std::nullopt},      // a scheme's prefix
      {{"prog", "uk.heathstall.desktopx://x"}, std::nullopt},  // a longer one
      {{"prog", "uk.heathstall.desktop:%zz"}, std::nullopt},   // the scheme, not a valid URL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_in_args(c.args, kSchemes), c.link) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

// Any program of the user's can launch the program with arguments of its
// choice: reading them keeps nothing for the process's life (GLib's URI
// scheme peek interns every scheme it sees, so a flood of launches with
// new schemes would grow memory for good).
TEST(DeepLinkArgs, ASchemeReadIsNotKeptForTheProcesssLife) {
  for (const char* scheme : {"hs-test-scheme-never-seen", "uk.heathstall.desktop.other"}) {
    EXPECT_EQ(deep_link_in_args({"prog", std::string(scheme) + "://x"}, kSchemes), std::nullopt);
    EXPECT_EQ(g_quark_try_string(scheme), 0u) << scheme;
  }
}

constexpr const char* kListenJs = R"JS(
window.__links = [];
hsListen("deep-link://new-url", (p) => window.__links.push(p));
)JS";

class DeepLinkFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::build_app(
        dir_.path() / "EBWebView", [](AppBuilder& builder) { builder.facility(std::make_unique<DeepLinkFacility>()); },
        test::bridge_page("", kListenJs));
    ASSERT_NE(app_, nullptr);
    facility_ = dynamic_cast<DeepLinkFacility*>(app_->facility("deep-link"));
    ASSERT_NE(facility_, nullptr);
  }

  void start_page() {
    view_ = test::start_bridge_page(*app_, "Array.isArray(window.__links)");
    ASSERT_NE(view_, nullptr);
  }

  core::Json get_current() {
    auto a = test::call_facility(*app_, *facility_, "deep-link", "get_current", core::Json::object());
    return a->ok ? *a->ok : core::Json("rejected");
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  DeepLinkFacility* facility_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(DeepLinkFacilityTest, GetCurrentIsNullWithoutADeepLinkAndTheStartLinkOtherwise) {
  EXPECT_EQ(get_current(), core::Json(nullptr));
  facility_->take_start_args(*app_, {"prog", "https://heathstall.uk/"});
  EXPECT_EQ(get_current(), core::Json(nullptr));
  facility_->take_start_args(*app_, {"prog", "uk.heathstall.desktop://oauth/callback?code=1"});
  EXPECT_EQ(get_current(), core::Json::array({"uk.heathstall.desktop://oauth/callback?code=1"}));

  EXPECT_TRUE(test::call_facility(*app_, *facility_, "deep-link", "register", {{"protocol", "x"}})->err);
}

TEST_F(DeepLinkFacilityTest, ALaterLaunchLinkReplacesTheCurrentOneAndReachesThePage) {
  start_page();
  facility_->take_later_args(*app_, {"prog", "uk.heathstall.desktop://oauth/callback?code=1"});
  facility_->take_later_args(*app_, {"prog", "https://heathstall.uk/"});          // ignored
  facility_->take_later_args(*app_, {"prog", "uk.heathstall.desktop://a", "x"});  // ignored
  facility_->take_later_args(*app_, {"prog", "uk.heathstall.desktop://oauth/callback?code=2"});
  EXPECT_EQ(get_current(), core::Json::array({"uk.heathstall.desktop://oauth/callback?code=2"}));
  const core::Json expected = core::Json::array({core::Json::array({"uk.heathstall.desktop://oauth/callback?code=1"}),
                                                 core::Json::array({"uk.heathstall.desktop://oauth/callback?code=2"})});
  std::optional<core::Json> seen;
  EXPECT_TRUE(pump_until([&] {
    seen = page_eval(view_, "return window.__links;");
    return seen && seen->size() >= 2;
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, expected);
}

}  // namespace
}  // namespace heathstall::shell
