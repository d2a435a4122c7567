// The web view's own context menu in a real web view: it offers the
// clipboard, the selection and text input, and links only through the
// system's handler; nothing in it navigates the view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "served_app.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::shell {
namespace {

using test::page_eval;
using test::pump_until;

constexpr const char* kBody = R"HTML(
<p id="text">Plain words of the page.</p>
<p><a id="own" href="/elsewhere">a link of the app</a></p>
<p><a id="external" href="https://example.invalid/docs">a link to the web</a></p>
<p><input id="field" value="some typed text"></p>
)HTML";

// What a shown menu held.
struct Shown {
  std::string link;  // the link under the pointer, if any
  std::vector<WebKitContextMenuAction> actions;
  GAction* open_link = nullptr;  // our own item's action, if any
};

class ContextMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = generated_context(compiled_config(), nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    AppOptions options;
    options.asset_server = test::bridge_page(kBody);
    options.opener = [this](const std::string& uri) { opened_.push_back(uri); };
    options.web_data_dir = dir_.path() / "EBWebView";
    AppBuilder builder;
    builder.options(std::move(options));
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    view_ = test::start_bridge_page(*app_);
    ASSERT_NE(view_, nullptr);
    app_->window("main")->show();
    // After the window's own handler: what is left of each menu. No popup.
    handler_ = g_signal_connect(view_, "context-menu", G_CALLBACK(&ContextMenuTest::record), this);
    ASSERT_TRUE(
        page_eval(view_, "window.menus = 0; addEventListener('contextmenu', () => ++window.menus); return true;"));
  }
  void TearDown() override {
    if (view_ != nullptr) g_signal_handler_disconnect(view_, handler_);
    for (auto& s : shown_) {
      if (s.open_link != nullptr) g_object_unref(s.open_link);
    }
  }

  static gboolean record(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer self) {
    Shown s;
    if (webkit_hit_test_result_context_is_link(hit)) s.link = webkit_hit_test_result_get_link_uri(hit);
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      if (webkit_context_menu_item_is_separator(item)) continue;
      s.actions.push_back(webkit_context_menu_item_get_stock_action(item));
      GAction* action = webkit_context_menu_item_get_gaction(item);
      if (s.actions.back() == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM && action != nullptr) {
        s.open_link = G_ACTION(g_object_ref(action));
      }
    }
    static_cast<ContextMenuTest*>(self)->shown_.push_back(std::move(s));
    return TRUE;
  }

  // A right click (press and release of button 3) in the middle of the element.
  void right_click(const std::string& id) {
    auto at = page_eval(view_, "const r = document.getElementById('" + id +
                                   "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    ASSERT_TRUE(at && at->is_array()) << id;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view_));
    ASSERT_NE(window, nullptr);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = (*at)[0].get<double>();
      event->button.y = (*at)[1].get<double>();
      event->button.button = 3;
      gdk_event_set_device(event, pointer);
      gtk_widget_event(GTK_WIDGET(view_), event);
      gdk_event_free(event);
    }
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  WebKitWebView* view_ = nullptr;
  gulong handler_ = 0;
  std::vector<Shown> shown_;
  std::vector<std::string> opened_;
};

bool has(const std::vector<WebKitContextMenuAction>& actions, WebKitContextMenuAction a) {
  return std::find(actions.begin(), actions.end(), a) != actions.end();
}

TEST_F(ContextMenuTest, OffersNoItemThatNavigatesAndOpensLinksWithTheSystemHandler) {
  const WebKitContextMenuAction navigating[] = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
  };
  const std::string page = webkit_web_view_get_uri(view_);

  // Plain text, nothing selected: the view would offer only going back,
  // forward and reloading; no menu is shown.
  right_click("text");
  ASSERT_TRUE(test::wait_page(view_, "window.menus === 1"));
  // A link of the app: copying its address, not following it.
  right_click("own");
  // A link to the web: opening it with the system's handler, or copying it.
  right_click("external");
  // A text field with its text selected: the clipboard and the selection.
  ASSERT_TRUE(page_eval(view_, "const f = document.getElementById('field'); f.focus(); f.select(); return true;"));
  right_click("field");
  ASSERT_TRUE(pump_until([&] { return shown_.size() >= 3; }));
  ASSERT_EQ(shown_.size(), 3u) << "the plain text's menu was shown";

  const Shown& own = shown_[0];
  EXPECT_NE(own.link.find("/elsewhere"), std::string::npos) << own.link;
  EXPECT_TRUE(has(own.actions, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
  EXPECT_EQ(own.open_link, nullptr) << "a link of the app is not opened from the menu";

  const Shown& external = shown_[1];
  EXPECT_EQ(external.link, "https://example.invalid/docs");
  EXPECT_EQ(external.actions.front(), WEBKIT_CONTEXT_MENU_ACTION_CUSTOM);
  EXPECT_TRUE(has(external.actions, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD));
  ASSERT_NE(external.open_link, nullptr);

  const Shown& field = shown_[2];
  for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                 WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}) {
    EXPECT_TRUE(has(field.actions, a)) << a;
  }
  for (const Shown& s : shown_) {
    for (auto a : navigating) EXPECT_FALSE(has(s.actions, a)) << s.link << " offers " << a;
  }

  // Our item hands the link to the system's handler; the view stays.
  g_action_activate(external.open_link, nullptr);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/docs"});
  EXPECT_EQ(webkit_web_view_get_uri(view_), page);
  EXPECT_FALSE(webkit_web_view_is_loading(view_));
}

}  // namespace
}  // namespace heathstall::shell
