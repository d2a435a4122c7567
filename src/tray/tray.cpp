#include "tray/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::tray {

std::atomic<bool> MUTED{false};

namespace {

constexpr const char* kIconName = "heathstall-tray";

struct ItemSpec {
  const char* id;
  const char* text;
  bool check;
};
constexpr std::array<ItemSpec, 4> kItems{{
    {"open_app", "Open App", false},
    {"new_chat", "New Chat", false},
    {"mute", "Mute Notifications", true},
    {"quit", "Quit", false},
}};

}  // namespace

struct Tray::State {
  struct Binding {
    State* state = nullptr;
    const char* id = nullptr;
  };

  shell::App* app = nullptr;
  core::EventEmitter* events = nullptr;
  GtkWidget* menu = nullptr;
  std::array<GtkWidget*, kItems.size()> items{};
  std::array<Binding, kItems.size()> bindings{};
  AppIndicator* indicator = nullptr;
  std::filesystem::path icon_dir;
  bool reported_no_host = false;
  // Setting the mute item's mark activates it again: that inner activation
  // is not a choice of the user.
  bool dispatching = false;

  ~State() {
    if (indicator != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator, this);
      g_object_unref(indicator);
    }
    if (menu != nullptr) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] != nullptr) {
          g_signal_handlers_disconnect_matched(items[i], G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &bindings[i]);
        }
      }
      // The indicator may outlive its last reference here while its own
      // bus callbacks are pending; it keeps the menu as long as it needs it.
      g_object_unref(menu);
    }
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }
};

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<Tray::State::Binding*>(data);
  Tray::State* st = binding->state;
  if (st->dispatching) return;
  st->dispatching = true;
  on_tray_menu_event(*st->app, *st->events, binding->id, GTK_CHECK_MENU_ITEM(st->items[2]));
  st->dispatching = false;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* st = static_cast<Tray::State*>(data);
  if (connected || st->reported_no_host) return;
  st->reported_no_host = true;
  core::log::warn(kTarget, "no status-notifier host on the desktop: the tray icon is not shown");
}

// Writes the icon as a PNG into a folder of its own for this run.
std::expected<std::filesystem::path, std::string> write_icon(const shell::WindowIcon& icon) {
  std::string base = std::string(g_get_user_runtime_dir()) + "/heathstall-tray-XXXXXX";
  GError* error = nullptr;
  gchar* dir = g_mkdtemp(base.data()) != nullptr ? g_strdup(base.c_str()) : nullptr;
  if (dir == nullptr) {
    dir = g_dir_make_tmp("heathstall-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string message = std::string("cannot create the tray icon's folder: ") + error->message;
      g_error_free(error);
      return std::unexpected(message);
    }
  }
  std::filesystem::path folder(dir);
  g_free(dir);
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  const std::string file = (folder / (std::string(kIconName) + ".png")).string();
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = std::string("cannot write the tray icon: ") + (error != nullptr ? error->message : "");
    g_clear_error(&error);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(message);
  }
  return folder;
}

}  // namespace

std::string missing_icon_error() {
  return "a default window icon must be set: the icon list of the shell's configuration must provide one";
}

void show_main_window(shell::App& app) {
  HS_ASSERT_MAIN_THREAD();
  shell::Window* window = app.window("main");
  if (window == nullptr) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

void on_tray_menu_event(shell::App& app, core::EventEmitter& events, std::string_view id, GtkCheckMenuItem* mute_item) {
  HS_ASSERT_MAIN_THREAD();
  if (id == "open_app") {
    show_main_window(app);
  } else if (id == "new_chat") {
    show_main_window(app);
    (void)events.emit(kNewChatEvent, core::Json(nullptr));
  } else if (id == "mute") {
    const bool muted = !MUTED.load();
    MUTED.store(muted);
    if (mute_item != nullptr && gtk_check_menu_item_get_active(mute_item) != muted) {
      gtk_check_menu_item_set_active(mute_item, muted);
    }
    core::Json payload = core::Json::object();
    payload["muted"] = muted;
    (void)events.emit(kMutedEvent, payload);
  } else if (id == "quit") {
    app.exit(0);
  }
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tray::Tray(Tray&&) noexcept = default;
Tray& Tray::operator=(Tray&&) noexcept = default;
Tray::~Tray() = default;

GtkWidget* Tray::item(std::string_view id) const {
  if (!state_) return nullptr;
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    if (kItems[i].id == id) return state_->items[i];
  }
  return nullptr;
}

AppIndicator* Tray::indicator() const { return state_ ? state_->indicator : nullptr; }

bool Tray::shown() const {
  HS_ASSERT_MAIN_THREAD();
  if (!state_ || state_->indicator == nullptr) return false;
  gboolean connected = FALSE;
  g_object_get(state_->indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

std::expected<Tray, std::string> build_tray(shell::App& app, const shell::AppContext& context,
                                            core::EventEmitter& events) {
  HS_ASSERT_MAIN_THREAD();
  const shell::WindowIcon& icon = context.default_icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(missing_icon_error());
  }

  auto st = std::make_unique<Tray::State>();
  st->app = &app;
  st->events = &events;

  st->menu = gtk_menu_new();
  if (st->menu == nullptr) return std::unexpected("cannot create the tray menu");
  g_object_ref_sink(st->menu);
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    const ItemSpec& spec = kItems[i];
    GtkWidget* item =
        spec.check ? gtk_check_menu_item_new_with_label(spec.text) : gtk_menu_item_new_with_label(spec.text);
    if (item == nullptr) return std::unexpected(std::string("cannot create the tray menu item ") + spec.id);
    if (spec.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), MUTED.load());
    st->items[i] = item;
    st->bindings[i] = Tray::State::Binding{st.get(), spec.id};
    // "activate" runs after a check item has toggled its own mark; the
    // handler then sets the mark to the flag's new value.
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &st->bindings[i]);
    gtk_menu_shell_append(GTK_MENU_SHELL(st->menu), item);
  }
  gtk_widget_show_all(st->menu);

  HS_TRY(folder, write_icon(icon));
  st->icon_dir = *folder;

  const std::string id = context.identifier.empty() ? std::string("heathstall-desktop") : context.identifier;
  // The icon by its file's full path, not by name with an icon theme path:
  // the library's fallback for desktops without a status-notifier host reads
  // past the end of the theme's search path when given a theme path.
  const std::string icon_file = (st->icon_dir / (std::string(kIconName) + ".png")).string();
  st->indicator = app_indicator_new(id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (st->indicator == nullptr) return std::unexpected("cannot create the tray icon");
  g_signal_connect(st->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), st.get());
  app_indicator_set_icon_full(st->indicator, icon_file.c_str(), std::string(kTooltip).c_str());
  // The item's title is what status-notifier hosts show as its tooltip.
  app_indicator_set_title(st->indicator, std::string(kTooltip).c_str());
  app_indicator_set_menu(st->indicator, GTK_MENU(st->menu));
  // The tray protocol's primary activation opens an indicator's menu; the one
  // activation it hands to the program (the secondary one) brings the window
  // back, as "Open App" does.
  app_indicator_set_secondary_activate_target(st->indicator, st->items[0]);
  app_indicator_set_status(st->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray(std::move(st));
}

}  // namespace heathstall::tray
