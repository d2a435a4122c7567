/*
 * Builds the read-only application context from app.json, the capability file, the default icon's
 * raw RGBA bytes and the resolved service settings. compiled_config wraps the linked-in byte
 * arrays as views, and generated_context runs build, turning any exception from a wrong-typed JSON
 * value into an error text. build fills the context step by step (identity, package version,
 * windows, content-security policy, plugin settings, deep-link schemes, updater settings,
 * capability, icon) and returns the first failure, prefixed with where it arose, discarding the
 * partly filled context.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/try.hpp"

namespace heathstall::config_data {
// Each array is paired with its byte length, and compiled_config builds its views from those
// pairs.
extern const unsigned char app_json[];
extern const std::size_t app_json_size;
extern const unsigned char capability_json[];
extern const std::size_t capability_json_size;
extern const unsigned char default_icon_rgba[];
extern const std::size_t default_icon_rgba_size;
}  // namespace heathstall::config_data

namespace heathstall::shell {
namespace {

// The icon is square with 4 bytes a pixel, so build expects exactly 32 * 32 * 4 = 4096 bytes.
constexpr int kIconSide = 32;

// Fails both for an absent key and for a value of another JSON type; the text names the key, e.g.
// "\"label\" must be a string".
std::expected<std::string, std::string> str(const core::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::unexpected("\"" + std::string(key) + "\" must be a string");
  return it->get<std::string>();
}

// An absent key and null both give the fallback; a value of another type makes get<T> throw, which
// generated_context reports as a configuration error.
template <class T>
T value_or(const core::Json& obj, std::string_view key, T fallback) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Moving pos past the inserted text means a replacement is never rescanned: "x{a}y{a}" with "{a}"
// -> "Q" gives "xQyQ", and a replacement that contains `from` still ends.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// "1.9.7" -> 1, 9, 7; a pre-release or build part is not accepted here.
bool parse_version(std::string_view text, PackageInfo& out) {
  int* parts[] = {&out.major, &out.minor, &out.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return false;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  return p == end;
}

// What "{serviceSources}" stands for in the policy.
std::vector<std::string> service_sources(const core::ServiceSettings& service) {
  if (service.profile == core::ServiceProfile::Production) {
    return {"https://*." + service.service_domain, "wss://*." + service.service_domain};
  }
  std::vector<std::string> out;
  for (const std::string& origin : service.origins()) {
    out.push_back(origin);
    out.push_back((origin.starts_with("https://") ? "wss" : "ws") + origin.substr(origin.find(':')));
  }
  return out;
}

// A directive is a list such as ["connect-src", "'self'", "{serviceSources}"]: parts are joined by
// spaces and directives by "; ". "{serviceSources}" must be a whole part and expands to several
// sources, while the other placeholders are substituted inside any part. An empty list gives an
// empty policy.
std::expected<std::string, std::string> build_csp(const core::Json& security, const core::ServiceSettings& service) {
  auto csp = security.find("csp");
  if (csp == security.end() || !csp->is_array()) return std::unexpected("\"csp\" must be a list of directives");
  std::string out;
  for (const auto& directive : *csp) {
    if (!directive.is_array() || directive.size() < 2)
      return std::unexpected("a csp directive needs a name and sources");
    std::vector<std::string> parts;
    for (const auto& part : directive) {
      if (!part.is_string()) return std::unexpected("csp directive parts must be strings");
      std::string s = part.get<std::string>();
      if (s == "{serviceSources}") {
        for (auto& source : service_sources(service)) parts.push_back(std::move(source));
        continue;
      }
      // The bridge and the served front end share the asset scheme's origin.
      s = replace_all(std::move(s), "{ipcOrigin}", kAssetOrigin);
      s = replace_all(std::move(s), "{assetOrigin}", kAssetOrigin);
      s = replace_all(std::move(s), "{serviceDomain}", service.service_domain);
      parts.push_back(std::move(s));
    }
    // Keeps the first of equal parts within a directive, so a source listed twice, or produced
    // twice by expansion, appears once.
    std::string text;
    std::vector<std::string> seen;
    for (auto& s : parts) {
      if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
      if (!text.empty()) text += ' ';
      text += s;
      seen.push_back(std::move(s));
    }
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// Only "label" is required; width and height default to the WindowConfig values 800 and 600.
std::expected<WindowConfig, std::string> parse_window(const core::Json& w) {
  if (!w.is_object()) return std::unexpected("a window must be an object");
  WindowConfig c;
  HS_TRY(label, str(w, "label"));
  c.label = *label;
  c.url = value_or<std::string>(w, "url", "index.html");
  c.title = value_or<std::string>(w, "title", "");
  c.width = value_or<int>(w, "width", c.width);
  c.height = value_or<int>(w, "height", c.height);
  c.min_width = value_or<int>(w, "minWidth", 0);
  c.min_height = value_or<int>(w, "minHeight", 0);
  c.center = value_or<bool>(w, "center", false);
  c.decorations = value_or<bool>(w, "decorations", true);
  c.resizable = value_or<bool>(w, "resizable", true);
  c.focus = value_or<bool>(w, "focus", true);
  c.visible = value_or<bool>(w, "visible", true);
  c.maximized = value_or<bool>(w, "maximized", false);
  c.fullscreen = value_or<bool>(w, "fullscreen", false);
  c.drag_drop = value_or<bool>(w, "dragDropEnabled", true);
  return c;
}

std::expected<AppContext, std::string> build(const ConfigSources& sources, const EmbeddedAssets* assets) {
  HS_TRY(app, core::parse_strict(sources.app_json), core::prefix_error("app.json: "));
  if (!app->is_object()) return std::unexpected("app.json: not an object");
  AppContext ctx;
  ctx.assets = assets;
  auto product = str(*app, "productName");
  auto identifier = str(*app, "identifier");
  // Both keys are read before either is checked, so with both missing only productName's error is
  // reported.
  if (!product || !identifier) return std::unexpected("app.json: " + (product ? identifier.error() : product.error()));
  ctx.product_name = *product;
  ctx.identifier = *identifier;

  // A missing "package" reads as an empty object, and the error is then the missing version.
  const core::Json& pkg = app->value("package", core::Json::object());
  HS_TRY(version, str(pkg, "version"), core::prefix_error("app.json package: "));
  ctx.package.name = ctx.product_name;
  ctx.package.version = *version;
  // ctx.package.version keeps the original text next to the parsed numbers.
  if (!parse_version(*version, ctx.package)) return std::unexpected("app.json: version is not major.minor.patch");
  ctx.package.authors = value_or<std::string>(pkg, "authors", "");
  ctx.package.description = value_or<std::string>(pkg, "description", "");
  ctx.package.crate_name = value_or<std::string>(pkg, "name", "");
  ctx.dev_url = app->value("build", core::Json::object()).value("devUrl", "");

  const core::Json& appsec = app->value("app", core::Json::object());
  auto windows = appsec.find("windows");
  if (windows == appsec.end() || !windows->is_array())
    return std::unexpected("app.json: \"app.windows\" must be a list");
  for (const auto& w : *windows) {
    HS_TRY(window, parse_window(w), core::prefix_error("app.json window: "));
    ctx.windows.push_back(std::move(*window));
  }
  // Checked after the windows, so an app.json error is reported before a service profile error.
  if (!sources.service) return std::unexpected("service profile: " + sources.service.error());
  ctx.service = *sources.service;
  ctx.service_domain = ctx.service.service_domain;
  // Needs ctx.service set first, since the "{serviceSources}" expansion reads it.
  const core::Json& security = appsec.value("security", core::Json::object());
  HS_TRY(csp, build_csp(security, ctx.service), core::prefix_error("app.json security: "));
  ctx.csp = std::move(*csp);

  ctx.plugins = app->value("plugins", core::Json::object());
  if (!ctx.plugins.is_object()) return std::unexpected("app.json: \"plugins\" must be an object");
  const core::Json schemes = ctx.plugins.value("deep-link", core::Json::object())
                                 .value("desktop", core::Json::object())
                                 .value("schemes", core::Json::array());
  for (const auto& s : schemes) {
    if (!s.is_string()) return std::unexpected("app.json: deep-link schemes must be strings");
    ctx.deep_link_schemes.push_back(s.get<std::string>());
  }
  // The release feed and its signing key live in the service profile; the
  // updater's plugin settings carry them from there.
  ctx.updater.endpoints = {ctx.service.updater_endpoint};
  ctx.updater.pubkey = ctx.service.updater_pubkey;
  // Replaces any "updater" entry app.json had, so code reading the plugin settings sees the
  // service profile's endpoint and key.
  ctx.plugins["updater"] = core::Json{{"endpoints", ctx.updater.endpoints}, {"pubkey", ctx.updater.pubkey}};

  HS_TRY(cap_json, core::parse_strict(sources.capability_json), core::prefix_error("capability: "));
  HS_TRY(cap, Capability::parse(*cap_json));
  ctx.capability = std::move(*cap);

  // Any other size, empty included, fails rather than yielding a distorted icon.
  if (sources.icon_rgba.size() != static_cast<std::size_t>(kIconSide * kIconSide * 4)) {
    return std::unexpected("the configuration's icon list must provide a 32 x 32 RGBA default window icon");
  }
  ctx.default_icon.width = kIconSide;
  ctx.default_icon.height = kIconSide;
  ctx.default_icon.rgba.assign(sources.icon_rgba.begin(), sources.icon_rgba.end());
  return ctx;
}

}  // namespace

// Linear search returning the first window whose label equals `label`, nullptr when none.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// The service settings are resolved anew on each call; a resolution failure is kept as an error
// and reported by build.
ConfigSources compiled_config() {
  using namespace config_data;
  return ConfigSources{
      std::string_view(reinterpret_cast<const char*>(app_json), app_json_size),
      std::string_view(reinterpret_cast<const char*>(capability_json), capability_json_size),
      std::span<const std::uint8_t>(default_icon_rgba, default_icon_rgba_size),
      core::service_settings(),
  };
}

// Only thrown std::exception values reach this handler; errors build returns as values pass
// through unchanged.
std::expected<AppContext, std::string> generated_context(const ConfigSources& sources, const EmbeddedAssets* assets) {
  try {
    return build(sources, assets);
  } catch (const std::exception& e) {
    // A value of the wrong JSON type in an optional setting.
    return std::unexpected(std::string("configuration: ") + e.what());
  }
}

// The context keeps a pointer to `assets`, so they must outlive it.
std::expected<AppContext, std::string> create_context(const EmbeddedAssets& assets) {
  return generated_context(compiled_config(), &assets);
}

}  // namespace heathstall::shell
