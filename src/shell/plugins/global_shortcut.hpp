// The global-shortcut facility ("global-shortcut" group): key combinations
// that reach the program wherever the input focus is. Each press and release
// goes to the channel the page passed as `handler` when it registered the
// shortcut, as {"shortcut", "id", "state": "Pressed" | "Released"}.
//
// On X11 a shortcut is a key grab on the root window; a display server
// without global grabs (Wayland) refuses registration with a clear error.
//
// Threading: main thread, like every facility; presses arrive from the GDK
// event filter on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

// A shortcut as GTK names it: a key value and GDK modifier bits.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
  bool operator==(const Accelerator&) const = default;
};

// Parses "CommandOrControl+Shift+Space" and the like: modifiers
// CommandOrControl, CmdOrCtrl, Control, Ctrl, Alt, Option, Shift, Super, Meta,
// Command, Cmd (case-insensitive), then one key ("Space", "A", "F5", "KeyA",
// "Digit1", "Enter", ...). The error names the text.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

class GlobalShortcutFacility final : public Facility {
 public:
  GlobalShortcutFacility();
  ~GlobalShortcutFacility() override;
  std::string_view name() const override { return "global-shortcut"; }
  std::vector<std::string> groups() const override { return {"global-shortcut"}; }
  // register {shortcuts: [..]} or {shortcut}, optional handler channel;
  // unregister the same way.
  void handle(App& app, Call call) override;

  struct Grabs;

 private:
  std::unique_ptr<Grabs> grabs_;
};

}  // namespace heathstall::shell
