// The application context compiled in from config/.
#include "shell/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace heathstall::shell {
namespace {

// Decodes standard base64 with EVP_DecodeBlock into a buffer as long as the input text, which is
// always enough because every four characters decode to at most three bytes. A negative return for
// invalid input gives an empty string, so the caller's own checks fail instead of reading garbage.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Worked example: "QQ==" decodes to three bytes, 'A' and two zeros, while two '=' are counted,
  // so one byte, "A", is kept.
  out.resize(out.size() - pad);
  return out;
}

// Builds the context from the configuration compiled into the binary. On failure the expectation
// records the error text and an empty AppContext is returned, so the test goes on and fails on its
// comparisons instead of dereferencing an empty result.
AppContext compiled() {
  auto ctx = generated_context(compiled_config(), nullptr);
  EXPECT_TRUE(ctx) << ctx.error();
  return ctx ? std::move(*ctx) : AppContext{};
}

// The context built with the given service settings instead of the build's.
AppContext with_service(const core::ServiceSettings& service) {
  // Only the service field is replaced, so the app, capability and icon inputs stay the compiled
  // ones and any difference in the result comes from the service settings alone.
  ConfigSources sources = compiled_config();
  sources.service = service;
  auto ctx = generated_context(sources, nullptr);
  EXPECT_TRUE(ctx) << ctx.error();
  return ctx ? std::move(*ctx) : AppContext{};
}

// Parses the profile text compiled in for p; a parse failure is recorded and default
// ServiceSettings are returned so callers still get a value.
core::ServiceSettings profile(core::ServiceProfile p) {
  auto s = core::parse_service_profile(core::compiled_profile_text(p));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : core::ServiceSettings{};
}

TEST(CompiledContext, IdentityAndPackage) {
  const AppContext ctx = compiled();
  EXPECT_EQ(ctx.identifier, "uk.heathstall.desktop");
  EXPECT_EQ(ctx.product_name, "HeathStall");
  EXPECT_EQ(ctx.package.version, "1.9.7");
  // The version text and its numeric parts must agree: "1.9.7" splits into major 1, minor 9 and
  // patch 7, and the three are compared together as one tuple.
  EXPECT_EQ(std::tie(ctx.package.major, ctx.package.minor, ctx.package.patch), std::make_tuple(1, 9, 7));
  EXPECT_EQ(ctx.package.description, "HeathStall Desktop — AI chat with compliance protection");
  EXPECT_EQ(ctx.package.crate_name, "heathstall-desktop");
  EXPECT_EQ(ctx.package.authors, "HeathStall");
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420/");
}

TEST(CompiledContext, TheOneWindowMain) {
  const AppContext ctx = compiled();
  // Exactly one window is configured; window("main") finds it by label and gives null when there
  // is none, hence the assert before any dereference.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "HeathStall");
  // Default size and minimum size are compared at once, width before height for each.
  EXPECT_EQ(std::tie(w->width, w->height, w->min_width, w->min_height), std::make_tuple(1024, 768, 640, 480));
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->resizable);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focus);
  EXPECT_TRUE(w->drag_drop);
  EXPECT_FALSE(w->maximized);
  EXPECT_FALSE(w->fullscreen);
}

// Built from production's data whatever profile this build uses: the policy a
// packager's build serves, compared whole.
TEST(CompiledContext, ProductionPolicyHasSevenDirectivesInOrder) {
  // The production profile is forced in, so the expected policy does not depend on which profile
  // the build itself resolved.
  const AppContext ctx = with_service(profile(core::ServiceProfile::Production));
  // The whole string is compared, so the directives' order, their "; " separators and the order of
  // sources inside connect-src all matter.
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' heathstall://localhost https://*.heathstall.uk wss://*.heathstall.uk; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'");
}

