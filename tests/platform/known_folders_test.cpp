/*
 * Checks how the user's data and config folders are found. resolve_xdg_folder takes an explicit
 * variable map: it prefers an absolute variable, then falls back to HOME joined with a fixed
 * suffix, and otherwise returns an error text. XdgKnownFolders applies the same lookup to the live
 * process environment, which ScopedEnv changes and then restores around a test. The process-wide
 * known_folders() instance can be swapped for a FixedKnownFolders and reset to the XDG one by
 * passing nullptr.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace heathstall::platform {
namespace {

using Env = std::map<std::string, std::string>;

struct FolderCase {
  std::string label;
  Env env;
  std::optional<std::string> expected;  // nullopt: cannot be resolved
};

TEST(ResolveXdgFolder, VariableThenHomeThenNothing) {
  // A relative or empty value counts as unset at both steps: XDG_DATA_HOME=data with HOME=/home/u
  // gives /home/u/.local/share, and a relative HOME gives an error.
  const std::vector<FolderCase> cases = {
      {"absolute variable", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
      {"variable without HOME", {{"XDG_DATA_HOME", "/data"}}, "/data"},
      {"relative variable is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"empty variable is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"unset variable", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"other variables do not count", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"relative HOME", {{"HOME", "home/u"}}, std::nullopt},
      {"empty HOME", {{"HOME", ""}}, std::nullopt},
      {"relative both", {{"XDG_DATA_HOME", "d"}, {"HOME", "h"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = resolve_xdg_folder(c.env, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      EXPECT_EQ(r->string(), *c.expected) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      // A failure must carry a message, not an empty string.
      EXPECT_FALSE(r.error().empty()) << c.label;
    }
  }
}

// Sets process variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The previous value is saved before every set, even when one name is set more than once, and
    // nullopt records that the name was unset.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse order applies the first saved value of each name last, so the value
    // from before the test is the one that remains.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(XdgKnownFolders, RoamingIsConfigHomeAndLocalIsDataHome) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  // The same object answers differently after the env.set calls below, so it reads the environment
  // on each call rather than once when it is built.
  const XdgKnownFolders folders;
  EXPECT_EQ(folders.roaming_app_data().value(), "/home/u/.config");
  EXPECT_EQ(folders.local_app_data().value(), "/home/u/.local/share");

  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "/dat");
  EXPECT_EQ(folders.roaming_app_data().value(), "/cfg");
  EXPECT_EQ(folders.local_app_data().value(), "/dat");

  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_FALSE(folders.roaming_app_data().has_value());
  EXPECT_FALSE(folders.local_app_data().has_value());
}

TEST(KnownFolders, FixedFoldersAndTheProcessWideInstance) {
  // An empty local path counts as no folder at all.
  auto fixed = std::make_shared<FixedKnownFolders>("/r", "");
  EXPECT_EQ(fixed->roaming_app_data().value(), "/r");
  EXPECT_FALSE(fixed->local_app_data().has_value());

  set_known_folders(fixed);
  EXPECT_EQ(&known_folders(), fixed.get());
  set_known_folders(nullptr);
  EXPECT_NE(dynamic_cast<const XdgKnownFolders*>(&known_folders()), nullptr);
}

}  // namespace
}  // namespace heathstall::platform
