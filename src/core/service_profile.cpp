/*
 * Builds the program's service settings from a profile JSON compiled into the binary, picked by a
 * compiled-in profile name. Every step that reads or writes those settings walks the one kKeys
 * table, which pairs each JSON key with a ServiceSettings field and marks which keys hold
 * addresses. In a dev build, resolve_service_settings can swap the address fields for loopback
 * origins taken from an environment variable, either one bare origin or a JSON ready line.
 * service_settings does all of this once, on its first call, and keeps the result, error included.
 */
#include "core/service_profile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace heathstall::config_data {
extern const unsigned char production_profile_json[];
extern const std::size_t production_profile_json_size;
extern const unsigned char dev_profile_json[];
extern const std::size_t dev_profile_json_size;
extern const char active_service_profile[];
}  // namespace heathstall::config_data

namespace heathstall::core {
namespace {

// The target of this unit's events, as the program names it (core/log.hpp).
const std::string& log_target() { return log::names().service_profile_target; }

// One row of kKeys. When `address` is set, the value must be an absolute http(s) URL: parsing
// checks this, and origins() collects these fields.
struct Key {
  std::string_view name;
  std::string ServiceSettings::*field;
  bool address;
};

// The profile file's keys after "profile", in the file's order.
constexpr std::array<Key, 12> kKeys = {{
    {"serviceDomain", &ServiceSettings::service_domain, false},
    {"oidcIssuer", &ServiceSettings::oidc_issuer, true},
    {"oauthClientId", &ServiceSettings::oauth_client_id, false},
    {"supabaseUrl", &ServiceSettings::supabase_url, true},
    {"supabaseAnonKey", &ServiceSettings::supabase_anon_key, false},
    {"dataPlaneUrl", &ServiceSettings::data_plane_url, true},
    {"aiProxyUrl", &ServiceSettings::ai_proxy_url, true},
    {"webAppUrl", &ServiceSettings::web_app_url, true},
    {"mcpHubUrl", &ServiceSettings::mcp_hub_url, true},
    {"gatewayUrl", &ServiceSettings::gateway_url, true},
    {"updaterEndpoint", &ServiceSettings::updater_endpoint, true},
    {"updaterPubkey", &ServiceSettings::updater_pubkey, false},
}};

// "scheme://authority" of an absolute http(s) URL; empty when it is not one.
std::string_view origin_of(std::string_view url) {
  std::size_t start = 0;
  if (url.starts_with("https://")) {
    start = 8;
  } else if (url.starts_with("http://")) {
    start = 7;
  } else {
    return {};
  }
  const std::size_t end = url.find_first_of("/?#", start);
  if (end == start || start == url.size()) return {};
  return url.substr(0, end);
}

// One development-service origin: plain http on a loopback host with a port.
std::expected<std::string, std::string> loopback_origin(std::string_view text, std::string_view what) {
  std::string_view s = text;
  if (s.ends_with('/')) s.remove_suffix(1);
  const std::string bad = std::string(what) +
                          " must be http://127.0.0.1:<port>, http://localhost:<port> or "
                          "http://[::1]:<port>, not \"" +
                          utf8_lossy(text) + "\"";
  if (!s.starts_with("http://")) return std::unexpected(bad);
  std::string_view rest = s.substr(7);
  std::string_view host;
  // The three prefixes cannot both match one string, so at most one sets `host`, and the port is
  // whatever follows the colon.
  for (std::string_view h : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (rest.starts_with(h)) host = h;
  }
  if (host.empty()) return std::unexpected(bad);
  const std::string_view port = rest.substr(host.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be all digits, one to five of them, in 1–65535, with no leading zero. So ":0",
  // ":08080", ":70000" and ":80x" are all rejected.
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535 || port[0] == '0') {
    return std::unexpected(bad);
  }
  return std::string(s);
}

std::string_view profile_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string_view profile_name(ServiceProfile profile) { return profile == ServiceProfile::Dev ? "dev" : "production"; }

// "profile" is written first, then the keys in table order. Every non-profile value is copied from
// its field as it stands.
OrderedJson ServiceSettings::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["profile"] = std::string(profile_name(profile));
  for (const Key& k : kKeys) out[std::string(k.name)] = this->*k.field;
  return out;
}

// Gives the distinct origins of the address fields, in table order, each listed once. After
// with_dev_service, supabase_url and oidc_issuer share the auth origin and give a single entry.
std::vector<std::string> ServiceSettings::origins() const {
  std::vector<std::string> out;
  for (const Key& k : kKeys) {
    if (!k.address) continue;
    std::string origin(origin_of(this->*k.field));
    if (origin.empty() || std::find(out.begin(), out.end(), origin) != out.end()) continue;
    out.push_back(std::move(origin));
  }
  return out;
}

std::expected<ServiceSettings, std::string> parse_service_profile(std::string_view json_text) {
  // The input must be an object holding "profile" plus every key in kKeys, each a non-empty
  // string. The first problem found is the error returned.
  HS_TRY(doc, parse_strict(json_text), core::prefix_error("the service profile is not JSON: "));
  if (!doc->is_object()) return std::unexpected(std::string("the service profile is not a JSON object"));
  ServiceSettings s;
  const auto profile = doc->find("profile");
  if (profile == doc->end() || !profile->is_string()) {
    return std::unexpected(std::string("the service profile's \"profile\" must be a string"));
  }
  if (*profile == "dev") {
    s.profile = ServiceProfile::Dev;
  } else if (*profile != "production") {
    return std::unexpected(std::string("the service profile's \"profile\" must be \"production\" or \"dev\""));
  }
  for (const Key& k : kKeys) {
    const auto it = doc->find(std::string(k.name));
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::unexpected("the service profile's \"" + std::string(k.name) + "\" must be a non-empty string");
    }
    s.*k.field = it->get<std::string>();
    if (k.address && origin_of(s.*k.field).empty()) {
      return std::unexpected("the service profile's \"" + std::string(k.name) + "\" must be an http or https URL");
    }
  }
  // An object has unique keys. If it holds exactly the 13 required keys and all were found, it can
  // hold nothing else, so the slower scan for an unknown key runs only when the count differs.
  if (doc->size() != kKeys.size() + 1) {
    for (const auto& [name, value] : doc->items()) {
      const bool known =
          name == "profile" || std::any_of(kKeys.begin(), kKeys.end(), [&](const Key& k) { return k.name == name; });
      if (!known) return std::unexpected("the service profile has an unknown key \"" + utf8_lossy(name) + "\"");
    }
  }
  return s;
}

