// The shell facility's open: only targets that match the open pattern reach
// the desktop's handler.
#include "shell/plugins/shell_open.hpp"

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

TEST(ShellOpenPattern, MatchesMailTelAndWebAddressesOnly) {
  struct Case {
    const char* target;
    bool allowed;
  };
  // Matching starts at the first character and is exact, so a leading space or an upper-case
  // scheme fails. The mailto form needs text before the @.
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

class ShellOpenFacilityTest : public test::LaunchingFacilityTest<ShellOpenFacility> {
 protected:
  ShellOpenFacilityTest() : LaunchingFacilityTest("shell") {}
};

TEST_F(ShellOpenFacilityTest, OpensAMatchingTarget) {
  auto a = call("open", {{"path", "tel:0123456"}});
  ASSERT_TRUE(a->ok) << (a->err ? a->err->dump() : "");
  // The target reaches the launcher exactly as given.
  EXPECT_EQ(launched_, std::vector<std::string>{"tel:0123456"});
}

TEST_F(ShellOpenFacilityTest, RefusesEverythingElseWithoutOpening) {
  // The error depends on the cause: a scheme outside the pattern is named, a bare path is reported
  // as having no scheme, a program in `with` is refused, and execute and spawn are not served.
  const test::Refusal cases[] = {
      {"open", {{"path", "ftp://example.test/f"}}, "`ftp`"},
      {"open", {{"path", "/bin/sh"}}, "without a URL scheme"},
      {"open", {{"path", "https://heathstall.uk/"}, {"with", "firefox"}}, "named program"},
      {"open", core::Json::object(), "invalid args `path`"},
      {"execute", {{"program", "sh"}}, "not supported"},
      {"spawn", {{"program", "sh"}}, "not supported"},
  };
  expect_refused_unlaunched(cases);
}

}  // namespace
}  // namespace heathstall::shell
