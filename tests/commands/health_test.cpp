/*
 * Tests check_connection against a loopback HTTP server, and the JSON form of HealthResult. Each
 * status case gets its own server whose /api/health handler counts any of three credential headers
 * and answers with that case's status. Then the connected flag, the error text and the header
 * count are checked. A closed port shows that a failed connection still comes back as a result,
 * not as a failure.
 */
#include "commands/health.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"

namespace heathstall::commands {
namespace {

using test::LoopbackServer;

TEST(CheckConnection, StatusesAndTexts) {
  struct Case {
    int status;
    bool connected;
    std::optional<std::string> error;
  };
  // Statuses from 200 up to 399 count as connected, the 302 redirect included. 404 and 503 give an
  // error that names the status.
  const Case cases[] = {
      {200, true, std::nullopt},
      {204, true, std::nullopt},
      {302, true, std::nullopt},
      {399, true, std::nullopt},
      {404, false, "Platform returned HTTP 404"},
      {503, false, "Platform returned HTTP 503"},
  };
  core::Runtime rt;
  core::HttpClient client(rt);
  for (const auto& c : cases) {
    LoopbackServer server;
    std::size_t headers_of_ours = 0;
    server.server().Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
      // has_header gives a bool that adds as 0 or 1. A key is passed to check_connection, yet none
      // of these headers may reach the server.
      for (const char* name : {"Authorization", "X-Desktop-Version", "x-api-key"}) headers_of_ours += req.has_header(name);
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "/elsewhere");
    });
    server.start();
    Settings settings;
    settings.web_app_base_url = server.base();
    auto result = rt.block_on(check_connection(client, "hs_live_secret", settings));
    EXPECT_EQ(result.connected, c.connected) << c.status;
    EXPECT_EQ(result.error, c.error) << c.status;
    EXPECT_EQ(headers_of_ours, 0u) << c.status;
  }
}

TEST(CheckConnection, NoAnswerIsReportedInsideTheResult) {
  core::Runtime rt;
  core::HttpClient client(rt);
  Settings settings;
  settings.web_app_base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  auto result = rt.block_on(check_connection(client, "", settings));
  EXPECT_FALSE(result.connected);
  ASSERT_TRUE(result.error.has_value());
  // The error must start with the fixed prefix and carry some further text after it.
  EXPECT_EQ(result.error->rfind("Connection failed: ", 0), 0u) << *result.error;
  EXPECT_GT(result.error->size(), std::string("Connection failed: ").size());
}

TEST(HealthResultJson, KeysInOrder) {
  EXPECT_EQ(core::dump_compact(HealthResult{true, 3, std::nullopt}.to_ordered_json()),
            R"({"connected":true,"latency_ms":3,"error":null})");
  EXPECT_EQ(core::dump_compact(HealthResult{false, 0, "x"}.to_ordered_json()),
            R"({"connected":false,"latency_ms":0,"error":"x"})");
}

}  // namespace
}  // namespace heathstall::commands