std::string_view compiled_profile_text(ServiceProfile profile) {
  using namespace config_data;
  if (profile == ServiceProfile::Dev) return profile_text(dev_profile_json, dev_profile_json_size);
  return profile_text(production_profile_json, production_profile_json_size);
}

// Any compiled name other than "dev" selects production.
ServiceProfile compiled_profile() {
  return std::string_view(config_data::active_service_profile) == "dev" ? ServiceProfile::Dev
                                                                        : ServiceProfile::Production;
}

std::expected<DevServiceOrigins, std::string> parse_dev_service(std::string_view value) {
  // In the bare form, one loopback origin stands for all six services.
  value = trim_white_space(value);
  if (value.empty()) return std::unexpected(std::string("the value is empty"));
  if (!value.starts_with('{')) {
    HS_TRY(origin, loopback_origin(value, "the origin"));
    return DevServiceOrigins{*origin, *origin, *origin, *origin, *origin, *origin};
  }
  auto line = parse_strict(value);
  if (!line) return std::unexpected("the ready line is not JSON: " + line.error());
  if (!line->is_object()) return std::unexpected(std::string("the ready line is not a JSON object"));
  // Only the JSON value true passes: "ready": 1 or "ready": "true" is rejected. Keys other than
  // "ready" and "origins", and extra origin names, are ignored.
  if (line->value("ready", Json()) != Json(true)) {
    return std::unexpected(std::string("the ready line does not say \"ready\": true"));
  }
  const auto origins = line->find("origins");
  if (origins == line->end() || !origins->is_object()) {
    return std::unexpected(std::string("the ready line has no \"origins\" object"));
  }
  DevServiceOrigins out;
  const std::pair<const char*, std::string DevServiceOrigins::*> hosts[] = {
      {"auth", &DevServiceOrigins::auth},       {"api", &DevServiceOrigins::api},
      {"app", &DevServiceOrigins::app},         {"mcp", &DevServiceOrigins::mcp},
      {"gateway", &DevServiceOrigins::gateway}, {"packages", &DevServiceOrigins::packages},
  };
  for (const auto& [name, field] : hosts) {
    const auto it = origins->find(name);
    if (it == origins->end() || !it->is_string()) {
      return std::unexpected("the ready line's origins have no \"" + std::string(name) + "\" string");
    }
    HS_TRY(origin, loopback_origin(it->get_ref<const std::string&>(), "the \"" + std::string(name) + "\" origin"));
    out.*field = std::move(*origin);
  }
  return out;
}

ServiceSettings with_dev_service(ServiceSettings s, const DevServiceOrigins& o) {
  s.supabase_url = o.auth;
  s.oidc_issuer = o.auth + "/auth/v1";
  s.data_plane_url = o.api;
  s.ai_proxy_url = o.api + "/v1";
  s.web_app_url = o.app;
  s.mcp_hub_url = o.mcp;
  s.gateway_url = o.gateway;
  s.updater_endpoint = o.packages + std::string(kUpdaterFeedPath);
  return s;
}

ServiceSettings resolve_service_settings(ServiceSettings settings, const char* dev_service) {
  // A null pointer means the variable is unset.
  if (dev_service == nullptr) return settings;
  // The override is honoured only in a dev profile. In a production profile, and when the value
  // does not parse, it is logged and the settings come back unchanged.
  if (settings.profile != ServiceProfile::Dev) {
    log::warn(log_target(), "HEATHSTALL_DEV_SERVICE is ignored: this build uses the production service profile");
    return settings;
  }
  auto origins = parse_dev_service(dev_service);
  if (!origins) {
    log::warn(log_target(), "HEATHSTALL_DEV_SERVICE is malformed; the dev profile's own addresses stay",
              {{"reason", origins.error()}});
    return settings;
  }
  log::info(log_target(), "development service addresses from HEATHSTALL_DEV_SERVICE", {{"auth", origins->auth}});
  return with_dev_service(std::move(settings), *origins);
}

const std::expected<ServiceSettings, std::string>& service_settings() {
  // A function-local static is initialised once, even with concurrent first callers. The
  // environment is therefore read only on the first call, and a parse error of the compiled
  // profile is kept and returned on every call.
  static const std::expected<ServiceSettings, std::string> settings =
      []() -> std::expected<ServiceSettings, std::string> {
    auto compiled = parse_service_profile(compiled_profile_text(compiled_profile()));
    // The error names the compiled profile's file path, so the failing file can be found.
    if (!compiled)
      return std::unexpected("config/service/" + std::string(profile_name(compiled_profile())) +
                             ".json: " + compiled.error());
    return resolve_service_settings(std::move(*compiled), std::getenv(kDevServiceEnvVar));
  }();
  return settings;
}

}  // namespace heathstall::core
