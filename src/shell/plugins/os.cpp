/*
 * Builds a description of the OS from uname and the locale environment, turns it into a script
 * that defines a frozen, non-writable window property, and registers that script with a WebKit
 * content manager for the app's own origin only. OsFacility refuses every command and points the
 * page at that property.
 */
#include "shell/plugins/os.hpp"

#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>

#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

// "en_GB.UTF-8" -> "en-GB"; "C"/"POSIX"/unset -> "en-US".
std::string message_locale() {
  // The first non-empty variable wins, in this order; e.g. LC_ALL unset and LC_MESSAGES
  // "de_DE.UTF-8@euro" is cut at the first "." or "@" to "de_DE", then becomes "de-DE".
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string value;
  for (const char* v : vars) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') {
      value = s;
      break;
    }
  }
  // With neither "." nor "@", find_first_of gives npos and substr keeps the whole value.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return "en-US";
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  return value;
}

}  // namespace

core::Json os_description() {
  struct utsname u {};
  std::string arch = "unknown";
  std::string version;
  // If uname fails, arch stays "unknown" and version stays empty.
  if (::uname(&u) == 0) {
    arch = u.machine;
    version = u.release;
  }
  return core::Json{
      {"platform", "linux"}, {"family", "unix"}, {"arch", arch}, {"version", version}, {"locale", message_locale()}};
}

std::string os_user_script(const core::Json& description) {
  // The JSON text is a valid script expression; the object cannot be changed
  // or replaced by the page.
  return "Object.defineProperty(window, '__heathstall_os', {value: Object.freeze(" + description.dump() +
         "), writable: false, configurable: false, enumerable: false});";
}

void add_os_user_script(WebKitUserContentManager* manager, std::string_view own_origin) {
  if (manager == nullptr) return;
  const std::string source = os_user_script(os_description());
  const std::string pattern = std::string(own_origin) + "/*";
  // The allow list holds one origin pattern and is NULL-terminated as WebKit expects; no block
  // list is given.
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // Drops this function's own reference once the script has been added.
  webkit_user_script_unref(script);
}

void OsFacility::handle(App& /*app*/, Call call) {
  HS_ASSERT_MAIN_THREAD();
  call.responder->reject(quoted_command(call.command) + " is not supported: the page reads window.__heathstall_os");
}

}  // namespace heathstall::shell
