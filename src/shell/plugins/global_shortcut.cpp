/*
 * Turns shortcut strings such as "Ctrl+Shift+K" into GTK accelerators, then into X key grabs on
 * the root window, and reports each press and release to the page's channel. handle parses the
 * arguments and calls Grabs::add or remove; Grabs owns every grab and installs one GDK filter on
 * the root window at its first successful grab, which matches incoming X key events against its
 * entries. All of this works only on an X11 display, with Xlib found at run time, and on the main
 * thread.
 */
#include "shell/plugins/global_shortcut.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kGlobalShortcut;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// Maps browser-style key names to GTK key names without regard to case: "ArrowUp" becomes "Up",
// "KeyA" becomes "a", "Digit7" becomes "7", "f12" becomes "F12"; a single character passes through
// lowered, and anything else is returned as written for gtk_accelerator_parse to judge.
std::string gtk_key_name(std::string_view key) {
  const std::string k = lower(key);
  if (k == "space") return "space";
  if (k == "enter" || k == "return") return "Return";
  if (k == "esc" || k == "escape") return "Escape";
  if (k == "tab") return "Tab";
  if (k == "backspace") return "BackSpace";
  if (k == "delete" || k == "del") return "Delete";
  if (k == "insert") return "Insert";
  if (k == "home") return "Home";
  if (k == "end") return "End";
  if (k == "pageup") return "Page_Up";
  if (k == "pagedown") return "Page_Down";
  if (k == "up" || k == "arrowup") return "Up";
  if (k == "down" || k == "arrowdown") return "Down";
  if (k == "left" || k == "arrowleft") return "Left";
  if (k == "right" || k == "arrowright") return "Right";
  if (k.size() == 4 && k.starts_with("key")) return k.substr(3);
  if (k.size() == 6 && k.starts_with("digit")) return k.substr(5);
  // An f followed only by digits is a function key; a lone "f" fails the size check and is treated
  // as a letter below.
  if (k.size() >= 2 && k[0] == 'f' && k.find_first_not_of("0123456789", 1) == std::string::npos) {
    return "F" + k.substr(1);
  }
  if (k.size() == 1) return k;
  return std::string(key);
}

// Xlib is loaded with GDK's X11 backend; its entry points are looked up there
// so the program needs no link to it of its own.
struct Xlib {
  decltype(&XGrabKey) grab = nullptr;
  decltype(&XUngrabKey) ungrab = nullptr;
  // Looked up once, on first use, among the symbols the process has loaded; a pointer stays null
  // when Xlib is absent, which add and ungrab check.
  static const Xlib& get() {
    static const Xlib x = [] {
      Xlib l;
      l.grab = reinterpret_cast<decltype(&XGrabKey)>(dlsym(RTLD_DEFAULT, "XGrabKey"));
      l.ungrab = reinterpret_cast<decltype(&XUngrabKey)>(dlsym(RTLD_DEFAULT, "XUngrabKey"));
      return l;
    }();
    return x;
  }
};

// The lock modifiers a grab must ignore: Caps Lock and Num Lock.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers compared when matching: Lock and Mod2 are left out, so a press with Caps Lock or
// Num Lock on still matches the grab made for each lock variant.
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid shortcut `" + std::string(text) + "`: " + std::string(why));
  };
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every '+' and trims spaces: "Ctrl + Shift + K" gives {"Ctrl", "Shift", "K"}; a
  // trailing '+' leaves an empty last part, which is refused as having no key.
  while (true) {
    const auto plus = text.find('+', start);
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // trim spaces around each part
    const auto b = part.find_first_not_of(' ');
    const auto e = part.find_last_not_of(' ');
    parts.push_back(b == std::string::npos ? std::string() : part.substr(b, e - b + 1));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return invalid("no key");
  std::string accel;
  // Every part but the last must be a modifier name, mapped to GTK accelerator syntax, e.g.
  // "Ctrl+Shift+K" builds "<Control><Shift>k".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "commandorcontrol" || m == "cmdorctrl" || m == "control" || m == "ctrl") {
      accel += "<Control>";
    } else if (m == "alt" || m == "option") {
      accel += "<Alt>";
    } else if (m == "shift") {
      accel += "<Shift>";
    } else if (m == "super" || m == "meta" || m == "command" || m == "cmd") {
      accel += "<Super>";
    } else {
      return invalid("unknown modifier `" + parts[i] + "`");
    }
  }
  accel += gtk_key_name(parts.back());
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // gtk_accelerator_parse leaves key at 0 when it does not know the text as an accelerator.
  if (key == 0) return invalid("unknown key `" + parts.back() + "`");
  return Accelerator{key, static_cast<unsigned>(mods)};
}

