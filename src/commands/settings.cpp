#include "commands/settings.hpp"

#include <cstdlib>

namespace heathstall::commands {
namespace {

std::string from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

}  // namespace

Settings current_settings() {
  return Settings{from_env(kAiProxyUrlEnvVar, kDefaultAiProxyBaseUrl), from_env(kWebAppUrlEnvVar, kDefaultWebAppBaseUrl)};
}

}  // namespace heathstall::commands