TEST(CompiledContext, DevPolicyListsEachServiceOriginOverHttpAndWs) {
  // With the dev profile, connect-src lists six local service origins in port order, each twice:
  // once over http and once over ws.
  EXPECT_EQ(with_service(profile(core::ServiceProfile::Dev)).csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' heathstall://localhost "
            "http://127.0.0.1:54321 ws://127.0.0.1:54321 http://127.0.0.1:54322 ws://127.0.0.1:54322 "
            "http://127.0.0.1:54323 ws://127.0.0.1:54323 http://127.0.0.1:54324 ws://127.0.0.1:54324 "
            "http://127.0.0.1:54325 ws://127.0.0.1:54325 http://127.0.0.1:54326 ws://127.0.0.1:54326; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'");
  // The development service at one origin (port 0 in tests): one pair.
  const auto one = core::resolve_service_settings(profile(core::ServiceProfile::Dev), "http://127.0.0.1:39999");
  // After resolving the dev profile to a single origin, connect-src keeps the app's own sources
  // plus just that origin's http and ws pair.
  EXPECT_EQ(with_service(one).csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' heathstall://localhost http://127.0.0.1:39999 ws://127.0.0.1:39999; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'");
}

TEST(CompiledContext, UsesTheBuildsResolvedServiceSettings) {
  const AppContext ctx = compiled();
  // The build's resolved settings are optional-like, so the assert guards the dereference on the
  // next line.
  ASSERT_TRUE(core::service_settings());
  EXPECT_EQ(ctx.service, *core::service_settings());
  // The context exposes the service domain both as its own field and inside its service settings,
  // and the two must match.
  EXPECT_EQ(ctx.service_domain, ctx.service.service_domain);
}

TEST(CompiledContext, DeepLinkAndUpdaterSettings) {
  const AppContext ctx = with_service(profile(core::ServiceProfile::Production));
  // The only deep-link scheme is the app identifier, and the plugin's "mobile" entry is an empty
  // array.
  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"uk.heathstall.desktop"});
  EXPECT_EQ(ctx.plugins["deep-link"]["mobile"], core::Json::array());
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // Only the scheme and the path suffix are fixed here, because the host of the update feed
  // depends on the profile.
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(
      ctx.updater.endpoints[0].ends_with("/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json"));
  // The plugin settings carry the profile's feed and key.
  EXPECT_EQ(ctx.plugins["updater"], core::Json({{"endpoints", ctx.updater.endpoints}, {"pubkey", ctx.updater.pubkey}}));
  // The dev profile puts the update feed on one of its local service origins, with the same path
  // as in production.
  const AppContext dev = with_service(profile(core::ServiceProfile::Dev));
  EXPECT_EQ(dev.updater.endpoints,
            std::vector<std::string>{
                "http://127.0.0.1:54326/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json"});
  EXPECT_EQ(dev.updater.pubkey, profile(core::ServiceProfile::Dev).updater_pubkey);
  // The key: base64 of a two-line public-key file whose second line is the
  // base64 of "Ed", an 8-byte key id and a 32-byte Ed25519 key.
  ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
  const std::string file = base64_decode(ctx.updater.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The second line is everything after the first newline; it must end in a newline, which is
  // removed before it is decoded itself.
  std::string second = file.substr(nl + 1);
  ASSERT_TRUE(second.ends_with("\n"));
  second.pop_back();
  const std::string key = base64_decode(second);
  // The decoded key is 2 + 8 + 32 = 42 bytes, a size that base64 encodes in 56 characters without
  // padding.
  ASSERT_EQ(key.size(), 2u + 8u + 32u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(CompiledContext, DefaultIconIsOpaque32x32Rgba) {
  const AppContext ctx = compiled();
  EXPECT_EQ(ctx.default_icon.width, 32);
  EXPECT_EQ(ctx.default_icon.height, 32);
  // RGBA at 32 by 32 pixels takes 32 * 32 * 4 = 4096 bytes.
  ASSERT_EQ(ctx.default_icon.rgba.size(), 4096u);
  bool opaque = true, has_dark = false, has_light = false;
  // The loop steps one pixel, four bytes, at a time: byte i + 3 is alpha and must be 255
  // everywhere, while dark and light are judged on the red byte i alone.
  for (std::size_t i = 0; i < 4096; i += 4) {
    opaque = opaque && ctx.default_icon.rgba[i + 3] == 255;
    has_dark = has_dark || ctx.default_icon.rgba[i] == 0;
    has_light = has_light || ctx.default_icon.rgba[i] == 255;
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(has_dark && has_light);
}

TEST(GeneratedContext, BrokenSourcesAreErrorsNotCrashes) {
  const ConfigSources good = compiled_config();
  const std::uint8_t short_icon[4] = {0, 0, 0, 255};
  // Each case breaks one input, in the field order app JSON, capability JSON, icon bytes, service.
  // The inputs are truncated JSON, a version without a patch number, a capability with an empty
  // window list, a 4-byte icon, a non-string product name, and a service that is itself an error.
  const struct {
    ConfigSources sources;
    const char* why;
  } cases[] = {
      {{"{", good.capability_json, good.icon_rgba}, "app.json"},
      {{R"({"productName":"x","identifier":"y","package":{"version":"1.9"}})", good.capability_json, good.icon_rgba},
       "version"},
      {{good.app_json, "{\"windows\":[]}", good.icon_rgba}, "capability"},
      {{good.app_json, good.capability_json, std::span<const std::uint8_t>(short_icon)}, "icon"},
      {{R"({"productName":1})", good.capability_json, good.icon_rgba}, "productName"},
      {{good.app_json, good.capability_json, good.icon_rgba, std::unexpected("broken profile")}, "broken profile"},
  };
  // generated_context must return an error rather than crash, and the error text must contain the
  // case's word so a failure points at the broken input.
  for (const auto& c : cases) {
    auto ctx = generated_context(c.sources, nullptr);
    ASSERT_FALSE(ctx) << c.why;
    EXPECT_NE(ctx.error().find(c.why), std::string::npos) << ctx.error();
  }
}

}  // namespace
}  // namespace heathstall::shell
