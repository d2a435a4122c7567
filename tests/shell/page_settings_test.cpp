// window.__heathstall_settings: the resolved service settings the page reads
// before its scripts run.
#include "shell/page_settings.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::shell {
namespace {

using core::Json;
using test::page_eval;

// A dev-profile context whose service is at an origin a test gave, as
// HEATHSTALL_DEV_SERVICE would set it.
core::ServiceSettings resolved_dev() {
  // Parses the compiled dev profile, then points its service at one given origin. On a parse
  // failure, defaults are resolved after the expectation has recorded the error.
  auto dev = core::parse_service_profile(core::compiled_profile_text(core::ServiceProfile::Dev));
  EXPECT_TRUE(dev) << dev.error();
  return core::resolve_service_settings(dev ? *dev : core::ServiceSettings{}, "http://127.0.0.1:40123");
}

TEST(PageSettingsWebTest, TheOwnPageReadsTheResolvedSettingsFrozenAndInTheProfilesOrder) {
  // A web view needs GTK, so the test stops here when no display can be opened.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  ConfigSources sources = compiled_config();
  sources.service = resolved_dev();
  auto ctx = generated_context(sources, nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  // The expected value is an OrderedJson, so its compact dump keeps the profile file's key order,
  // and the string comparisons below depend on that order.
  const core::OrderedJson expected = ctx->service.to_json();
  AppOptions options;
  // Serves the bridge script, a first script, and the same HTML page for any other path. The page
  // loads first.js before bridge.js, so the value first.js records is what the page had before any
  // of its own scripts ran.
  options.asset_server = [](std::string_view path) {
    if (path == "/bridge.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, test::kTestBridgeJs};
    // The page's first script reads the settings: they are there before it.
    if (path == "/first.js") {
      return ProtocolResponse{200,
                              {{"Content-Type", "text/javascript"}},
                              "window.seenFirst = JSON.stringify(window.__heathstall_settings);"};
    }
    return ProtocolResponse{200,
                            {{"Content-Type", "text/html"}},
                            "<!doctype html><html><head><script src=\"/first.js\"></script>"
                            "<script src=\"/bridge.js\"></script></head><body>settings</body></html>"};
  };
  // Link opening is a no-op so nothing leaves the test.
  options.opener = [](const std::string&) {};
  options.web_data_dir = dir.path() / "EBWebView";
  AppBuilder builder;
  builder.options(std::move(options));
  auto app = builder.build(std::move(*ctx));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->start());
  WebKitWebView* view = (*app)->window("main")->web_view();
  // Waits until the bridge has defined hsInvoke and the document is complete, so first.js has
  // already stored its copy.
  ASSERT_TRUE(test::wait_page(view, "typeof window.hsInvoke === 'function' && document.readyState === 'complete'"));

  // Under strict mode, writing to a frozen object or replacing a non-writable global throws; the
  // catches swallow that, and replaced and changed are true only if a write took effect.
  auto seen = page_eval(view, R"JS(
    'use strict';
    const s = window.__heathstall_settings;
    let replaced = false, changed = false;
    try { window.__heathstall_settings = {}; replaced = window.__heathstall_settings !== s; } catch (e) {}
    try { s.supabaseUrl = 'https://elsewhere.invalid'; } catch (e) {}
    changed = s.supabaseUrl === 'https://elsewhere.invalid';
    return {first: window.seenFirst, now: JSON.stringify(s), frozen: Object.isFrozen(s), replaced, changed};
  )JS");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["first"], core::dump_compact(expected)) << "keys and values, in the profile file's order";
  EXPECT_EQ((*seen)["now"], core::dump_compact(expected));
  EXPECT_EQ((*seen)["frozen"], true);
  EXPECT_EQ((*seen)["replaced"], false);
  EXPECT_EQ((*seen)["changed"], false);
  // The resolved origin shows through: aiProxyUrl is the origin given to resolve_service_settings
  // with "/v1" appended.
  EXPECT_EQ(Json::parse(core::dump_compact(expected))["aiProxyUrl"], "http://127.0.0.1:40123/v1");
}

TEST(PageSettingsWebTest, OtherOriginsDoNotGetTheSettings) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The settings script is added for the asset origin only, so a page of another origin sees no
  // such global and typeof gives "undefined".
  auto seen = test::eval_in_other_origin(
      [](WebKitUserContentManager* m) { add_settings_user_script(m, kAssetOrigin, resolved_dev().to_json()); },
      "return typeof window.__heathstall_settings;");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "undefined");
}

}  // namespace
}  // namespace heathstall::shell
