// One top-level window with its web view and bridge, built from a
// WindowConfig.
//
// Threading: a Window lives on the GTK main thread; every member function must
// be called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace heathstall::shell {

// Opens an address with the system's handler (the browser, the mail program).
using ExternalOpener = std::function<void(const std::string& uri)>;
ExternalOpener system_opener();

// Whether a link to `uri` goes to the system's handler: http, https, mailto, tel.
bool is_external_link(std::string_view uri);

// The label of the context menu's item that opens a link with the system's handler.
inline constexpr const char* kOpenLinkLabel = "Open Link";

enum class Automation { Off, On };

struct WindowOptions {
  WebKitWebContext* web_context = nullptr;
  std::string start_uri;   // the page to load
  std::string own_origin;  // navigation stays inside this origin
  ExternalOpener opener;
  CallDispatcher dispatch;
  Automation automation = Automation::Off;
  // The page's window.__heathstall_settings (shell/page_settings.hpp).
  core::OrderedJson page_settings = core::OrderedJson::object();
};

class Window {
 public:
  static std::unique_ptr<Window> create(const WindowConfig& config, WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }
  Bridge& bridge() const { return *bridge_; }

  void load(const std::string& uri);

  void show();
  void hide();
  void set_focus();
  void minimize();
  void unminimize();
  void toggle_maximize();
  // Asks the window to close: the close-request handler may refuse it.
  void close();
  // Moves the window with the pointer from the last button press on the page.
  bool start_dragging();

  bool is_visible() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_focused() const;
  std::pair<int, int> inner_size() const;  // physical pixels
  double scale_factor() const;
  std::string title() const;
  std::string theme() const;  // "light" or "dark", from the desktop settings

  // Called when the window is asked to close; return true to keep it open.
  void set_close_request_handler(std::function<bool()> handler) { close_request_ = std::move(handler); }
  // Called once the window is gone.
  void set_destroyed_handler(std::function<void()> handler) { destroyed_ = std::move(handler); }

 private:
  Window() = default;
  static int on_delete(GtkWidget*, void*, void* self);
  static void on_destroy(GtkWidget*, void* self);
  static int on_window_state(GtkWidget*, void* event, void* self);
  static int on_button_press(GtkWidget*, void* event, void* self);
  static int on_decide_policy(WebKitWebView*, void* decision, int type, void* self);
  static int on_context_menu(WebKitWebView*, void* menu, void* event, void* hit_test, void* self);
  static void on_load_changed(WebKitWebView*, int event, void* self);

  std::string label_;
  std::string own_origin_;
  std::string start_uri_;  // loaded again when the top frame was blanked
  ExternalOpener opener_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::function<bool()> close_request_;
  std::function<void()> destroyed_;
  unsigned state_ = 0;          // GdkWindowState bits
  void* last_press_ = nullptr;  // a copy of the last GdkEventButton on the page
};

}  // namespace heathstall::shell
