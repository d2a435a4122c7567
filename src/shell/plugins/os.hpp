// The OS-information facility: before any script of the app's own pages runs,
// a user script defines `window.__heathstall_os`, a frozen description of the
// operating system the page reads without a command call:
//   {platform: "linux", family: "unix", arch, version, locale}
// The "os" command group has no commands of its own (the capability refuses
// it); a call that reaches the facility is refused.
//
// Threading: the script functions run on the GTK main thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/facility.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace heathstall::shell {

// This machine's description (uname and the message locale).
core::Json os_description();

// The user script's source for a description.
std::string os_user_script(const core::Json& description);

// Adds the script to a web view's content manager: top frame only, at
// document start, for pages of `own_origin` only.
void add_os_user_script(WebKitUserContentManager* manager, std::string_view own_origin);

class OsFacility final : public Facility {
 public:
  std::string_view name() const override { return "os"; }
  std::vector<std::string> groups() const override { return {"os"}; }
  void handle(App& app, Call call) override;
};

}  // namespace heathstall::shell
