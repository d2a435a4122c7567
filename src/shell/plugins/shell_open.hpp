// The shell facility ("shell" group): its one command, open, hands a mail,
// telephone or web address that matches the shell's open pattern to the
// desktop's default handler. No program is executed or spawned.
//
// Threading: main thread, like every facility.
#pragma once

#include <string>
#include <string_view>

#include "shell/facility.hpp"
#include "shell/plugins/opener.hpp"

namespace heathstall::shell {

// The pattern a target of open must match.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Whether `target` matches kShellOpenPattern.
bool shell_open_allows(std::string_view target);

class ShellOpenFacility final : public Facility {
 public:
  explicit ShellOpenFacility(UriLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view name() const override { return "shell"; }
  std::vector<std::string> groups() const override { return {"shell"}; }
  void handle(App& app, Call call) override;

 private:
  UriLauncher launcher_;
};

}  // namespace heathstall::shell
