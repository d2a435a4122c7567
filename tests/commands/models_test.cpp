/*
 * Tests the model-list command in three layers. build_models_request picks the path under the
 * proxy base and the headers for a provider. normalize_models filters, fills and sorts entries.
 * list_models is run end to end against a loopback server that serves one handler on both provider
 * paths. Each end-to-end case records the path requested, so the provider choice is checked along
 * with the answer or the network error.
 */
#include "commands/models.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"

namespace heathstall::commands {
namespace {

using test::LoopbackServer;

Settings settings_for(const std::string& base) {
  Settings s;
  // The proxy base is the server base plus /v1, so the requested paths start with /v1/anthropic or
  // /v1/openai.
  s.ai_proxy_base_url = base + "/v1";
  s.web_app_base_url = base;
  return s;
}

std::string ids(const std::vector<ModelEntry>& entries) {
  std::string out;
  // Joins id, display name and type of each entry, so one string comparison checks contents and
  // order.
  for (const auto& e : entries) out += e.id + "|" + e.display_name + "|" + e.type + ";";
  return out;
}

TEST(BuildModelsRequest, PathAndHeaders) {
  using H = core::HeaderList;
  struct Case {
    std::string provider;
    std::optional<std::string> token;
    const char* path;
    H headers;
  };
  // Only the exact name openai gets the openai path; OpenAI and mistral take the anthropic one. A
  // token, even an empty one, becomes the bearer and moves the key to x-api-key; without one, the
  // key is the bearer. Header order is part of the comparison.
  const Case cases[] = {
      {"anthropic", std::nullopt, "/anthropic/v1/models",
       {{"X-Desktop-Version", "1.9.7"}, {"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer k"}}},
      {"mistral", std::nullopt, "/anthropic/v1/models", {{"X-Desktop-Version", "1.9.7"}, {"Authorization", "Bearer k"}}},
      {"OpenAI", "", "/anthropic/v1/models",
       {{"X-Desktop-Version", "1.9.7"}, {"x-api-key", "k"}, {"Authorization", "Bearer "}}},
      {"openai", "t", "/openai/v1/models",
       {{"X-Desktop-Version", "1.9.7"}, {"x-api-key", "k"}, {"Authorization", "Bearer t"}}},
  };
  for (const auto& c : cases) {
    auto r = build_models_request("k", c.token, c.provider, settings_for("https://p"));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, std::string("https://p/v1") + c.path) << c.provider;
    EXPECT_EQ(r.headers, c.headers) << c.provider;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(NormalizeModels, FiltersFillsAndSortsStably) {
  // For anthropic only type model survives, so x and e are dropped. The rest sort by display name
  // in byte order: Claude, then claude, then the two equal names in input order b2, b1.
  std::vector<ModelEntry> in = {{"b2", "same", "model"}, {"x", "Zed", "other"}, {"c", "claude", "model"},
                                {"a", "Claude", "model"}, {"b1", "same", "model"},  {"e", "", ""}};
  EXPECT_EQ(ids(normalize_models(in, "anthropic")), "a|Claude|model;c|claude|model;b2|same|model;b1|same|model;");
  // For openai nothing is dropped. An empty display name becomes the id, an empty type becomes
  // model, and the type x is kept. gpt-4o sorts first because it is a prefix of the other name.
  EXPECT_EQ(ids(normalize_models({{"gpt-4o-mini", "", ""}, {"gpt-4o", "", "x"}}, "openai")),
            "gpt-4o|gpt-4o|x;gpt-4o-mini|gpt-4o-mini|model;");
  EXPECT_EQ(ids(normalize_models({{"z", "GPT-4o Mini", "model"}, {"y", "GPT-4o", "model"}}, "anthropic")),
            "y|GPT-4o|model;z|GPT-4o Mini|model;");
  // Bytes, not locale: a non-ASCII name sorts after ASCII.
  EXPECT_EQ(ids(normalize_models({{"u", "\xC3\x89", "model"}, {"v", "Z", "model"}}, "a")),
            "v|Z|model;u|\xC3\x89|model;");
}

TEST(ModelEntryJson, AllThreeKeysInOrder) {
  EXPECT_EQ(core::dump_compact(ModelEntry{"i", "", "model"}.to_ordered_json()),
            R"({"id":"i","display_name":"","type":"model"})");
}

TEST(ListModels, AnswersOverLoopback) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    int status;
    std::string body;
    bool ok;
    std::string expected;  // ids(...) of the answer, or the error message
  };
  // The built-in lists, expected whenever the server gives nothing usable.
  const std::string claude = ids(fallback_models("anthropic"));
  const std::string gpt = ids(fallback_models("openai"));
  // A non-2xx status, or nothing left after filtering, falls back to the built-in list of the
  // provider, with anthropic for none or an unknown name. A 200 body of the wrong shape, including
  // a null display name or a repeated key, is a network error.
  const Case cases[] = {
      {"anthropic models only", std::nullopt, 200,
       R"({"data":[{"id":"b","display_name":"B","type":"model"},{"id":"x","type":"tool"},)"
       R"({"id":"a","display_name":"A","type":"model","created_at":"t"}],"has_more":false})",
       true, "a|A|model;b|B|model;"},
      {"openai id only", "openai", 200, R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"}]})", true,
       "gpt-a|gpt-a|model;gpt-b|gpt-b|model;"},
      {"empty data", std::nullopt, 200, R"({"data":[]})", true, claude},
      {"only other types", "mistral", 200, R"({"data":[{"id":"x","type":"tool"}]})", true, claude},
      {"anthropic entry without type dropped", std::nullopt, 200, R"({"data":[{"id":"x"}]})", true, claude},
      {"401 gives the built-in list", "openai", 401, R"({"error":"no"})", true, gpt},
      {"500 gives the built-in list", std::nullopt, 500, "oops", true, claude},
      {"not JSON", std::nullopt, 200, "<html>", false, "Failed to parse models response"},
      {"no data", std::nullopt, 200, R"({"models":[]})", false, "Failed to parse models response"},
      {"entry without id", std::nullopt, 200, R"({"data":[{"display_name":"x","type":"model"}]})", false,
       "Failed to parse models response"},
      {"null display name", std::nullopt, 200, R"({"data":[{"id":"x","display_name":null,"type":"model"}]})", false,
       "Failed to parse models response"},
      {"duplicate key", std::nullopt, 200, R"({"data":[{"id":"x","id":"y","type":"model"}]})", false,
       "Failed to parse models response"},
  };
  core::Runtime rt;
  core::HttpClient client(rt);
  for (const auto& c : cases) {
    LoopbackServer server;
    std::string seen_path;
    // One handler for both paths. seen_path tells which one the command chose.
    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
      seen_path = req.path;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    server.server().Get("/v1/anthropic/v1/models", handler);
    server.server().Get("/v1/openai/v1/models", handler);
    server.start();
    auto result = rt.block_on(list_models(client, "k", std::nullopt, c.provider, settings_for(server.base())));
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_EQ(ids(*result), c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), AppError::network(c.expected)) << c.name;
    }
    EXPECT_EQ(seen_path, c.provider == std::optional<std::string>("openai") ? "/v1/openai/v1/models"
                                                                             : "/v1/anthropic/v1/models")
        << c.name;
  }
}

