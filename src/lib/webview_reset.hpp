// Throws the web view's stored data away when the program runs in a version
// other than the one that last ran, so that a new front end never starts on
// data an older one left behind.
//
// Threading: runs once at start-up on the GTK thread, before the web view's
// data manager is created (file work of the start-up path).
#pragma once

#include <filesystem>
#include <string_view>

#include "identity.hpp"
#include "shell/context.hpp"

namespace heathstall::lib {

// The marker under the application's local data folder that holds the version
// for which the web-view data was last reset.
inline constexpr std::string_view kWebviewVersionMarker = ".webview_version";
// The web view's data folder under the application's local data folder.
inline constexpr std::string_view kWebviewDataFolder = identity::kWebViewDataFolder;

// Resets when the marker (trimmed of white space; empty when missing,
// unreadable or not UTF-8) differs from `version`: removes the data folder,
// creates `app_dir`, writes `version` to the marker. Every file error is
// ignored; nothing is reported.
void reset_webview_data_on_upgrade(const std::filesystem::path& app_dir, std::string_view version);

// The same for the application: the context's package version in the folder
// named by its identifier under the local application-data folder; nothing
// happens when that folder cannot be resolved.
void reset_webview_data_on_upgrade(const shell::AppContext& context);

}  // namespace heathstall::lib
