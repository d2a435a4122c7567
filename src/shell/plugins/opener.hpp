// The opener facility ("opener" group): opens URLs inside the opener's global
// scope with the desktop's default handler. Nothing outside the scope is
// opened, and files are not revealed.
//
// Threading: main thread, like every facility.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/capability.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

// Hands a URI to the desktop's handler; `done` gets the outcome (an error
// describes why nothing was opened). Called on the main thread; `done` too.
using LaunchDone = std::function<void(std::expected<void, std::string>)>;
using UriLauncher = std::function<void(const std::string& uri, LaunchDone done)>;

// The desktop's default handler for the URI's scheme (GIO), without blocking.
UriLauncher desktop_launcher();

// The URL's scheme in lower case; empty when it has none.
std::string url_scheme(std::string_view url);

// Whether the opener may open `url`: it matches an allow pattern of the
// opener's global scope and no deny pattern. The error names the scheme.
std::expected<void, std::string> check_opener_url(const Capability& capability, std::string_view url);

class OpenerFacility final : public Facility {
 public:
  explicit OpenerFacility(UriLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> groups() const override { return {"opener"}; }
  void handle(App& app, Call call) override;

 private:
  UriLauncher launcher_;
};

}  // namespace heathstall::shell
