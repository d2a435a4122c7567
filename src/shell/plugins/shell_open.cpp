/*
 * Carries out the shell group's open: the target must be a string, come without `with`, and match
 * kShellOpenPattern before it goes to the injected launcher, whose outcome resolves or rejects the
 * call.
 */
#include "shell/plugins/shell_open.hpp"

#include <regex>
#include <utility>

#include "shell/main_thread.hpp"

namespace heathstall::shell {

bool shell_open_allows(std::string_view target) {
  // Compiled once, on the first call, then reused.
  static const std::regex pattern(std::string(kShellOpenPattern), std::regex::ECMAScript);
  return std::regex_search(target.begin(), target.end(), pattern);
}

void ShellOpenFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  if (call.group_command() != "open") return call.responder->reject(quoted_command(call.command) + " is not supported");
  auto path = call.args.find("path");
  if (path == call.args.end() || !path->is_string()) {
    return call.responder->reject("invalid args `path` for command `open`: expected a string");
  }
  if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
    return call.responder->reject("opening with a named program is not supported: only the desktop's default handler");
  }
  const std::string target = path->get<std::string>();
  if (!shell_open_allows(target)) {
    // The refusal names the target's scheme, or says it has none.
    const std::string scheme = url_scheme(target);
    const std::string what =
        scheme.empty() ? std::string("a target without a URL scheme") : "the target with the scheme `" + scheme + "`";
    return call.responder->reject("Scoped shell open refused " + what + ": it does not match the open pattern");
  }
  launcher_(target, [responder = call.responder](std::expected<void, std::string> outcome) {
    if (outcome) {
      responder->resolve(nullptr);
    } else {
      responder->reject(outcome.error());
    }
  });
}

}  // namespace heathstall::shell
