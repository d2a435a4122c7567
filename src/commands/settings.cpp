#include "commands/settings.hpp"

#include <cstdlib>

#include "core/service_profile.hpp"

namespace heathstall::commands {
namespace {

std::string from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

}  // namespace

Settings current_settings() {
  // A broken compiled-in profile stops start-up; here it leaves no address.
  const auto& service = core::service_settings();
  const std::string_view ai_proxy = service ? std::string_view(service->ai_proxy_url) : std::string_view();
  const std::string_view web_app = service ? std::string_view(service->web_app_url) : std::string_view();
  return Settings{from_env(kAiProxyUrlEnvVar, ai_proxy), from_env(kWebAppUrlEnvVar, web_app)};
}

}  // namespace heathstall::commands
