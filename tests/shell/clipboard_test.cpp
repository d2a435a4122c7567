// The page's clipboard in the shell's web view: what the page wrote it can
// read back later (the chat view and the admin panel empty a copied text
// after its retention time only when the clipboard still holds it).
#include <gtest/gtest.h>

#include <string>

#include "served_app.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::shell {
namespace {

using test::page_eval;

AssetServer clipboard_server(std::string csp) {
  return [csp](std::string_view) {
    std::string html = "<!doctype html><html><body><p>clipboard</p></body></html>";
    return ProtocolResponse{200, {{"Content-Type", "text/html"}, {"Content-Security-Policy", csp}}, html};
  };
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::start_served_app(clipboard_server, dir_.path() / "EBWebView");
    ASSERT_TRUE(app_);
    view_ = app_->window("main")->web_view();
    ASSERT_TRUE(test::wait_page(view_, "document.readyState === 'complete' && location.protocol === 'heathstall:'"));
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  WebKitWebView* view_ = nullptr;
};

// The read runs from a timer, as the clearing does: no user gesture.
TEST_F(ClipboardTest, ThePageReadsBackWhatItWroteFromATimer) {
  auto v = page_eval(view_,
                     "try { await navigator.clipboard.writeText('copied 42');"
                     " return await new Promise((ok, no) => setTimeout(() => navigator.clipboard.readText().then(ok, "
                     "no), 200)); } catch (e) { return 'error: ' + e; }");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, core::Json("copied 42"));
}

}  // namespace
}  // namespace heathstall::shell
