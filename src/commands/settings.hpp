// Service addresses used by the chat, model-list and connection-check
// commands: the resolved service profile's (core/service_profile.hpp). In the
// dev profile only, like HEATHSTALL_DEV_SERVICE, an environment variable may
// put each at another place (tests point them at loopback); a production
// build ignores both variables, so the user's access token never follows one.
//
// Threading: any thread (reads the environment and the resolved profile).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/service_profile.hpp"
#include "identity.hpp"

namespace heathstall::commands {

inline constexpr std::string_view kDesktopVersion = identity::kVersion;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicBeta = "oauth-2025-04-20";

inline constexpr const char* kAiProxyUrlEnvVar = "HEATHSTALL_AI_PROXY_URL";
inline constexpr const char* kWebAppUrlEnvVar = "HEATHSTALL_WEB_APP_URL";

struct Settings {
  // Ends in "/v1"; the chat and model paths are appended.
  std::string ai_proxy_base_url;
  // An origin; "/api/health" is appended.
  std::string web_app_base_url;
  // A chat stream that delivers no byte for this long ends with a network error.
  std::chrono::milliseconds stream_idle_timeout{120'000};
};

// The addresses of `service`; in the dev profile `ai_proxy_env` and
// `web_app_env` (the variables' values, null when unset) take their place when
// non-empty. In the production profile they are ignored, with a warning.
Settings settings_for(const core::ServiceSettings& service, const char* ai_proxy_env, const char* web_app_env);

// settings_for the program's resolved profile and the environment's
// HEATHSTALL_AI_PROXY_URL / HEATHSTALL_WEB_APP_URL. Read at every call (cheap).
Settings current_settings();

}  // namespace heathstall::commands