struct GlobalShortcutFacility::Grabs {
  struct Entry {
    std::string text;
    std::uint64_t id = 0;
    unsigned keycode = 0;
    unsigned x_modifiers = 0;
    core::ChannelPtr handler;
  };
  std::map<std::string, Entry> by_text;
  GdkWindow* root = nullptr;  // the filter is installed while `root` is set
  std::uint64_t next_id = 1;

  // Runs for each X event that reaches the root window; a key event whose keycode and relevant
  // modifiers equal an entry's is sent to that entry's handler as {id, shortcut, state} and kept
  // from further GDK processing, and an entry without a handler still swallows it.
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer self) {
    auto* g = static_cast<Grabs*>(self);
    auto* xev = static_cast<XEvent*>(raw);
    if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned state = xev->xkey.state & kRelevantMods;
    for (auto& [text, e] : g->by_text) {
      if (e.keycode != xev->xkey.keycode || e.x_modifiers != state) continue;
      if (e.handler) {
        core::Json message = core::Json::object();
        message["id"] = e.id;
        message["shortcut"] = e.text;
        message["state"] = xev->type == KeyPress ? "Pressed" : "Released";
        e.handler->send(message);
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  // Releases every grab and detaches the filter, so it is never called with a destroyed object.
  ~Grabs() {
    for (auto& [text, e] : by_text) ungrab(e);
    if (root != nullptr) gdk_window_remove_filter(root, &Grabs::filter, this);
  }

  static void ungrab(const Entry& e) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || Xlib::get().ungrab == nullptr) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window root = gdk_x11_get_default_root_xwindow();
    // X errors from the ungrabs are trapped and ignored, so releasing a combination that was never
    // fully grabbed does not reach GDK's error handling.
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants) Xlib::get().ungrab(x, static_cast<int>(e.keycode), e.x_modifiers | lock, root);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  std::expected<void, std::string> add(const std::string& text, core::ChannelPtr handler) {
    HS_ASSERT_MAIN_THREAD();
    HS_TRY(accel, parse_accelerator(text));
    if (auto it = by_text.find(text); it != by_text.end()) {
      // Registered again (a reloaded page): the new handler takes over.
      it->second.handler = std::move(handler);
      return {};
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
      return std::unexpected("global shortcuts are not supported on this display server: it offers no global key grab");
    }
    const Xlib& xl = Xlib::get();
    if (xl.grab == nullptr || xl.ungrab == nullptr)
      return std::unexpected("global shortcuts need Xlib, which is not loaded");
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // Of the keycodes that produce the key, only the first is grabbed.
    if (!gdk_keymap_get_entries_for_keyval(keymap, accel->key, &keys, &n_keys) || n_keys == 0) {
      g_free(keys);
      return std::unexpected("cannot register the shortcut `" + text + "`: its key is not on the keyboard");
    }
    const unsigned keycode = keys[0].keycode;
    g_free(keys);
    GdkModifierType mods = static_cast<GdkModifierType>(accel->modifiers);
    // Maps GDK's virtual modifiers such as Super onto the real modifier bits that X grabs use,
    // then keeps only the relevant ones.
    gdk_keymap_map_virtual_modifiers(keymap, &mods);
    const unsigned x_mods = static_cast<unsigned>(mods) & kRelevantMods;

    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window xroot = gdk_x11_get_default_root_xwindow();
    gdk_x11_display_error_trap_push(display);
    // One grab per lock variant: X matches grab modifiers exactly, so Ctrl+K with Num Lock on
    // would otherwise not be caught.
    for (unsigned lock : kLockVariants) {
      xl.grab(x, static_cast<int>(keycode), x_mods | lock, xroot, False, GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(display);
    Entry e{text, next_id++, keycode, x_mods, std::move(handler)};
    // A failed grab may have taken hold for some lock variants, so all four are released before
    // refusing; BadAccess means another client already holds that combination.
    if (error != 0) {
      ungrab(e);
      return std::unexpected("cannot register the shortcut `" + text + "`: " +
                             (error == BadAccess
                                  ? std::string("another program holds it")
                                  : "the display refused the key grab (X error " + std::to_string(error) + ")"));
    }
    // The filter is installed once, on the first grab that succeeds, and stays until destruction.
    if (root == nullptr) {
      root = gdk_get_default_root_window();
      gdk_window_add_filter(root, &Grabs::filter, this);
    }
    by_text.emplace(text, std::move(e));
    return {};
  }

  void remove(const std::string& text) {
    HS_ASSERT_MAIN_THREAD();
    auto it = by_text.find(text);
    if (it == by_text.end()) return;
    ungrab(it->second);
    by_text.erase(it);
  }
};

GlobalShortcutFacility::GlobalShortcutFacility() : grabs_(std::make_unique<Grabs>()) {}
GlobalShortcutFacility::~GlobalShortcutFacility() = default;

void GlobalShortcutFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  const std::string_view c = call.group_command();
  if (c != "register" && c != "unregister") {
    return call.responder->reject(quoted_command(call.command) + " is not supported");
  }
  std::vector<std::string> shortcuts;
  // Takes a `shortcuts` list of strings or, failing that, a single `shortcut` string; when neither
  // is present the call is refused with the list message.
  if (auto list = call.args.find("shortcuts"); list != call.args.end()) {
    if (!list->is_array())
      return call.responder->reject("invalid args `shortcuts` for command `" + std::string(c) +
                                    "`: expected a list of strings");
    for (const auto& s : *list) {
      if (!s.is_string())
        return call.responder->reject("invalid args `shortcuts` for command `" + std::string(c) +
                                      "`: expected a list of strings");
      shortcuts.push_back(s.get<std::string>());
    }
  } else if (auto one = call.args.find("shortcut"); one != call.args.end() && one->is_string()) {
    shortcuts.push_back(one->get<std::string>());
  } else {
    return call.responder->reject("invalid args `shortcuts` for command `" + std::string(c) +
                                  "`: expected a list of strings");
  }

  // Unregister needs no handler and always resolves, whether or not the shortcuts were registered.
  if (c == "unregister") {
    for (const auto& s : shortcuts) grabs_->remove(s);
    return call.responder->resolve(nullptr);
  }
  core::ChannelPtr handler;
  // A null or absent handler registers the grab without a channel, so presses are swallowed but
  // not reported.
  if (auto h = call.args.find("handler"); h != call.args.end() && !h->is_null()) {
    handler = call.channel(*h);
    if (!handler) return call.responder->reject("invalid args `handler` for command `register`: expected a channel");
  }
  // All or nothing: a refused shortcut takes back those of the same call.
  std::vector<std::string> added;
  for (const auto& s : shortcuts) {
    // Shortcuts registered before this call are not rolled back: with "Ctrl+A" new and "Ctrl+B"
    // refused, only Ctrl+A is removed. Recording first additions only also keeps a text repeated
    // in the list out of `added`.
    const bool known = grabs_->by_text.contains(s);
    auto done = grabs_->add(s, handler);
    if (!done) {
      for (const auto& a : added) grabs_->remove(a);
      core::log::warn(kTarget, "global shortcut not registered", {{"error", done.error()}});
      return call.responder->reject(done.error());
    }
    if (!known) added.push_back(s);
  }
  call.responder->resolve(nullptr);
}

}  // namespace heathstall::shell
