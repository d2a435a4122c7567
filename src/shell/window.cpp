#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_settings.hpp"
#include "shell/plugins/os.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kShellWindow;

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// The web view's own menu items the page may offer: the clipboard, the
// selection and text input. Going back, forward, reloading and following a
// link in the view (or a new one), downloads and the inspector would step
// round the page's own handling; a link opens with the system's handler
// through an item of our own instead.
bool allowed_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return true;
    default: return false;
  }
}

// Separators only between items: none first, last or twice in a row.
void tidy_separators(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  WebKitContextMenuItem* pending = nullptr;  // a separator that may stay
  bool any = false;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      pending = nullptr;
      any = true;
      continue;
    }
    if (!any || pending != nullptr) {
      drop.push_back(item);
    } else {
      pending = item;
    }
  }
  if (pending != nullptr) drop.push_back(pending);
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
}

struct OpenLink {
  ExternalOpener opener;
  std::string uri;
};

}  // namespace

bool is_external_link(std::string_view uri) {
  const std::string scheme = lower_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

ExternalOpener system_opener() {
  return [](const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      core::log::warn(kTarget, "could not open the address with the system's handler",
                      {{"error", error != nullptr ? error->message : "unknown"}});
      g_clear_error(&error);
    }
  };
}

std::unique_ptr<Window> Window::create(const WindowConfig& config, WindowOptions options) {
  HS_ASSERT_MAIN_THREAD();
  std::unique_ptr<Window> w(new Window());
  w->label_ = config.label;
  w->own_origin_ = options.own_origin;
  w->start_uri_ = options.start_uri;
  w->opener_ = options.opener ? std::move(options.opener) : system_opener();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window_ = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  const gboolean automated = options.automation == Automation::On ? TRUE : FALSE;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.web_context,
                                            "is-controlled-by-automation", automated, nullptr));
  w->view_ = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is drawn without a GPU compositor: it spares the web process the
  // GL compositing context and its buffers (about a third of its memory).
  // WebDriver's screenshots wait for the compositor and never come without
  // it, so a session driven by automation keeps WebKit's default.
  if (automated == FALSE) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // One document for the program's life: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  add_os_user_script(webkit_web_view_get_user_content_manager(view), w->own_origin_);
  add_settings_user_script(webkit_web_view_get_user_content_manager(view), w->own_origin_, options.page_settings);
  w->bridge_ = Bridge::attach(view, w->label_, w->own_origin_, std::move(options.dispatch));

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Window::on_decide_policy), w.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(&Window::on_context_menu), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&Window::on_load_changed), w.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(&Window::on_button_press), w.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(&Window::on_delete), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&Window::on_destroy), w.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Window::on_window_state), w.get());

  if (!options.start_uri.empty()) w->load(options.start_uri);
  gtk_widget_show_all(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show(window);
  return w;
}

Window::~Window() {
  if (last_press_ != nullptr) gdk_event_free(static_cast<GdkEvent*>(last_press_));
  bridge_.reset();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

GtkWindow* Window::gtk_window() const {
  HS_ASSERT_MAIN_THREAD();
  return GTK_WINDOW(window_);
}

void Window::load(const std::string& uri) {
  HS_ASSERT_MAIN_THREAD();
  webkit_web_view_load_uri(view_, uri.c_str());
}

void Window::show() {
  HS_ASSERT_MAIN_THREAD();
  gtk_widget_show(window_);
}
void Window::hide() {
  HS_ASSERT_MAIN_THREAD();
  gtk_widget_hide(window_);
}
void Window::set_focus() {
  HS_ASSERT_MAIN_THREAD();
  gtk_window_present(GTK_WINDOW(window_));
}
void Window::minimize() {
  HS_ASSERT_MAIN_THREAD();
  gtk_window_iconify(GTK_WINDOW(window_));
}
void Window::unminimize() {
  HS_ASSERT_MAIN_THREAD();
  gtk_window_deiconify(GTK_WINDOW(window_));
}
void Window::toggle_maximize() {
  HS_ASSERT_MAIN_THREAD();
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}
void Window::close() {
  HS_ASSERT_MAIN_THREAD();
  gtk_window_close(GTK_WINDOW(window_));
}

bool Window::start_dragging() {
  HS_ASSERT_MAIN_THREAD();
  auto* press = static_cast<GdkEventButton*>(last_press_);
  if (press == nullptr) return false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press->button), static_cast<gint>(press->x_root),
                             static_cast<gint>(press->y_root), press->time);
  return true;
}

