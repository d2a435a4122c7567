#include "shell/plugins/shell_open.hpp"

#include <regex>
#include <utility>

namespace heathstall::shell {

bool shell_open_allows(std::string_view target) {
  static const std::regex pattern(std::string(kShellOpenPattern), std::regex::ECMAScript);
  return std::regex_search(target.begin(), target.end(), pattern);
}

void ShellOpenFacility::handle(App&, PluginRequest r) {
  if (r.command != "open") return r.responder->reject("plugin:shell|" + r.command + " is not supported");
  auto path = r.args.find("path");
  if (path == r.args.end() || !path->is_string()) {
    return r.responder->reject("invalid args `path` for command `open`: expected a string");
  }
  if (auto with = r.args.find("with"); with != r.args.end() && !with->is_null()) {
    return r.responder->reject("opening with a named program is not supported: only the desktop's default handler");
  }
  const std::string target = path->get<std::string>();
  if (!shell_open_allows(target)) {
    const std::string scheme = url_scheme(target);
    const std::string what = scheme.empty() ? std::string("a target without a URL scheme")
                                            : "the target with the scheme `" + scheme + "`";
    return r.responder->reject("Scoped shell open refused " + what + ": it does not match the open pattern");
  }
  launcher_(target, [responder = r.responder](std::expected<void, std::string> outcome) {
    if (outcome) {
      responder->resolve(nullptr);
    } else {
      responder->reject(outcome.error());
    }
  });
}

}  // namespace heathstall::shell
