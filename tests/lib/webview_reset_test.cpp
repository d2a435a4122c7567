// The web-view data reset: the marker's cases and the folder that cannot be
// resolved, on real files in a temporary folder.
#include "lib/webview_reset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/known_folders.hpp"
#include "shell/context.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::lib {
namespace {

namespace fs = std::filesystem;

class WebviewResetTest : public ::testing::Test {
 protected:
  // All paths lie under dir_/local/<identifier>; the tests pass this folder directly, except the
  // last one, which derives it from the context.
  fs::path app_dir() const { return dir_.path() / "local" / "uk.heathstall.desktop"; }
  fs::path marker() const { return app_dir() / ".webview_version"; }
  fs::path data() const { return app_dir() / "EBWebView"; }
  // A nested file makes sure a reset must remove a whole tree and not only an empty folder.
  void make_data() {
    fs::create_directories(data() / "storage");
    test::write_file(data() / "storage" / "localstorage.sqlite3", "old data");
  }
  test::TempDir dir_;
};

TEST_F(WebviewResetTest, ResetsExactlyWhenTheTrimmedMarkerDiffersFromTheVersion) {
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // none: no marker file
    bool resets;
  };
  // Each case starts from a fresh data tree; surrounding white space in the marker is ignored,
  // while invalid bytes, an empty file, or a version that only begins with the current one all
  // count as a difference.
  for (const Case& c : {
           Case{"no marker", std::nullopt, true},
           Case{"same version", std::string("1.9.7"), false},
           Case{"same version and a line end", std::string("1.9.7\n"), false},
           Case{"same version in white space", std::string("\xE2\x80\x83 1.9.7\r\n\t"), false},
           Case{"older version", std::string("1.9.6"), true},
           Case{"newer version", std::string("1.9.8"), true},
           Case{"empty marker", std::string(""), true},
           Case{"not UTF-8", std::string("1.9.7\xFF"), true},
           Case{"only the prefix", std::string("1.9.70"), true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app_dir());
    make_data();
    if (c.marker) test::write_file(marker(), *c.marker);

    reset_webview_data_on_upgrade(app_dir(), "1.9.7");

    EXPECT_EQ(fs::exists(data()), !c.resets);
    // After a reset the marker holds exactly the version with no line end; without a reset the
    // marker is left as written, line ends included.
    EXPECT_EQ(test::read_file(marker()), c.resets ? std::string("1.9.7") : *c.marker);
  }
}

TEST_F(WebviewResetTest, WithoutADataFolderTheMarkerIsStillWrittenAndFoldersCreated) {
  // With no data folder there is nothing to delete, but the application folder is still created
  // and the marker written.
  reset_webview_data_on_upgrade(app_dir(), "1.9.7");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(test::read_file(marker()), "1.9.7");
}

TEST_F(WebviewResetTest, AMarkerThatCannotBeWrittenResetsAtEveryStart) {
  // A folder in the marker's place can be neither read nor written as a file.
  fs::create_directories(marker());
  // A marker that can never be read makes every start look like an upgrade, so the data is wiped
  // again each time, and the failed write raises no error.
  for (int start = 0; start < 2; ++start) {
    make_data();
    reset_webview_data_on_upgrade(app_dir(), "1.9.7");
    EXPECT_FALSE(fs::exists(data())) << "start " << start;
    EXPECT_TRUE(fs::is_directory(marker()));
  }
}

TEST_F(WebviewResetTest, TheApplicationsFolderComesFromTheContextAndTheKnownFolder) {
  shell::AppContext ctx;
  ctx.identifier = "uk.heathstall.desktop";
  ctx.package.version = "1.9.7";

  // The local application-data folder cannot be resolved: nothing happens.
  platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(fs::path(), fs::path()));
  make_data();
  reset_webview_data_on_upgrade(ctx);
  EXPECT_TRUE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(marker()));

  platform::set_known_folders(
      std::make_shared<platform::FixedKnownFolders>(dir_.path() / "roaming", dir_.path() / "local"));
  // The application folder is the local folder joined with ctx.identifier, and the marker receives
  // ctx.package.version.
  reset_webview_data_on_upgrade(ctx);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(test::read_file(marker()), "1.9.7");
  // Installs XDG-based folders so that later tests do not resolve into this temporary folder.
  platform::set_known_folders(std::make_shared<platform::XdgKnownFolders>());
}

}  // namespace
}  // namespace heathstall::lib
