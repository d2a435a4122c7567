// The application context: the program's fixed configuration (identity,
// package information, the window "main", the content-security policy, the
// plugin settings, the capability, the resolved service settings), the default
// window icon and the embedded front end. Built once at start-up from data
// compiled in from config/ and the service profile resolved at start-up
// (core/service_profile.hpp), and read-only afterwards.
//
// Threading: built on the start-up thread "hs-ctx-create" (lib/run); safe to
// read from any thread afterwards.
//
// The policy's connect-src gets the service's sources where app.json writes
// "{serviceSources}": in the production profile "https://*.{serviceDomain}
// wss://*.{serviceDomain}"; in the dev profile, for each distinct origin of the
// resolved addresses, the origin and its WebSocket twin ("http://127.0.0.1:P
// ws://127.0.0.1:P").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/service_profile.hpp"
#include "shell/capability.hpp"

namespace heathstall::shell {

struct EmbeddedAssets;

// The custom URI scheme that serves the embedded front end, and its origin.
inline constexpr std::string_view kAssetScheme = "heathstall";
inline constexpr std::string_view kAssetOrigin = "heathstall://localhost";

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded front end, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool drag_drop = true;
};

struct PackageInfo {
  std::string name;  // the product name
  std::string version;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::string service_domain;
  core::ServiceSettings service;  // the resolved profile; the page gets it as window.__heathstall_settings
  std::string csp;                // the base policy; serving a page adds its hashes
  core::Json plugins = core::Json::object();
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;  // from the service profile
  Capability capability;
  WindowIcon default_icon;
  const EmbeddedAssets* assets = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

// The compiled-in configuration files.
struct ConfigSources {
  std::string_view app_json;
  std::string_view capability_json;
  std::span<const std::uint8_t> icon_rgba;  // 32 x 32
  // The resolved service settings (by default the program's own).
  std::expected<core::ServiceSettings, std::string> service = core::service_settings();
};
ConfigSources compiled_config();

// Builds the context from configuration sources; fails with a description.
std::expected<AppContext, std::string> generated_context(const ConfigSources& sources, const EmbeddedAssets* assets);

// The context from the compiled-in configuration and the embedded front end.
// Runs on the context thread at start-up; a failure is fatal for the caller.
std::expected<AppContext, std::string> create_context(const EmbeddedAssets& assets);

}  // namespace heathstall::shell
