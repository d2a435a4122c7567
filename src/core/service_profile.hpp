// The service profile: where the service lives (issuer, data API, AI proxy,
// web application, MCP hub, gateway, release feed) and its public values
// (client id, publishable key, release signing key).
//
// Both profiles, config/service/production.json and config/service/dev.json,
// are compiled in; the build option HS_SERVICE_PROFILE picks the one the
// program uses. It is resolved once at start-up: the compiled profile, and in
// the dev profile only, HEATHSTALL_DEV_SERVICE in place of its loopback
// origins. That value is either the development service's ready line
//   {"ready":true,"pid":N,"origins":{"auth":…,"api":…,"app":…,"mcp":…,"gateway":…,"packages":…}}
// or one origin at which every host is served. Each origin must be plain http
// on a loopback host (127.0.0.1, localhost or [::1]) with an explicit port and
// no path (one trailing "/" is allowed). A malformed value is logged as a
// warning and the profile's own values stay.
//
// The hosts map onto the settings as follows:
//   auth     -> supabaseUrl, oidcIssuer = auth + "/auth/v1"
//   api      -> dataPlaneUrl, aiProxyUrl = api + "/v1"
//   app      -> webAppUrl
//   mcp      -> mcpHubUrl
//   gateway  -> gatewayUrl
//   packages -> updaterEndpoint = packages + kUpdaterFeedPath
//
// Threading: the resolved settings are built once and read-only afterwards;
// safe to read from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace heathstall::core {

inline constexpr const char* kDevServiceEnvVar = "HEATHSTALL_DEV_SERVICE";
inline constexpr std::string_view kUpdaterFeedPath =
    "/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json";

enum class ServiceProfile { Production, Dev };

// The settings of one profile, in the order of the profile files.
struct ServiceSettings {
  ServiceProfile profile = ServiceProfile::Production;
  std::string service_domain;
  std::string oidc_issuer;
  std::string oauth_client_id;
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string data_plane_url;
  std::string ai_proxy_url;
  std::string web_app_url;
  std::string mcp_hub_url;
  std::string gateway_url;
  std::string updater_endpoint;
  std::string updater_pubkey;

  friend bool operator==(const ServiceSettings&, const ServiceSettings&) = default;

  // Exactly the profile file's keys, in its order, with these values.
  OrderedJson to_json() const;
  // The distinct origins of the address settings, in key order.
  std::vector<std::string> origins() const;
};

// "production" or "dev".
std::string_view profile_name(ServiceProfile profile);

// Reads a profile file: an object with exactly the profile keys, each a
// string ("profile" is "production" or "dev"; the addresses are absolute
// http or https URLs).
std::expected<ServiceSettings, std::string> parse_service_profile(std::string_view json_text);

// The compiled-in text of a profile file.
std::string_view compiled_profile_text(ServiceProfile profile);
// The profile this build uses (HS_SERVICE_PROFILE).
ServiceProfile compiled_profile();

// The development service's origins, one per host.
struct DevServiceOrigins {
  std::string auth, api, app, mcp, gateway, packages;
  friend bool operator==(const DevServiceOrigins&, const DevServiceOrigins&) = default;
};

// Reads a HEATHSTALL_DEV_SERVICE value (surrounding white space ignored).
std::expected<DevServiceOrigins, std::string> parse_dev_service(std::string_view value);

// The settings with the development service's origins in place of the hosts.
ServiceSettings with_dev_service(ServiceSettings settings, const DevServiceOrigins& origins);

// The resolution: `settings` unchanged without a value; in the dev profile a
// well-formed value replaces the origins, a malformed one is logged as a
// warning and changes nothing; in the production profile the value is ignored
// (with a warning).
ServiceSettings resolve_service_settings(ServiceSettings settings, const char* dev_service);

// The program's settings: the compiled profile resolved against the
// environment at the first call (start-up makes it), the same value after.
// An error only when the compiled-in profile file is broken.
const std::expected<ServiceSettings, std::string>& service_settings();

}  // namespace heathstall::core
