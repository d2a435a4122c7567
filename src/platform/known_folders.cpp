/*
 * Resolves the per-user config and data folders following the XDG rules: an absolute XDG variable
 * is used as it is, otherwise HOME joined with the standard subfolder. The real provider reads
 * only the process environment. The fixed provider returns preset paths for tests. A replaceable
 * slot holds whichever one is in use.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

#include "core/replaceable.hpp"

namespace heathstall::platform {
namespace {

constexpr const char* kConfigVar = "XDG_CONFIG_HOME";
constexpr const char* kDataVar = "XDG_DATA_HOME";

// Copies only the variable and HOME into a map, so resolve_xdg_folder can be tested with any map
// instead of the real environment.
std::map<std::string, std::string> process_env(const char* variable) {
  std::map<std::string, std::string> env;
  if (const char* v = std::getenv(variable)) env[variable] = v;
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return env;
}

// An empty preset path counts as unresolvable.
std::expected<std::filesystem::path, std::string> fixed(const std::filesystem::path& p) {
  if (p.empty()) return std::unexpected(std::string("the folder cannot be resolved"));
  return p;
}

core::Replaceable<const KnownFolders>& slot() {
  static core::Replaceable<const KnownFolders> s(std::make_shared<const XdgKnownFolders>());
  return s;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_xdg_folder(const std::map<std::string, std::string>& env,
                                                                     const std::string& variable,
                                                                     const std::filesystem::path& home_relative) {
  // A relative value is skipped as if it were unset. For example, XDG_CONFIG_HOME="cfg" with
  // HOME="/home/u" gives "/home/u/.config".
  if (const auto it = env.find(variable); it != env.end()) {
    const std::filesystem::path p(it->second);
    if (p.is_absolute()) return p;
  }
  if (const auto it = env.find("HOME"); it != env.end()) {
    const std::filesystem::path home(it->second);
    if (home.is_absolute()) return home / home_relative;
  }
  // The failure names the variable, as in "cannot resolve XDG_DATA_HOME: neither it nor HOME is an
  // absolute path".
  return std::unexpected("cannot resolve " + variable + ": neither it nor HOME is an absolute path");
}

std::expected<std::filesystem::path, std::string> XdgKnownFolders::roaming_app_data() const {
  return resolve_xdg_folder(process_env(kConfigVar), kConfigVar, ".config");
}

std::expected<std::filesystem::path, std::string> XdgKnownFolders::local_app_data() const {
  return resolve_xdg_folder(process_env(kDataVar), kDataVar, std::filesystem::path(".local") / "share");
}

std::expected<std::filesystem::path, std::string> FixedKnownFolders::roaming_app_data() const {
  return fixed(roaming_);
}

std::expected<std::filesystem::path, std::string> FixedKnownFolders::local_app_data() const { return fixed(local_); }

const KnownFolders& known_folders() { return slot().get(); }

void set_known_folders(std::shared_ptr<const KnownFolders> folders) { slot().set(std::move(folders)); }

}  // namespace heathstall::platform
