// plugin:path|resolve_directory through the bridge, as the page asks for the
// application's data folder: the store and the vault use that same folder.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"
#include "shell/plugins/path.hpp"
#include "shell/plugins/store.hpp"
#include "shell/plugins/vault.hpp"
#include "shell/quick_hasher.hpp"
#include "shell/served_app.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;
using test::page_eval;

class PathFacilityWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Pinning the known folders under the temp dir makes the data folder predictable: roaming/
    // plus the identifier checked below.
    platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(dir_ / "roaming", dir_ / "local"));
    // The store and the vault with their own default folder.
    app_ = test::build_app(
        dir_ / "EBWebView",
        [this](AppBuilder& builder) {
          // Unlike the OS test, no StoreOptions folder is given here, so the test below shows
          // where each facility's default folder lands.
          builder.facility(std::make_unique<StoreFacility>(runtime_))
              .facility(std::make_unique<VaultFacility>(runtime_, test::quick_hasher()));
        },
        test::bridge_page("path"));
    ASSERT_NE(app_, nullptr);
    view_ = test::start_bridge_page(*app_);
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override {
    // The app is ended first, while the fixed known folders are still in place. Then the
    // process-wide setting goes back to the XDG folders, so later tests see the real ones.
    app_.reset();
    platform::set_known_folders(std::make_shared<platform::XdgKnownFolders>());
  }

  test::TempDir dir_;
  core::Runtime runtime_;  // outlives the app and its facilities
  std::unique_ptr<App> app_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(PathFacilityWebTest, TheDataFolderIsWhereTheStoreAndTheVaultKeepTheirFiles) {
  // The roaming folder plus the app identifier. resolve_directory must answer this path, and both
  // files must appear in it.
  const std::filesystem::path folder = dir_ / "roaming" / "uk.heathstall.desktop";
  // Directory 14 is the value the cases below show to be accepted; the page passes it as a number,
  // not a name.
  auto answer = page_eval(view_, R"JS(
    const dir = await hsInvoke('plugin:path|resolve_directory', {directory: 14});
    const rid = await hsInvoke('plugin:store|load', {path: 'device-config.json'});
    await hsInvoke('plugin:store|set', {rid, key: 'device_id', value: 'device-1'});
    await hsInvoke('plugin:store|save', {rid});
    // The vault path as the page builds it: the folder, "/" and the file name.
    const snapshotPath = dir + '/keys.stronghold';
    await hsInvoke('plugin:vault|initialize', {snapshotPath, password: 'pw'});
    await hsInvoke('plugin:vault|create_client', {snapshotPath, client: 'heathstall-desktop'});
    await hsInvoke('plugin:vault|save', {snapshotPath});
    return dir;
  )JS");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, folder.string());
  // Both files sit in the folder the page was told about, so the store and the vault share it.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "device-config.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "keys.stronghold"));
}

TEST_F(PathFacilityWebTest, OnlyTheDataFolderIsServed) {
  // Each call must reject with an error holding error_part. The failing calls are a missing or
  // string directory, another directory number, a relative sub-path, and join, which is not
  // served.
  const struct {
    const char* call;
    const char* error_part;
  } cases[] = {
      {"hsInvoke('plugin:path|resolve_directory', {})", "invalid args `directory`"},
      {"hsInvoke('plugin:path|resolve_directory', {directory: 'AppData'})", "invalid args `directory`"},
      {"hsInvoke('plugin:path|resolve_directory', {directory: 15})", "only the application's data folder"},
      {"hsInvoke('plugin:path|resolve_directory', {directory: 14, path: '../x'})",
       "only the application's data folder"},
      {"hsInvoke('plugin:path|join', {paths: ['a', 'b']})", "plugin:path|join is not available yet"},
  };
  for (const auto& c : cases) {
    // hsSettle turns the outcome into an object, so a refusal comes back as a value carrying err
    // instead of ending the script.
    auto settled = page_eval(view_, std::string("return await hsSettle(") + c.call + ");");
    ASSERT_TRUE(settled) << c.call;
    ASSERT_TRUE(settled->contains("err")) << c.call << ": " << settled->dump();
    EXPECT_NE((*settled)["err"].dump().find(c.error_part), std::string::npos) << c.call << ": " << settled->dump();
  }
  // An empty path joins nothing.
  auto plain = page_eval(view_, "return await hsInvoke('plugin:path|resolve_directory', {directory: 14, path: ''});");
  ASSERT_TRUE(plain);
  // An empty path answers the bare data folder, with no trailing separator.
  EXPECT_EQ(*plain, (dir_ / "roaming" / "uk.heathstall.desktop").string());
}

}  // namespace
}  // namespace heathstall::shell
