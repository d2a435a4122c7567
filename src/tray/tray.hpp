// The tray icon and its menu: "Open App", "New Chat", the check item "Mute
// Notifications" and "Quit". The tray talks to the front end only through the
// events "tray://muted" and "tray://new-chat". The indicator protocol opens
// the menu on a click of the icon and hands the program only its secondary
// activation (a middle click), which is "Open App".
//
// Threading: a Tray is built on the GTK main thread and lives there; the menu
// and icon handlers run there, one at a time. `MUTED` may be read anywhere.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/event_emitter.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCheckMenuItem GtkCheckMenuItem;
typedef struct _AppIndicator AppIndicator;

namespace heathstall::tray {

inline constexpr std::string_view kTarget = log_targets::kTray;
inline constexpr std::string_view kMutedEvent = "tray://muted";
inline constexpr std::string_view kNewChatEvent = "tray://new-chat";
inline constexpr std::string_view kTooltip = "HeathStall";

// The mute flag: false at start, never saved, flipped only by the mute item.
extern std::atomic<bool> MUTED;

// The error of build_tray when the context carries no usable default icon.
std::string missing_icon_error();

// Looks up the window "main" and asks it to show, to leave the minimised
// state and to take the focus, in this order; nothing when there is none.
void show_main_window(shell::App& app);

// A menu choice by item id ("open_app", "new_chat", "mute", "quit"); any other
// id does nothing. `mute_item` receives the new check mark of "mute".
void on_tray_menu_event(shell::App& app, core::EventEmitter& events, std::string_view id, GtkCheckMenuItem* mute_item);

// The built tray: the icon stays while this object lives (keep it for the
// life of the process).
class Tray {
 public:
  Tray(Tray&&) noexcept;
  Tray& operator=(Tray&&) noexcept;
  ~Tray();

  // A menu item by id (for tests), or null.
  GtkWidget* item(std::string_view id) const;
  AppIndicator* indicator() const;
  // Whether a status-notifier host on the desktop shows the icon now (the
  // indicator's "connected"). Without one nothing brings a hidden window back.
  bool shown() const;

  struct State;

 private:
  friend std::expected<Tray, std::string> build_tray(shell::App&, const shell::AppContext&, core::EventEmitter&);
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds the menu, writes the context's default icon where the tray icon can
// load it, and shows the icon. Fails without a default window icon. Where the
// desktop has no status-notifier host the icon cannot be shown: that is
// logged once and is not an error.
std::expected<Tray, std::string> build_tray(shell::App& app, const shell::AppContext& context,
                                            core::EventEmitter& events);

}  // namespace heathstall::tray