TEST(ListModels, RequestFailuresAreNetworkErrors) {
  core::Runtime rt;
  core::HttpClient client(rt);
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // Both a plain key and one holding a newline must come back as a Network error with a message.
  for (const std::string key : {"k", "line\nbreak"}) {
    auto result = rt.block_on(list_models(client, key, std::nullopt, std::nullopt, settings_for(closed)));
    ASSERT_FALSE(result.has_value()) << key;
    EXPECT_EQ(result.error().kind, AppErrorKind::Network);
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(ListModels, SendsTheTokenPair) {
  LoopbackServer server;
  std::string api_key, auth, version;
  server.server().Get("/v1/anthropic/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    api_key = req.get_header_value("x-api-key");
    auth = req.get_header_value("Authorization");
    version = req.get_header_value("anthropic-version");
    res.status = 404;
  });
  server.start();
  core::Runtime rt;
  core::HttpClient client(rt);
  auto result = rt.block_on(list_models(client, "k", std::string("tok"), std::nullopt, settings_for(server.base())));
  // The 404 still yields a result, so only the headers the server saw matter here.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(api_key, "k");
  EXPECT_EQ(auth, "Bearer tok");
  EXPECT_EQ(version, "2023-06-01");
}

}  // namespace
}  // namespace heathstall::commands
