// The program's log targets, in one table, and the names its logs go by.
//
// A target is the module path of the writer; a filter directive matches the
// targets it is a prefix of (core/log.hpp). Every log call of the program
// names its target from here, directly or through its unit's own constant.
// core names nothing of the program: the start-up (lib/run) hands it its
// logs' names from here (`core_log_names`).
//
// Threading: constants only.
#pragma once

#include <string>
#include <string_view>

#include "core/log.hpp"

namespace heathstall::log_targets {

// The roots. kLib is also the target of a plain record that names none.
inline constexpr std::string_view kProgram = "heathstall_desktop";
inline constexpr std::string_view kLib = "heathstall_desktop_lib";

// core
inline constexpr std::string_view kHttpClient = "heathstall_desktop_lib::core::http_client";
inline constexpr std::string_view kServiceProfile = "heathstall_desktop::service_profile";

// commands
inline constexpr std::string_view kKeychain = "heathstall_desktop_lib::commands::keychain";

// outbox (plain records and structured events)
inline constexpr std::string_view kOutboxPool = "heathstall_desktop_lib::outbox::pool";
inline constexpr std::string_view kOutboxDrain = "heathstall_desktop_lib::outbox::drain";
inline constexpr std::string_view kOutboxReconcile = "heathstall_desktop_lib::outbox::reconcile";
inline constexpr std::string_view kOutboxDrainTrace = "outbox.drain";
inline constexpr std::string_view kOutboxEnqueue = "outbox.enqueue";

// shell
inline constexpr std::string_view kShellApp = "heathstall_desktop::shell::app";
inline constexpr std::string_view kShellAssetProtocol = "heathstall_desktop::shell::asset_protocol";
inline constexpr std::string_view kShellBridge = "heathstall_desktop::shell::bridge";
inline constexpr std::string_view kShellWindow = "heathstall_desktop::shell::window";
// shell facilities
inline constexpr std::string_view kDeepLink = "heathstall_desktop::shell::deep_link";
inline constexpr std::string_view kGlobalShortcut = "heathstall_desktop::shell::global_shortcut";
inline constexpr std::string_view kNotification = "heathstall_desktop::shell::notification";
inline constexpr std::string_view kOpener = "heathstall_desktop::shell::opener";
inline constexpr std::string_view kSingleInstance = "heathstall_desktop::shell::single_instance";
inline constexpr std::string_view kUpdater = "heathstall_desktop::shell::updater";
// The page's own log lines (plugin:log).
inline constexpr std::string_view kWebView = "webview";

// lib, tray and scheduler
inline constexpr std::string_view kTray = "heathstall_desktop_lib::tray";
inline constexpr std::string_view kScheduler = "heathstall_desktop_lib::scheduler";
inline constexpr std::string_view kTokenRefreshCheck = "heathstall_desktop_lib::scheduler::jobs::token_refresh_check";
inline constexpr std::string_view kTaintCacheSync = "heathstall_desktop_lib::scheduler::jobs::taint_cache_sync";
inline constexpr std::string_view kOfflineQueueFlush = "heathstall_desktop_lib::scheduler::jobs::offline_queue_flush";

// The filter when the variable is unset or invalid, the variable, the plain
// log's file.
inline constexpr std::string_view kDefaultFilter = "heathstall_desktop=info,outbox=debug";
inline constexpr std::string_view kFilterEnvVar = "HEATHSTALL_LOG";
inline constexpr std::string_view kLogFileName = "heathstall-desktop.log";

// The names core's logs go by.
inline core::log::Names core_log_names() {
  return core::log::Names{
      .default_filter = std::string(kDefaultFilter),
      .filter_env_var = std::string(kFilterEnvVar),
      .file_name = std::string(kLogFileName),
      .plain_target = std::string(kLib),
      .http_client_target = std::string(kHttpClient),
      .service_profile_target = std::string(kServiceProfile),
  };
}

}  // namespace heathstall::log_targets
