/*
 * Resolves the AI proxy and web app addresses. settings_for starts from the service profile's pair
 * and, only in the dev profile, lets a non-empty environment value replace each one separately.
 * Otherwise it ignores them, warning once per process. current_settings feeds it the resolved
 * profile and the two variables.
 */
#include "commands/settings.hpp"

#include <atomic>
#include <cstdlib>

#include "core/log.hpp"
#include "log_targets.hpp"

namespace heathstall::commands {
namespace {

// Null and empty both count as unset, so an empty variable keeps the profile address.
bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

Settings settings_for(const core::ServiceSettings& service, const char* ai_proxy_env, const char* web_app_env) {
  Settings s{service.ai_proxy_url, service.web_app_url};
  if (service.profile != core::ServiceProfile::Dev) {
    if (set(ai_proxy_env) || set(web_app_env)) {
      // Once per run: the settings are read at every call.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        core::log::warn(log_targets::kServiceProfile,
                        "HEATHSTALL_AI_PROXY_URL and HEATHSTALL_WEB_APP_URL are ignored: this build uses the "
                        "production service profile");
      }
    }
    return s;
  }
  if (set(ai_proxy_env)) s.ai_proxy_base_url = ai_proxy_env;
  if (set(web_app_env)) s.web_app_base_url = web_app_env;
  return s;
}

Settings current_settings() {
  // A broken compiled-in profile stops start-up; here it leaves no address.
  const auto& service = core::service_settings();
  if (!service) return Settings{};
  return settings_for(*service, std::getenv(kAiProxyUrlEnvVar), std::getenv(kWebAppUrlEnvVar));
}

}  // namespace heathstall::commands
