// The command settings come from the service profile; the two environment
// overrides of the tests take their place in the dev profile only.
#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/service_profile.hpp"

namespace heathstall::commands {
namespace {

// Parses the profile text compiled into this build for `p`. A parse failure is only a non-fatal
// test failure, so a default ServiceSettings is returned and the caller's checks still run against
// it instead of reading an empty result.
core::ServiceSettings profile(core::ServiceProfile p) {
  auto parsed = core::parse_service_profile(core::compiled_profile_text(p));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : core::ServiceSettings{};
}

TEST(CommandSettings, TheOverridesApplyInTheDevProfileOnly) {
  const core::ServiceSettings dev = profile(core::ServiceProfile::Dev);
  const core::ServiceSettings production = profile(core::ServiceProfile::Production);
  // Pins the production proxy address so that the production rows below compare against a known
  // value.
  ASSERT_EQ(production.ai_proxy_url, "https://api.heathstall.uk/v1");

  // Each row holds the service settings, the two environment values (nullptr meaning unset) and
  // the two addresses expected back. The second row shows that in the dev profile an empty string
  // counts like an unset variable and leaves the profile's own addresses.
  const struct {
    const core::ServiceSettings* service;
    const char* ai_env;
    const char* web_env;
    std::string ai_proxy;
    std::string web_app;
  } cases[] = {
      {&dev, nullptr, nullptr, dev.ai_proxy_url, dev.web_app_url},
      {&dev, "", "", dev.ai_proxy_url, dev.web_app_url},
      {&dev, "http://127.0.0.1:1/v1", nullptr, "http://127.0.0.1:1/v1", dev.web_app_url},
      {&dev, nullptr, "http://127.0.0.1:2", dev.ai_proxy_url, "http://127.0.0.1:2"},
      // A production build keeps the service's own addresses, plain http or not.
      {&production, "http://127.0.0.1:1/v1", "http://127.0.0.1:2", production.ai_proxy_url, production.web_app_url},
      {&production, "https://elsewhere.invalid/v1", "https://elsewhere.invalid", production.ai_proxy_url,
       production.web_app_url},
      {&production, nullptr, nullptr, production.ai_proxy_url, production.web_app_url},
  };
  for (const auto& c : cases) {
    const Settings s = settings_for(*c.service, c.ai_env, c.web_env);
    // The profile name only labels the failure messages below.
    const char* name = core::profile_name(c.service->profile).data();
    EXPECT_EQ(s.ai_proxy_base_url, c.ai_proxy) << name << " " << (c.ai_env ? c.ai_env : "(unset)");
    EXPECT_EQ(s.web_app_base_url, c.web_app) << name << " " << (c.web_env ? c.web_env : "(unset)");
  }
}

// What the commands read: this build's resolved profile and the environment.
TEST(CommandSettings, TheProgramsSettingsFollowItsProfile) {
  const auto& service = core::service_settings();
  ASSERT_TRUE(service) << service.error();
  // The variable's current value is copied into `ai` before setenv, because a later setenv may
  // overwrite the storage that getenv's pointer refers to.
  const char* saved_ai = std::getenv(kAiProxyUrlEnvVar);
  const std::string ai = saved_ai != nullptr ? saved_ai : "";
  ::setenv(kAiProxyUrlEnvVar, "http://127.0.0.1:1/v1", 1);
  // current_settings reads the resolved profile of this build together with the real environment,
  // so the expected value depends on which profile the test binary was built with.
  const Settings s = current_settings();
  EXPECT_EQ(s.ai_proxy_base_url,
            service->profile == core::ServiceProfile::Dev ? "http://127.0.0.1:1/v1" : service->ai_proxy_url);
  // Puts the old value back, or removes the variable if it was unset before, so later tests see
  // the environment they started with.
  saved_ai != nullptr ? ::setenv(kAiProxyUrlEnvVar, ai.c_str(), 1) : ::unsetenv(kAiProxyUrlEnvVar);
}

}  // namespace
}  // namespace heathstall::commands