bool Window::is_visible() const {
  HS_ASSERT_MAIN_THREAD();
  return gtk_widget_get_visible(window_) != FALSE;
}
bool Window::is_maximized() const {
  HS_ASSERT_MAIN_THREAD();
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}
bool Window::is_minimized() const {
  HS_ASSERT_MAIN_THREAD();
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
bool Window::is_focused() const {
  HS_ASSERT_MAIN_THREAD();
  return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

std::pair<int, int> Window::inner_size() const {
  HS_ASSERT_MAIN_THREAD();
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const int scale = gtk_widget_get_scale_factor(window_);
  return {w * scale, h * scale};
}

double Window::scale_factor() const {
  HS_ASSERT_MAIN_THREAD();
  return gtk_widget_get_scale_factor(window_);
}

std::string Window::title() const {
  HS_ASSERT_MAIN_THREAD();
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t != nullptr ? t : "";
}

std::string Window::theme() const {
  HS_ASSERT_MAIN_THREAD();
  GtkSettings* s = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (s != nullptr)
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark != FALSE;
  if (name != nullptr) {
    gchar* lower = g_ascii_strdown(name, -1);
    if (g_strstr_len(lower, -1, "dark") != nullptr) dark = true;
    g_free(lower);
    g_free(name);
  }
  return dark ? "dark" : "light";
}

int Window::on_delete(GtkWidget*, void*, void* self) {
  auto* w = static_cast<Window*>(self);
  if (w->close_request_ && w->close_request_()) return TRUE;  // kept open
  return FALSE;
}

void Window::on_destroy(GtkWidget*, void* self) {
  auto* w = static_cast<Window*>(self);
  w->bridge_.reset();
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->destroyed_) {
    auto done = std::move(w->destroyed_);
    done();
  }
}

int Window::on_window_state(GtkWidget*, void* event, void* self) {
  static_cast<Window*>(self)->state_ = static_cast<GdkEventWindowState*>(event)->new_window_state;
  return FALSE;
}

int Window::on_button_press(GtkWidget*, void* event, void* self) {
  auto* w = static_cast<Window*>(self);
  if (w->last_press_ != nullptr) gdk_event_free(static_cast<GdkEvent*>(w->last_press_));
  w->last_press_ = gdk_event_copy(static_cast<GdkEvent*>(event));
  return FALSE;
}

int Window::on_decide_policy(WebKitWebView*, void* raw_decision, int type, void* self) {
  auto* w = static_cast<Window*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(raw_decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw_uri = webkit_uri_request_get_uri(request);
  const std::string uri = raw_uri != nullptr ? raw_uri : "";
  const bool own = origin_of(uri) == w->own_origin_;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_window_click =
      (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || new_window_click) {
    // No second window: a link meant for a new window opens in the system's
    // handler when it is one of the link kinds; anything else is dropped.
    if (is_external_link(uri)) w->opener_(uri);
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  // A subframe may be about:blank (it is of its parent's origin); the top
  // frame may not, but the policy is not told which frame navigates:
  // on_load_changed brings the top frame back.
  if (own || uri == "about:blank") {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  core::log::warn(kTarget, "navigation to another origin refused", {{"origin", origin_of(uri)}});
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      is_external_link(uri)) {
    w->opener_(uri);
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

// The web view's context menu, cut down to what the page may do; a link of
// the kinds that go to the system's handler gets an item that opens it there.
// A menu left empty is not shown.
int Window::on_context_menu(WebKitWebView*, void* raw_menu, void*, void* raw_hit_test, void* self) {
  auto* w = static_cast<Window*>(self);
  auto* menu = WEBKIT_CONTEXT_MENU(raw_menu);
  auto* hit = WEBKIT_HIT_TEST_RESULT(raw_hit_test);
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!allowed_in_context_menu(webkit_context_menu_item_get_stock_action(item))) drop.push_back(item);
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);

  const char* link = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  if (link != nullptr && is_external_link(link)) {
    GSimpleAction* action = g_simple_action_new("hs-open-link", nullptr);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          auto* open = static_cast<OpenLink*>(data);
          open->opener(open->uri);
        }),
        new OpenLink{w->opener_, link}, [](gpointer data, GClosure*) { delete static_cast<OpenLink*>(data); },
        GConnectFlags(0));
    webkit_context_menu_prepend(menu,
                                webkit_context_menu_item_new_from_gaction(G_ACTION(action), kOpenLinkLabel, nullptr));
    g_object_unref(action);
  }
  tidy_separators(menu);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// load-changed reports the top frame's loads only. A page script could blank
// the window by sending the top frame to about:blank; once that page has
// replaced the program's, the start page is loaded again. (WebKitGTK tells
// the address of such a load only once it is committed, too late to stop it.)
void Window::on_load_changed(WebKitWebView* view, int event, void* self) {
  auto* w = static_cast<Window*>(self);
  if (event != WEBKIT_LOAD_COMMITTED || w->start_uri_.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || std::string_view(uri) != "about:blank") return;
  core::log::warn(kTarget, "navigation to another origin refused", {{"origin", std::string(uri)}});
  w->load(w->start_uri_);
}

}  // namespace heathstall::shell
