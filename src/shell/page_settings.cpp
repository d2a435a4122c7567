/*
 * Builds the settings user script from the resolved settings JSON and registers it with a web
 * view's content manager, so the frozen settings object exists before the page's own scripts run.
 */
#include "shell/page_settings.hpp"

#include <webkit2/webkit2.h>

namespace heathstall::shell {

std::string settings_user_script(const core::OrderedJson& settings) {
  // The JSON text is a valid script expression; the object cannot be changed
  // or replaced by the page.
  return "Object.defineProperty(window, '__heathstall_settings', {value: Object.freeze(" +
         core::dump_compact(settings) + "), writable: false, configurable: false, enumerable: false});";
}

void add_settings_user_script(WebKitUserContentManager* manager, std::string_view own_origin,
                              const core::OrderedJson& settings) {
  if (manager == nullptr) return;
  const std::string source = settings_user_script(settings);
  const std::string pattern = std::string(own_origin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager keeps its own reference, so the local one is released here.
  webkit_user_script_unref(script);
}

}  // namespace heathstall::shell
