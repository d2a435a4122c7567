/*
 * Tests the OS facility. os_description reports the running machine. A user script puts that
 * description on the app's own page as window.__heathstall_os before the page's scripts run. The
 * same script registered for kAssetOrigin leaves the global undefined on a page of another origin.
 * The web tests need GTK and build a real app whose bridge page calls facilities through hsInvoke.
 */
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/store.hpp"
#include "shell/served_app.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;
using test::page_eval;

TEST(OsDescriptionTest, DescribesThisLinuxMachine) {
  const Json d = os_description();
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_EQ(d["family"], "unix");
  EXPECT_FALSE(d["arch"].get<std::string>().empty());
  EXPECT_FALSE(d["version"].get<std::string>().empty());
  // The locale must contain no '_', so a value written like en_GB would fail this check.
  EXPECT_EQ(d["locale"].get<std::string>().find('_'), std::string::npos);
}

// The app's own page sees the description before its scripts run, can not
// replace it, and reaches the store facility through the bridge.
TEST(OsFacilityWebTest, TheOwnPageReadsTheDescriptionWithoutACall) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  core::Runtime runtime;
  auto app = test::build_app(
      dir.path() / "EBWebView",
      [&](AppBuilder& builder) {
        builder.facility(std::make_unique<OsFacility>())
            .facility(std::make_unique<StoreFacility>(runtime, StoreOptions{.folder = dir.path(), .write_fault = {}}));
      },
      test::bridge_page("os"));
  ASSERT_NE(app, nullptr);
  WebKitWebView* view = test::start_bridge_page(*app);
  ASSERT_NE(view, nullptr);

  // Assigning 1 to the global must have no effect: reading it back still gives the full
  // description.
  auto os = page_eval(view, "window.__heathstall_os = 1; return window.__heathstall_os;");
  ASSERT_TRUE(os);
  EXPECT_EQ(*os, os_description());

  auto saved = page_eval(view, R"JS(
    const rid = await hsInvoke('plugin:store|load', {path: 'zustand.json'});
    await hsInvoke('plugin:store|set', {rid, key: 'ui-store', value: {state: {activeAccountId: 'a'}, version: 0}});
    await hsInvoke('plugin:store|save', {rid});
    return await hsInvoke('plugin:store|get', {rid, key: 'ui-store'});
  )JS");
  ASSERT_TRUE(saved);
  // get answers a pair: the stored value, and whether the key was present.
  EXPECT_EQ(*saved, Json::array({{{"state", {{"activeAccountId", "a"}}}, {"version", 0}}, true}));
  // Finding the key in the file on disk shows that save wrote to the store's folder, not only to
  // memory.
  EXPECT_NE(test::read_file(dir / "zustand.json").find("activeAccountId"), std::string::npos);
}

// A page of another origin in a web view with the script gets nothing.
TEST(OsFacilityWebTest, OtherOriginsDoNotGetTheDescription) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The script is registered for kAssetOrigin, but the page evaluated is of another origin, so the
  // global must read as undefined.
  auto seen = test::eval_in_other_origin([](WebKitUserContentManager* m) { add_os_user_script(m, kAssetOrigin); },
                                         "return typeof window.__heathstall_os;");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "undefined");
}

}  // namespace
}  // namespace heathstall::shell
