// The shell's web view as the program tunes it (no GPU compositing, no page
// cache, document-viewer cache model, memory-pressure limit): the page still
// paints, runs WebCrypto in a secure context and survives a reload.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "served_app.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::shell {
namespace {

using test::page_eval;
using test::pump_until;

// Fills the page with one colour, so that any pixel of the view tells whether
// the page was painted.
constexpr unsigned kRed = 0x1e, kGreen = 0x90, kBlue = 0xff;
constexpr const char* kPageCss = "html,body{margin:0;height:100%;background:#1e90ff}";

AssetServer tuning_server(std::string csp) {
  return [csp](std::string_view path) {
    if (path == "/page.css") return ProtocolResponse{200, {{"Content-Type", "text/css"}}, kPageCss};
    std::string html =
        "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/page.css\"></head>"
        "<body><p>tuned</p></body></html>";
    return ProtocolResponse{200, {{"Content-Type", "text/html"}, {"Content-Security-Policy", csp}}, html};
  };
}

class WebViewTuningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::start_served_app(tuning_server, dir_.path() / "EBWebView");
    ASSERT_TRUE(app_);
    view_ = app_->window("main")->web_view();
    ASSERT_TRUE(wait_for_styled_page());
  }

  bool wait_for_styled_page() {
    return test::wait_page(view_,
                           "document.readyState === 'complete' && "
                           "getComputedStyle(document.body).backgroundColor === 'rgb(30, 144, 255)'");
  }

  // The colour at the centre of the view's visible region as the web process
  // paints it; -1 when no snapshot came.
  long centre_pixel() {
    struct State {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } st;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &st);
    if (!pump_until([&] { return st.done; }) || st.surface == nullptr) return -1;
    cairo_surface_t* image = cairo_surface_map_to_image(st.surface, nullptr);
    long pixel = -1;
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    if (w > 0 && h > 0 && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
      const unsigned char* row = cairo_image_surface_get_data(image) + (h / 2) * cairo_image_surface_get_stride(image);
      pixel = static_cast<long>(reinterpret_cast<const std::uint32_t*>(row)[w / 2] & 0xffffffu);
    }
    cairo_surface_unmap_image(st.surface, image);
    cairo_surface_destroy(st.surface);
    return pixel;
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(WebViewTuningTest, PagePaintsWithoutGpuCompositingAndAgainAfterReload) {
  const long expected = static_cast<long>((kRed << 16) | (kGreen << 8) | kBlue);
  long pixel = -1;
  EXPECT_TRUE(pump_until([&] { return (pixel = centre_pixel()) == expected; })) << std::hex << pixel;

  // Without a page cache a reload builds the document anew; it must still paint.
  ASSERT_TRUE(page_eval(view_, "window.beforeReload = true; return true;"));
  webkit_web_view_reload(view_);
  ASSERT_TRUE(test::wait_page(view_, "window.beforeReload === undefined"));
  ASSERT_TRUE(wait_for_styled_page());
  EXPECT_TRUE(pump_until([&] { return (pixel = centre_pixel()) == expected; })) << std::hex << pixel;
}

TEST_F(WebViewTuningTest, WebCryptoRunsInTheSecureContext) {
  // Known answer: SHA-256("abc"); then an AES-GCM round trip with a fresh key.
  auto v = page_eval(view_, R"(
    const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
    const digest = hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc')));
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode('outbox'));
    const opened = new TextDecoder().decode(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed));
    return { secure: window.isSecureContext, digest, opened, sealedLength: sealed.byteLength };)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["secure"], true);
  EXPECT_EQ((*v)["digest"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*v)["opened"], "outbox");
  EXPECT_EQ((*v)["sealedLength"], 6 + 16);  // the text and the tag
}

}  // namespace
}  // namespace heathstall::shell
