/*
 * Reads one capability file into a table from the full key "plugin:{group}|{command}" to the
 * grants that name it, plus per-plugin scopes. Every command in a file receives a copy of the same
 * grant, made from the file's "local" flag and window patterns. allows looks up the key and
 * accepts when any grant fits the call's locality and has a window pattern that glob-matches the
 * label. opener_scope_allows applies the "opener" scope lists to a URL.
 */
#include "shell/capability.hpp"

#include <utility>

namespace heathstall::shell {

// '*' matches any run of characters, empty included, and '?' matches exactly one; "a*c" against
// "abc" reaches the star, fails on 'b', retries with the star eating "b", then matches 'c'.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Backtracking lets the last star absorb one more character and restarts matching just after
      // it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<Capability, std::string> Capability::parse(const core::Json& file) {
  if (!file.is_object()) return std::unexpected("capability: the file is not a JSON object");
  Grant grant;
  // "local" is optional; when it is absent, Grant's default is kept.
  if (auto it = file.find("local"); it != file.end()) {
    if (!it->is_boolean()) return std::unexpected("capability: \"local\" must be a boolean");
    grant.local = it->get<bool>();
  }
  auto windows = file.find("windows");
  if (windows == file.end() || !windows->is_array() || windows->empty()) {
    return std::unexpected("capability: \"windows\" must be a non-empty list");
  }
  for (const auto& w : *windows) {
    if (!w.is_string()) return std::unexpected("capability: window patterns must be strings");
    grant.windows.push_back(w.get<std::string>());
  }
  auto permissions = file.find("permissions");
  if (permissions == file.end() || !permissions->is_object()) {
    return std::unexpected("capability: \"permissions\" must be an object of command groups");
  }
  Capability cap;
  for (const auto& [group, commands] : permissions->items()) {
    if (!commands.is_array()) return std::unexpected("capability: group \"" + group + "\" must list its commands");
    for (const auto& c : commands) {
      if (!c.is_string() || c.get<std::string>().empty()) {
        return std::unexpected("capability: group \"" + group + "\" has a command that is not a name");
      }
      // Group "opener" with command "open_url" yields the key "plugin:opener|open_url"; a repeated
      // name adds another grant to the same key.
      cap.table_[std::string(kPluginPrefix) + group + "|" + c.get<std::string>()].push_back(grant);
    }
  }
  if (auto scopes = file.find("scopes"); scopes != file.end()) {
    if (!scopes->is_object()) return std::unexpected("capability: \"scopes\" must be an object");
    for (const auto& [plugin, body] : scopes->items()) {
      if (!body.is_object()) return std::unexpected("capability: scope \"" + plugin + "\" must be an object");
      Scope scope;
      for (const auto& [k, v] : body.items()) {
        // Only "allow" and "deny" hold lists; every other key in the body is kept as a setting
        // with its JSON value.
        if (k == "allow" || k == "deny") {
          if (!v.is_array()) return std::unexpected("capability: scope lists must be lists");
          auto& list = k == "allow" ? scope.allow : scope.deny;
          list.assign(v.begin(), v.end());
        } else {
          scope.settings[k] = v;
        }
      }
      cap.scopes_.emplace(plugin, std::move(scope));
    }
  }
  return cap;
}

bool Capability::allows(std::string_view key, std::string_view window_label, bool local) const {
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  for (const Grant& g : it->second) {
    // A grant marked local applies only to local calls; other grants apply to any call.
    if (g.local && !local) continue;
    for (const auto& pattern : g.windows) {
      if (glob_match(pattern, window_label)) return true;
    }
  }
  return false;
}

namespace {
// A static empty list lets the scope accessors return a reference even when the plugin has no
// scope.
const std::vector<core::Json>& empty_list() {
  static const std::vector<core::Json> empty;
  return empty;
}
}  // namespace

const std::vector<core::Json>& Capability::scope_allow(std::string_view plugin) const {
  auto it = scopes_.find(plugin);
  return it == scopes_.end() ? empty_list() : it->second.allow;
}

const std::vector<core::Json>& Capability::scope_deny(std::string_view plugin) const {
  auto it = scopes_.find(plugin);
  return it == scopes_.end() ? empty_list() : it->second.deny;
}

std::optional<std::string> Capability::scope_setting(std::string_view plugin, std::string_view key) const {
  auto it = scopes_.find(plugin);
  if (it == scopes_.end()) return std::nullopt;
  auto v = it->second.settings.find(std::string(key));
  // A setting that is not a string is reported as absent.
  if (v == it->second.settings.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool opener_scope_allows(const Capability& capability, std::string_view url) {
  auto matches = [url](const std::vector<core::Json>& list) {
    for (const auto& entry : list) {
      auto it = entry.find("url");
      // Entries that have no string "url" never match.
      if (it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url)) return true;
    }
    return false;
  };
  // Deny takes precedence over allow, and with no allow list no URL passes.
  return matches(capability.scope_allow("opener")) && !matches(capability.scope_deny("opener"));
}

}  // namespace heathstall::shell
