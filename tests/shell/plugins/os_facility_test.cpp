#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/store.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;
using test::page_eval;
using test::pump_until;

TEST(OsDescriptionTest, DescribesThisLinuxMachine) {
  const Json d = os_description();
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_EQ(d["family"], "unix");
  EXPECT_FALSE(d["arch"].get<std::string>().empty());
  EXPECT_FALSE(d["version"].get<std::string>().empty());
  EXPECT_EQ(d["locale"].get<std::string>().find('_'), std::string::npos);
}

// The app's own page sees the description before its scripts run, can not
// replace it, and reaches the store facility through the bridge.
TEST(OsFacilityWebTest, TheOwnPageReadsTheDescriptionWithoutACall) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  core::Runtime runtime;
  auto ctx = generated_context(compiled_config(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  AppOptions options;
  options.asset_server = [](std::string_view path) {
    if (path == "/bridge.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, test::kTestBridgeJs};
    const std::string html =
        "<!doctype html><html><head><script src=\"/bridge.js\"></script></head><body>os</body></html>";
    return ProtocolResponse{200, {{"Content-Type", "text/html"}}, html};
  };
  options.opener = [](const std::string&) {};
  options.web_data_dir = dir.path() / "EBWebView";
  AppBuilder builder;
  builder.options(std::move(options))
      .facility(std::make_unique<OsFacility>())
      .facility(std::make_unique<StoreFacility>(runtime, StoreOptions{.folder = dir.path(), .write_fault = {}}));
  auto app = builder.build(std::move(*ctx));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->start());
  WebKitWebView* view = (*app)->window("main")->web_view();
  ASSERT_TRUE(pump_until([&] {
    auto ready = page_eval(view, "return typeof window.hsInvoke === 'function' && document.readyState === 'complete';");
    return ready && *ready == true;
  }));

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
  EXPECT_EQ(*saved, Json::array({{{"state", {{"activeAccountId", "a"}}}, {"version", 0}}, true}));
  EXPECT_NE(test::read_file(dir / "zustand.json").find("activeAccountId"), std::string::npos);
}

// A page of another origin in a web view with the script gets nothing.
TEST(OsFacilityWebTest, OtherOriginsDoNotGetTheDescription) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(view);
  add_os_user_script(webkit_web_view_get_user_content_manager(view), kAssetOrigin);
  webkit_web_view_load_html(view, "<p>remote</p>", "https://example.invalid/");
  ASSERT_TRUE(test::wait_loaded(view));
  auto seen = page_eval(view, "return typeof window.__heathstall_os;");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "undefined");
  g_object_unref(view);
}

}  // namespace
}  // namespace heathstall::shell
