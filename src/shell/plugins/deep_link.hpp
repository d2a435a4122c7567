// The deep-link facility ("deep-link" group): the URL of one of the configured
// schemes that the program was started with, or that a later launch handed
// over, and the event "deep-link://new-url" for each handed-over URL.
//
// Threading: main thread, like every facility.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/facility.hpp"

namespace heathstall::shell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The deep link among a launch's arguments (the program path first): only
// when there is exactly one argument besides the program path, it parses as
// an absolute URL and its scheme is one of `schemes` (compared without case).
std::optional<std::string> deep_link_in_args(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes);

class DeepLinkFacility final : public Facility {
 public:
  std::string_view name() const override { return "deep-link"; }
  std::vector<std::string> groups() const override { return {"deep-link"}; }
  // get_current: the current URLs (a list) or null.
  void handle(App& app, Call call) override;

  // The arguments of this launch: a deep link among them becomes current
  // without an event (the page asks with get_current).
  void take_start_args(App& app, const std::vector<std::string>& args);
  // The arguments of a later launch: a deep link among them becomes current,
  // replacing the earlier one, and is announced with kNewUrlEvent.
  void take_later_args(App& app, const std::vector<std::string>& args);

  const std::optional<std::string>& current() const { return current_; }

 private:
  std::optional<std::string> current_;
};

}  // namespace heathstall::shell
