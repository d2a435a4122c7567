// The permission table for "plugin:" commands, resolved from the capability
// file compiled into the program (config/capabilities/main.json).
//
// A call "plugin:{group}|{command}" is allowed when the table grants the key to
// the calling window (a glob pattern over its label) and the calling page is
// one of the program's own (local origin). Everything not listed is refused.
// Threading: immutable after parsing; safe to share between threads.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/call.hpp"

namespace heathstall::shell {

// "*" matches any run of characters (also none), "?" one character; all other
// characters match themselves.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grant {
  bool local = true;                 // only pages of the program's own origin
  std::vector<std::string> windows;  // glob patterns over the window label
};

class Capability {
 public:
  static std::expected<Capability, std::string> parse(const core::Json& file);

  // Whether `key` ("plugin:group|command") may be called from a page in the
  // window `window_label`, whose origin is the program's own when `local`.
  bool allows(std::string_view key, std::string_view window_label, bool local) const;

  // The global scope of a plugin: its allow and deny lists (empty when none).
  const std::vector<core::Json>& scope_allow(std::string_view plugin) const;
  const std::vector<core::Json>& scope_deny(std::string_view plugin) const;
  // A plugin's string setting in the scopes (e.g. the shell plugin's open pattern).
  std::optional<std::string> scope_setting(std::string_view plugin, std::string_view key) const;

  std::size_t size() const { return table_.size(); }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
  struct Scope {
    std::vector<core::Json> allow;
    std::vector<core::Json> deny;
    core::Json settings = core::Json::object();
  };
  std::map<std::string, Scope, std::less<>> scopes_;
};

// Whether `url` is inside the opener's global scope: matches one allow pattern
// under "url" and no deny pattern.
bool opener_scope_allows(const Capability& capability, std::string_view url);

}  // namespace heathstall::shell
