// The command settings come from the resolved service profile; the two
// environment overrides of the tests take their place.
#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/service_profile.hpp"

namespace heathstall::commands {
namespace {

TEST(CommandSettings, TheProfilesAddressesUnlessOverridden) {
  const auto& service = core::service_settings();
  ASSERT_TRUE(service) << service.error();
  const char* saved_ai = std::getenv(kAiProxyUrlEnvVar);
  const char* saved_web = std::getenv(kWebAppUrlEnvVar);
  const std::string ai = saved_ai != nullptr ? saved_ai : "";
  const std::string web = saved_web != nullptr ? saved_web : "";

  const struct {
    const char* ai_env;
    const char* web_env;
    std::string ai_proxy;
    std::string web_app;
  } cases[] = {
      {nullptr, nullptr, service->ai_proxy_url, service->web_app_url},
      {"", "", service->ai_proxy_url, service->web_app_url},
      {"http://127.0.0.1:1/v1", nullptr, "http://127.0.0.1:1/v1", service->web_app_url},
      {nullptr, "http://127.0.0.1:2", service->ai_proxy_url, "http://127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    c.ai_env != nullptr ? ::setenv(kAiProxyUrlEnvVar, c.ai_env, 1) : ::unsetenv(kAiProxyUrlEnvVar);
    c.web_env != nullptr ? ::setenv(kWebAppUrlEnvVar, c.web_env, 1) : ::unsetenv(kWebAppUrlEnvVar);
    const Settings s = current_settings();
    EXPECT_EQ(s.ai_proxy_base_url, c.ai_proxy);
    EXPECT_EQ(s.web_app_base_url, c.web_app);
  }
  saved_ai != nullptr ? ::setenv(kAiProxyUrlEnvVar, ai.c_str(), 1) : ::unsetenv(kAiProxyUrlEnvVar);
  saved_web != nullptr ? ::setenv(kWebAppUrlEnvVar, web.c_str(), 1) : ::unsetenv(kWebAppUrlEnvVar);
}

}  // namespace
}  // namespace heathstall::commands
