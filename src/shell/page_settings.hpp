// The service settings the page reads without a command call: before any
// script of the app's own pages runs, a user script defines
// `window.__heathstall_settings`, a frozen object holding exactly the service
// profile's keys with their resolved values (core/service_profile.hpp). The
// front end reads it in one settings module; no other page file names a host.
//
// Threading: GTK main thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace heathstall::shell {

// The user script's source for the settings object.
std::string settings_user_script(const core::OrderedJson& settings);

// Adds the script to a web view's content manager: top frame only, at
// document start, for pages of `own_origin` only.
void add_settings_user_script(WebKitUserContentManager* manager, std::string_view own_origin,
                              const core::OrderedJson& settings);

}  // namespace heathstall::shell
