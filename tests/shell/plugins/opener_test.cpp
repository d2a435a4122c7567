// The opener facility: URLs inside the opener's scope go to the desktop's
// handler, everything else is refused and nothing is opened.
#include "shell/plugins/opener.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/served_app.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

TEST(OpenerScope, AllowsOnlyTheFourLinkKinds) {
  // The context comes from the compiled configuration, and check_opener_url measures each URL
  // against its capability.
  auto ctx = generated_context(compiled_config(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  struct Case {
    const char* url;
    bool allowed;
  };
  // The allowed rows are http and https with any host, mailto and tel. The refused rows are other
  // schemes, a dotted custom scheme, a bare path and the empty string.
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
  // A refusal names the offending scheme in backquotes, so the error for an ftp URL must contain
  // `ftp`.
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

class OpenerFacilityTest : public test::LaunchingFacilityTest<OpenerFacility> {
 protected:
  // The base fixture is built for the facility named "opener", and call() sends its commands
  // there.
  OpenerFacilityTest() : LaunchingFacilityTest("opener") {}
};

TEST_F(OpenerFacilityTest, OpensAUrlInsideTheScope) {
  auto a = call("open_url", {{"url", "https://heathstall.uk/help"}});
  ASSERT_TRUE(a->ok) << (a->err ? a->err->dump() : "");
  // launched_ holds what the fixture saw launched. One entry equal to the input means the URL was
  // opened once and passed on unchanged.
  EXPECT_EQ(launched_, std::vector<std::string>{"https://heathstall.uk/help"});
}

TEST_F(OpenerFacilityTest, RefusesWithoutOpeningAnything) {
  // Each row holds a command, its arguments and a part of the expected error. The rows cover
  // refused schemes, a non-string or missing url, a program named in `with`, and two commands this
  // facility does not serve.
  const test::Refusal cases[] = {
      {"open_url", {{"url", "ftp://example.test/file"}}, "`ftp`"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "`file`"},
      {"open_url", {{"url", 42}}, "invalid args `url`"},
      {"open_url", core::Json::object(), "invalid args `url`"},
      {"open_url", {{"url", "https://heathstall.uk/"}, {"with", "xterm"}}, "named program"},
      {"reveal_item_in_dir", {{"path", "/etc"}}, "not supported"},
      {"open_path", {{"path", "/etc/passwd"}}, "not supported"},
  };
  // Every row must be refused with its error part, and launched_ must stay empty throughout.
  expect_refused_unlaunched(cases);
}

TEST_F(OpenerFacilityTest, AFailedLaunchIsAnError) {
  // A failing launcher turns the open into an error whose text is the launcher's message, passed
  // through unchanged.
  launch_error_ = "Failed to open the URL: no handler";
  auto a = call("open_url", {{"url", "mailto:someone@example.test"}});
  ASSERT_TRUE(a->err);
  EXPECT_EQ(a->err->get<std::string>(), "Failed to open the URL: no handler");
}

}  // namespace
}  // namespace heathstall::shell
