// The service profiles compiled in from config/service/ and their resolution
// against HEATHSTALL_DEV_SERVICE.
#include "core/service_profile.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace heathstall::core {
namespace {

// Parses the profile text built into the program. A parse failure is recorded as a non-fatal
// failure and yields default settings, so the test can continue.
ServiceSettings compiled(ServiceProfile profile) {
  auto s = parse_service_profile(compiled_profile_text(profile));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : ServiceSettings{};
}

// Converts the URL-safe alphabet back to standard base64 and pads to a multiple of 4 for
// EVP_DecodeBlock. That function counts the zero bytes produced for padding, so the padding is
// subtracted. For example, 22 characters pad to 24, decode to 18 and resize to 16 bytes. Returns
// empty if decoding fails.
std::string base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Captures the structured events of the profile's target.
class Events {
 public:
  // Keeps only events from the service-profile target. The destructor resets the process-wide
  // sink, so no later event calls into a destroyed object.
  Events() {
    log::set_structured_sink([this](log::Level, std::string_view target, std::string_view line) {
      if (target != "heathstall_desktop::service_profile") return;
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Events() { log::set_structured_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// to_json must reproduce each file exactly as ordered JSON, key order included. Both profiles must
// list the same 13 keys in the order given.
TEST(ServiceProfiles, BothFilesHoldTheSameKeysInTheSameOrder) {
  for (ServiceProfile p : {ServiceProfile::Production, ServiceProfile::Dev}) {
    const OrderedJson file = OrderedJson::parse(compiled_profile_text(p));
    EXPECT_EQ(compiled(p).to_json(), file) << profile_name(p);
    EXPECT_EQ(file["profile"], profile_name(p));
  }
  std::vector<std::string> production_keys, dev_keys;
  const OrderedJson production = compiled(ServiceProfile::Production).to_json();
  const OrderedJson dev = compiled(ServiceProfile::Dev).to_json();
  for (const auto& [k, v] : production.items()) production_keys.push_back(k);
  for (const auto& [k, v] : dev.items()) dev_keys.push_back(k);
  EXPECT_EQ(production_keys, dev_keys);
  EXPECT_EQ(production_keys,
            (std::vector<std::string>{"profile", "serviceDomain", "oidcIssuer", "oauthClientId", "supabaseUrl",
                                      "supabaseAnonKey", "dataPlaneUrl", "aiProxyUrl", "webAppUrl", "mcpHubUrl",
                                      "gatewayUrl", "updaterEndpoint", "updaterPubkey"}));
}

TEST(ServiceProfiles, ProductionLivesUnderTheServiceDomainOverHttps) {
  const ServiceSettings s = compiled(ServiceProfile::Production);
  EXPECT_EQ(s.profile, ServiceProfile::Production);
  EXPECT_EQ(s.service_domain, "heathstall.uk");
  EXPECT_EQ(s.oidc_issuer, "https://auth.heathstall.uk/auth/v1");
  EXPECT_EQ(s.supabase_url, "https://auth.heathstall.uk");
  EXPECT_EQ(s.data_plane_url, "https://api.heathstall.uk");
  EXPECT_EQ(s.ai_proxy_url, "https://api.heathstall.uk/v1");
  EXPECT_EQ(s.web_app_url, "https://app.heathstall.uk");
  EXPECT_EQ(s.mcp_hub_url, "https://mcp.heathstall.uk");
  EXPECT_EQ(s.gateway_url, "https://gateway.heathstall.uk");
  // The updater endpoint is the packages host followed by kUpdaterFeedPath.
  EXPECT_EQ(s.updater_endpoint, "https://packages.heathstall.uk" + std::string(kUpdaterFeedPath));
}

TEST(ServiceProfiles, DevUsesTheDevelopmentServicesFixedPortsOnLoopback) {
  const ServiceSettings s = compiled(ServiceProfile::Dev);
  EXPECT_EQ(s.profile, ServiceProfile::Dev);
  EXPECT_EQ(s.service_domain, "127.0.0.1");
  const DevServiceOrigins fixed{"http://127.0.0.1:54321", "http://127.0.0.1:54322", "http://127.0.0.1:54323",
                                "http://127.0.0.1:54324", "http://127.0.0.1:54325", "http://127.0.0.1:54326"};
  // Applying the six fixed loopback origins changes nothing, so the dev file matches the service
  // at its default ports. origins() lists them as auth, api, app, mcp, gateway, packages.
  EXPECT_EQ(with_dev_service(s, fixed), s) << "the dev profile is the service at its default ports";
  EXPECT_EQ(s.origins(),
            (std::vector<std::string>{fixed.auth, fixed.api, fixed.app, fixed.mcp, fixed.gateway, fixed.packages}));
}

TEST(ServiceProfiles, PublicValuesHaveTheirForms) {
  for (ServiceProfile p : {ServiceProfile::Production, ServiceProfile::Dev}) {
    const ServiceSettings s = compiled(p);
    SCOPED_TRACE(std::string(profile_name(p)));
    // A UUID.
    ASSERT_EQ(s.oauth_client_id.size(), 36u);
    for (std::size_t i = 0; i < 36; ++i) {
      const char c = s.oauth_client_id[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s.oauth_client_id;
      }
    }
    // The publishable key: a 169-character JWT of the anonymous role.
    EXPECT_EQ(s.supabase_anon_key.size(), 169u);
    // Exactly two dots split the key into header, payload and signature, all in the URL-safe
    // base64 alphabet.
    const auto dot1 = s.supabase_anon_key.find('.');
    const auto dot2 = s.supabase_anon_key.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos);
    EXPECT_EQ(s.supabase_anon_key.find('.', dot2 + 1), std::string::npos);
    EXPECT_EQ(
        s.supabase_anon_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
        std::string::npos);
    const Json header = Json::parse(base64url_decode(s.supabase_anon_key.substr(0, dot1)));
    const Json payload = Json::parse(base64url_decode(s.supabase_anon_key.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(header, Json({{"alg", "HS256"}, {"typ", "JWT"}}));
    EXPECT_EQ(payload["role"], "anon");
    EXPECT_EQ(payload["iss"], "heathstall");
    // An HS256 signature is a 32-byte HMAC-SHA-256 value.
    EXPECT_EQ(base64url_decode(s.supabase_anon_key.substr(dot2 + 1)).size(), 32u) << "an HS256 signature";
    // The release key: the 152-character text the updater reads.
    EXPECT_EQ(s.updater_pubkey.size(), 152u);
  }
  EXPECT_NE(compiled(ServiceProfile::Production).updater_pubkey, compiled(ServiceProfile::Dev).updater_pubkey)
      << "the dev profile's release key is a test key";
}

TEST(ServiceProfiles, BrokenFilesAreRefused) {
  // Each case changes a copy of a valid profile in one way. Parsing must fail with an error that
  // names the offending key or the allowed profiles.
  OrderedJson good = compiled(ServiceProfile::Dev).to_json();
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> change;
    const char* error_part;
  } cases[] = {
      {"unknown profile", [](OrderedJson& j) { j["profile"] = "staging"; }, "\"production\" or \"dev\""},
      {"missing key", [](OrderedJson& j) { j.erase("gatewayUrl"); }, "\"gatewayUrl\""},
      {"unknown key", [](OrderedJson& j) { j["extra"] = "x"; }, "unknown key \"extra\""},
      {"not a string", [](OrderedJson& j) { j["webAppUrl"] = 1; }, "\"webAppUrl\""},
      {"empty value", [](OrderedJson& j) { j["oauthClientId"] = ""; }, "\"oauthClientId\""},
      {"address without scheme", [](OrderedJson& j) { j["mcpHubUrl"] = "mcp.heathstall.uk"; }, "\"mcpHubUrl\""},
      {"address of another scheme", [](OrderedJson& j) { j["aiProxyUrl"] = "ftp://x/v1"; }, "\"aiProxyUrl\""},
  };
  for (const auto& c : cases) {
    OrderedJson j = good;
    c.change(j);
    auto parsed = parse_service_profile(j.dump());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
  }
  // A JSON value that is not an object, and text that is not complete JSON, are both refused.
  EXPECT_FALSE(parse_service_profile("[]"));
  EXPECT_FALSE(parse_service_profile("{"));
}

TEST(DevServiceValue, ReadyLineAndPlainOrigins) {
  const std::string line =
      R"({"ready":true,"pid":4242,"origins":{"auth":"http://127.0.0.1:40001","api":"http://127.0.0.1:40002",)"
      R"("app":"http://127.0.0.1:40003","mcp":"http://127.0.0.1:40004","gateway":"http://127.0.0.1:40005",)"
      R"("packages":"http://127.0.0.1:40006"}})";
  const DevServiceOrigins from_line{"http://127.0.0.1:40001", "http://127.0.0.1:40002", "http://127.0.0.1:40003",
                                    "http://127.0.0.1:40004", "http://127.0.0.1:40005", "http://127.0.0.1:40006"};
  // A single plain origin stands for all six services.
  auto all = [](const std::string& o) { return DevServiceOrigins{o, o, o, o, o, o}; };
  const struct {
    std::string value;
    DevServiceOrigins expected;
  } cases[] = {
      {line, from_line},
      {"  " + line + "\n", from_line},
      {"http://127.0.0.1:54321", all("http://127.0.0.1:54321")},
      {"http://127.0.0.1:54321/", all("http://127.0.0.1:54321")},
      {"http://localhost:8080\n", all("http://localhost:8080")},
      {"http://[::1]:65535", all("http://[::1]:65535")},
  };
  // A JSON ready line maps each of six named origins. Surrounding whitespace, a trailing newline
  // and one trailing slash are dropped. localhost and bracketed IPv6 loopback are accepted, and
  // 65535 is the highest port.
  for (const auto& c : cases) {
    auto parsed = parse_dev_service(c.value);
    ASSERT_TRUE(parsed) << c.value << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.value;
  }
}

TEST(DevServiceValue, MalformedValuesAreRefusedWithAReason) {
  const struct {
    std::string value;
    const char* error_part;
  } cases[] = {
      {"", "empty"},
      {"  \n", "empty"},
      {"{\"ready\":true", "not JSON"},
      {"[1]", "must be http://127.0.0.1"},
      {R"({"ready":false,"origins":{}})", "\"ready\": true"},
      {R"({"origins":{}})", "\"ready\": true"},
      {R"({"ready":true})", "no \"origins\""},
      {R"({"ready":true,"origins":{"auth":"http://127.0.0.1:1"}})", "no \"api\""},
      {R"({"ready":true,"origins":{"auth":"http://127.0.0.1:1","api":"http://127.0.0.1:2","app":"http://127.0.0.1:3",)"
       R"("mcp":"http://127.0.0.1:4","gateway":"http://127.0.0.1:5","packages":6}})",
       "no \"packages\""},
      {R"({"ready":true,"origins":{"auth":"https://127.0.0.1:1","api":"http://127.0.0.1:2","app":"http://127.0.0.1:3",)"
       R"("mcp":"http://127.0.0.1:4","gateway":"http://127.0.0.1:5","packages":"http://127.0.0.1:6"}})",
       "the \"auth\" origin"},
      {"https://127.0.0.1:54321", "must be http://127.0.0.1"},
      {"http://heathstall.uk:54321", "must be http"},
      {"http://127.0.0.1.example.invalid:54321", "must be http"},
      {"http://127.0.0.1", "must be http"},
      {"http://127.0.0.1:", "must be http"},
      {"http://127.0.0.1:0", "must be http"},
      {"http://127.0.0.1:054321", "must be http"},
      {"http://127.0.0.1:65536", "must be http"},
      {"http://127.0.0.1:54321/auth/v1", "must be http"},
      {"http://127.0.0.1:1@example.invalid", "must be http"},
      {"127.0.0.1:54321", "must be http"},
  };
  // A plain origin must use http, a loopback host and a port from 1 to 65535 with no leading zero,
  // and have no path or user part. Valid JSON that is not an object gets the plain-origin message.
  // A non-string origin counts as missing, and a wrong-scheme origin in a ready line is named by
  // its key.
  for (const auto& c : cases) {
    auto parsed = parse_dev_service(c.value);
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.value << ": " << parsed.error();
  }
}

TEST(DevServiceResolution, TheHostsMapOntoTheSettings) {
  const ServiceSettings dev = compiled(ServiceProfile::Dev);
  const std::string line =
      R"({"ready":true,"pid":1,"origins":{"auth":"http://127.0.0.1:41001","api":"http://127.0.0.1:41002",)"
      R"("app":"http://127.0.0.1:41003","mcp":"http://127.0.0.1:41004","gateway":"http://127.0.0.1:41005",)"
      R"("packages":"http://127.0.0.1:41006"}})";
  // The auth origin feeds both the auth URL and the issuer with /auth/v1 added. The api origin
  // feeds the data plane and the AI proxy with /v1 added. The packages origin is prefixed to the
  // feed path.
  ServiceSettings expected = dev;
  expected.supabase_url = "http://127.0.0.1:41001";
  expected.oidc_issuer = "http://127.0.0.1:41001/auth/v1";
  expected.data_plane_url = "http://127.0.0.1:41002";
  expected.ai_proxy_url = "http://127.0.0.1:41002/v1";
  expected.web_app_url = "http://127.0.0.1:41003";
  expected.mcp_hub_url = "http://127.0.0.1:41004";
  expected.gateway_url = "http://127.0.0.1:41005";
  expected.updater_endpoint =
      "http://127.0.0.1:41006/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json";
  EXPECT_EQ(resolve_service_settings(dev, line.c_str()), expected);

  // One origin: every host at it, one origin for the policy.
  const ServiceSettings one = resolve_service_settings(dev, "http://127.0.0.1:43000");
  EXPECT_EQ(one.supabase_url, "http://127.0.0.1:43000");
  EXPECT_EQ(one.oidc_issuer, "http://127.0.0.1:43000/auth/v1");
  EXPECT_EQ(one.ai_proxy_url, "http://127.0.0.1:43000/v1");
  EXPECT_EQ(one.updater_endpoint, "http://127.0.0.1:43000" + std::string(kUpdaterFeedPath));
  // When every host has the same origin, origins() lists it once.
  EXPECT_EQ(one.origins(), std::vector<std::string>{"http://127.0.0.1:43000"});
  // The public values stay the profile's.
  EXPECT_EQ(one.oauth_client_id, dev.oauth_client_id);
  EXPECT_EQ(one.supabase_anon_key, dev.supabase_anon_key);
  EXPECT_EQ(one.updater_pubkey, dev.updater_pubkey);
  EXPECT_EQ(one.service_domain, dev.service_domain);

  // A null value, meaning the variable is unset, leaves the profile unchanged.
  EXPECT_EQ(resolve_service_settings(dev, nullptr), dev);
}

TEST(DevServiceResolution, MalformedOrProductionValuesKeepTheProfileAndWarn) {
  const ServiceSettings dev = compiled(ServiceProfile::Dev);
  const ServiceSettings production = compiled(ServiceProfile::Production);
  {
    // A malformed value keeps the dev profile and emits exactly one event, carrying both the
    // notice and the parser's reason. Each Events scope removes its sink before the next block.
    Events events;
    EXPECT_EQ(resolve_service_settings(dev, "http://example.invalid:1"), dev);
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HEATHSTALL_DEV_SERVICE is malformed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("must be http://127.0.0.1"), std::string::npos) << lines[0];
  }
  {
    Events events;
    // In the production profile any value is ignored, even a well-formed one, with a single event
    // that says so.
    EXPECT_EQ(resolve_service_settings(production, "http://127.0.0.1:54321"), production);
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ignored: this build uses the production service profile"), std::string::npos) << lines[0];
  }
}

TEST(ServiceSettingsOfTheProgram, AreTheBuildsProfileResolvedOnce) {
  const auto& first = service_settings();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->profile, compiled_profile());
  // Equal addresses show that each call returns the same stored result rather than resolving
  // again.
  EXPECT_EQ(&service_settings(), &first);
}

}  // namespace
}  // namespace heathstall::core
