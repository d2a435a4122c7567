/*
 * Tests the chat command in stages. First it parses the page's request JSON, then it builds the
 * proxy request's body, path and headers. Last, it runs send_message_stream against loopback or
 * raw servers with scripted answers. Each streaming test blocks on a Runtime and checks two
 * things: the returned StreamResult or AppError, and the JSON texts a RecordingChannel received,
 * in order. Failures split three ways: api errors that also send an error event; network errors
 * before anything was sent, with reached false and no events; and network errors after sending,
 * with reached true.
 */
#include "commands/chat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/sse.hpp"
#include "loopback.hpp"
#include "support/wait.hpp"

namespace heathstall::commands {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RawServer;
using test::RecordingChannel;

// The smallest valid request. The tests below expect its key "tok" in the headers and its one
// message in the body.
ChatRequest base_request() {
  ChatRequest r;
  r.api_key = "tok";
  r.model = "claude-x";
  r.messages = {{"user", "hi"}};
  return r;
}

// Points both base URLs at one server. The proxy base carries the /v1 prefix that every expected
// path starts with.
Settings settings_for(const std::string& base) {
  Settings s;
  s.ai_proxy_base_url = base + "/v1";
  s.web_app_base_url = base;
  return s;
}

// A fresh HttpClient on the given runtime, blocked on until the stream ends or fails. The channel
// therefore holds the call's events when this returns.
std::expected<StreamResult, AppError> run(core::Runtime& rt, ChatRequest request, core::ChannelPtr channel,
                                          Settings settings) {
  core::HttpClient client(rt);
  return rt.block_on(send_message_stream(client, std::move(request), std::move(channel), std::move(settings)));
}

// Header lines of a raw request, in order, without the request line.
std::vector<std::string> header_lines(const std::string& raw) {
  std::vector<std::string> out;
  // Starts just past the request line's CRLF. With "POST / HTTP/1.1\r\nA: b\r\n\r\n", pos is 17
  // and end is 21, so the loop yields only "A: b" and stops before the blank line and the body.
  std::size_t pos = raw.find("\r\n") + 2;
  const std::size_t end = raw.find("\r\n\r\n");
  while (pos < end) {
    std::size_t nl = raw.find("\r\n", pos);
    out.push_back(raw.substr(pos, nl - pos));
    pos = nl + 2;
  }
  return out;
}

TEST(ParseChatRequest, ReadsFieldsAndGivesReasons) {
  // Unknown members such as x and extra are ignored, and a null maxTokens reads as absent. An
  // empty anthropicToken stays present as an empty string.
  auto ok = parse_chat_request(core::Json::parse(
      R"({"apiKey":"k","messages":[{"role":"user","content":"c","x":1}],"model":"m","maxTokens":null,)"
      R"("anthropicToken":"","provider":"openai","accountId":"a","extra":true})"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->api_key, "k");
  ASSERT_EQ(ok->messages.size(), 1u);
  EXPECT_EQ(ok->messages[0].content, "c");
  EXPECT_FALSE(ok->max_tokens.has_value());
  EXPECT_EQ(ok->anthropic_token, std::optional<std::string>(""));
  EXPECT_EQ(ok->account_id, std::optional<std::string>("a"));

  // Each of these must fail with a non-empty reason. They are: a non-object, a missing or mistyped
  // required field, a message without content, a mistyped provider, and a maxTokens that is
  // negative, fractional or one past the 32-bit unsigned range.
  const char* refused[] = {
      R"("x")",
      R"({"messages":[],"model":"m"})",
      R"({"apiKey":"k","model":"m"})",
      R"({"apiKey":"k","messages":[],"model":5})",
      R"({"apiKey":"k","messages":[{"role":"user"}],"model":"m"})",
      R"({"apiKey":"k","messages":[],"model":"m","maxTokens":-1})",
      R"({"apiKey":"k","messages":[],"model":"m","maxTokens":1.5})",
      R"({"apiKey":"k","messages":[],"model":"m","maxTokens":4294967296})",
      R"({"apiKey":"k","messages":[],"model":"m","provider":1})",
  };
  for (const char* text : refused) {
    auto r = parse_chat_request(core::Json::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // The largest 32-bit unsigned value is still accepted, which pins the upper bound exactly.
  auto max =
      parse_chat_request(core::Json::parse(R"({"apiKey":"k","messages":[],"model":"m","maxTokens":4294967295})"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->max_tokens, std::optional<std::uint32_t>(4294967295u));
}

// max_tokens defaults to 4096 and keys come out in byte order. An explicit 0 is kept rather than
// replaced, and the openai provider leaves the body unchanged.
TEST(BuildChatRequest, BodyIsByteOrderedAndTheSameForBothFormats) {
  ChatRequest r = base_request();
  r.messages = {{"user", "a"}, {"assistant", "b"}};
  EXPECT_EQ(build_chat_body(r),
            R"({"max_tokens":4096,"messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],)"
            R"("model":"claude-x","stream":true})");
  r.max_tokens = 0;
  r.provider = "openai";
  EXPECT_EQ(build_chat_body(r),
            R"({"max_tokens":0,"messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],)"
            R"("model":"claude-x","stream":true})");
}

TEST(BuildChatRequest, PathsAndHeadersInOrder) {
  using H = core::HeaderList;
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> token;
    std::optional<std::string> account;
    const char* path;
    H headers;
  };
  // Every expected header list starts with these two, and the case's extra headers follow in the
  // order they must be sent.
  const H base = {{"Content-Type", "application/json"}, {"X-Desktop-Version", "1.9.7"}};
  auto with = [&](H extra) {
    H h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // Only the exact lowercase "openai" takes the openai route, while "OpenAI" in capitals goes to
  // anthropic. A present token, even an empty one, adds x-api-key with the key and puts the token
  // in Authorization. A present account, even an empty one, adds X-Account-Id first.
  // anthropic-beta appears only for anthropic with a token.
  const Case cases[] = {
      {"default anthropic", std::nullopt, std::nullopt, std::nullopt, "/v1/anthropic/v1/messages",
       with({{"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer tok"}})},
      {"openai", "openai", std::nullopt, std::nullopt, "/v1/openai/v1/chat/completions",
       with({{"Authorization", "Bearer tok"}})},
      {"OpenAI in capitals is anthropic", "OpenAI", std::nullopt, std::nullopt, "/v1/anthropic/v1/messages",
       with({{"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer tok"}})},
      {"anthropic token", "anthropic", "at", "acc", "/v1/anthropic/v1/messages",
       with({{"X-Account-Id", "acc"},
             {"anthropic-version", "2023-06-01"},
             {"x-api-key", "tok"},
             {"Authorization", "Bearer at"},
             {"anthropic-beta", "oauth-2025-04-20"}})},
      {"empty token counts, openai has no beta", "openai", "", "", "/v1/openai/v1/chat/completions",
       with({{"X-Account-Id", ""}, {"x-api-key", "tok"}, {"Authorization", "Bearer "}})},
  };
  for (const auto& c : cases) {
    ChatRequest r = base_request();
    r.provider = c.provider;
    r.anthropic_token = c.token;
    r.account_id = c.account;
    auto http = build_chat_request(r, settings_for("https://proxy.example"));
    EXPECT_EQ(http.method, "POST") << c.name;
    EXPECT_EQ(http.url, std::string("https://proxy.example") + c.path) << c.name;
    EXPECT_EQ(http.headers, c.headers) << c.name;
    EXPECT_EQ(http.idle_timeout, std::chrono::milliseconds(120'000)) << c.name;
  }
}

TEST(SendMessageStream, HeadersArriveInOrderOnTheWire) {
  // A raw server records the request bytes exactly as they arrived and answers with an empty event
  // stream.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 0\r\n\r\n");
  core::Runtime rt;
  ChatRequest r = base_request();
  r.anthropic_token = "at";
  // An empty account id must still send X-Account-Id with an empty value.
  r.account_id = "";
  auto channel = std::make_shared<RecordingChannel>();
  auto result = run(rt, r, channel, settings_for(server.base()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::string raw = server.request();
  EXPECT_EQ(raw.rfind("POST /v1/anthropic/v1/messages HTTP/1.1\r\n", 0), 0u) << raw;
  std::vector<std::string> ours;
  int content_types = 0;
  // Content-Type is counted case-insensitively, so content_types catches a second copy however it
  // is spelled.
  for (const auto& line : header_lines(raw)) {
    std::string lower;
    for (char ch : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (lower.rfind("content-type", 0) == 0) ++content_types;
    // Only this program's headers are kept, in wire order; headers the HTTP library adds are
    // skipped.
    for (const char* name : {"Content-Type:", "X-Desktop-Version:", "X-Account-Id:", "anthropic-version:", "x-api-key:",
                             "Authorization:", "anthropic-beta:"}) {
      if (line.rfind(name, 0) == 0) ours.push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      "Content-Type: application/json",  "X-Desktop-Version: 1.9.7", "X-Account-Id:",
      "anthropic-version: 2023-06-01",   "x-api-key: tok",           "Authorization: Bearer at",
      "anthropic-beta: oauth-2025-04-20"};
  ASSERT_EQ(ours.size(), expected.size()) << raw;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // An empty value may arrive with or without the space after the colon.
    std::string got = ours[i];
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, expected[i]);
  }
  EXPECT_EQ(content_types, 1);
  // The body on the wire is the same byte-ordered text that build_chat_body produces.
  EXPECT_NE(
      raw.find(R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"claude-x","stream":true})"),
      std::string::npos);
}

// A server whose one route answers `status` with the given headers, writing
// the body in the given pieces with a pause between them.
struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Each piece goes out as its own chunk followed by a 20 ms pause. The client then sees separate
  // reads and must join blocks across them.
  std::vector<std::string> pieces;
};

void serve(LoopbackServer& server, Scripted script) {
  // The script is captured by value because the handler outlives this call to serve.
  auto handler = [script](const httplib::Request&, httplib::Response& res) {
    res.status = script.status;
    for (const auto& [k, v] : script.headers) res.set_header(k, v);
    // Shared into the content provider, which runs after the handler has returned.
    auto pieces = std::make_shared<std::vector<std::string>>(script.pieces);
    res.set_chunked_content_provider("text/event-stream", [pieces](std::size_t, httplib::DataSink& sink) {
      for (const auto& p : *pieces) {
        sink.write(p.data(), p.size());
        std::this_thread::sleep_for(20ms);
      }
      sink.done();
      return true;
    });
  };
  // Both provider routes answer with the same script.
  server.server().Post("/v1/anthropic/v1/messages", handler);
  server.server().Post("/v1/openai/v1/chat/completions", handler);
}

TEST(SendMessageStream, StreamsEventsAndAnswersTheHeaders) {
  LoopbackServer server;
  // The headers give the request id and rate limits that the result reports, plus a warning. The
  // pieces split a UTF-8 character across chunks, send an error event, and end with two
  // message_stop blocks.
  serve(server, {200,
                 {{"x-request-id", "req-7"},
                  {"x-ratelimit-remaining", "99"},
                  {"x-ratelimit-limit", "100"},
                  {"x-heathstall-warning", "quota nearly used"}},
                 {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\"}}\n\n",
                  // a two-byte character cut between network chunks
                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xC3",
                  "\xA9\"}}\n\ndata: {\"type\":\"error\",\"error\":{}}\n\n",
                  "data: {\"type\":\"message_stop\"}\n\ndata: {\"type\":\"message_stop\"}"}});
  server.start();
  core::Runtime rt;
  auto channel = std::make_shared<RecordingChannel>();
  auto result = run(rt, base_request(), channel, settings_for(server.base()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The members keep a fixed order, and the rate limits stay strings as the headers gave them.
  EXPECT_EQ(core::dump_compact(result->to_ordered_json()),
            R"({"request_id":"req-7","rate_limit_remaining":"99","rate_limit_total":"100"})");
  // The warning comes before any body event and the split character arrives whole. The error block
  // becomes STREAM_ERROR quoting the raw data line, together with the request id.
  const std::vector<std::string> expected = {
      R"({"type":"warning","text":"quota nearly used"})",
      R"({"type":"message_start","model":"claude-x"})",
      "{\"type\":\"delta\",\"text\":\"caf\xC3\xA9\"}",
      R"({"type":"error","code":"STREAM_ERROR","message":"Stream error: {\"type\":\"error\",\"error\":{}}","request_id":"req-7"})",
      R"({"type":"message_stop"})",  // the last block without its blank line is dropped
  };
  EXPECT_EQ(channel->texts(), expected);
}

TEST(SendMessageStream, ChannelRefusalsDoNotStopTheCall) {
  LoopbackServer server;
  serve(server, {200, {}, {"data: [DONE]\n\n", "data: [DONE]\n\n"}});
  server.start();
  core::Runtime rt;
  auto channel = std::make_shared<RecordingChannel>();
  // Every send is refused, yet both [DONE] events are still recorded and the call succeeds. With
  // no headers, every result member is null.
  channel->refuse();
  auto result = run(rt, base_request(), channel, settings_for(server.base()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(channel->texts().size(), 2u);
  EXPECT_EQ(core::dump_compact(result->to_ordered_json()),
            R"({"request_id":null,"rate_limit_remaining":null,"rate_limit_total":null})");
}

TEST(SendMessageStream, WarningWithNonAsciiByteIsDropped) {
  LoopbackServer server;
  // Header values holding a byte outside ASCII are dropped. The warning sends no event and the
  // request id stays absent, while [DONE] still arrives as message_stop.
  serve(server, {200, {{"x-heathstall-warning", "caf\xC3\xA9"}, {"x-request-id", "r\x80"}}, {"data: [DONE]\n\n"}});
  server.start();
  core::Runtime rt;
  auto channel = std::make_shared<RecordingChannel>();
  auto result = run(rt, base_request(), channel, settings_for(server.base()));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->request_id.has_value());
  EXPECT_EQ(channel->texts(), std::vector<std::string>{R"({"type":"message_stop"})"});
}

TEST(SendMessageStream, ErrorAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool streamed;
    std::string code;
    std::string message;
  };
  // 399 still streams as success. For the error statuses, the body's error.type and error.message
  // give code and message. Otherwise the code is HTTP_ plus the status and the message is the
  // whole body, with invalid UTF-8 replaced by U+FFFD; trailing text makes the document
  // unreadable.
  const Case cases[] = {
      {"399 is streamed", 399, "data: [DONE]\n\n", true, "", ""},
      {"400 with an error body", 400, R"({"error":{"type":"invalid_request_error","message":"bad model"}})", false,
       "invalid_request_error", "bad model"},
      {"error without message", 429, R"({"error":{"type":"rate_limit"}})", false, "HTTP_429",
       R"({"error":{"type":"rate_limit"}})"},
      {"plain text body", 502, "Bad gateway \xFF", false, "HTTP_502", "Bad gateway \xEF\xBF\xBD"},
      {"trailing text after the document", 500, R"({"error":{"type":"a","message":"b"}} x)", false, "HTTP_500",
       R"({"error":{"type":"a","message":"b"}} x)"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    // Each answer carries a warning, so the warning event comes first, even before an error.
    serve(server, {c.status, {{"x-request-id", "rid"}, {"x-heathstall-warning", "w"}}, {c.body}});
    server.start();
    core::Runtime rt;
    auto channel = std::make_shared<RecordingChannel>();
    auto result = run(rt, base_request(), channel, settings_for(server.base()));
    auto texts = channel->texts();
    ASSERT_FALSE(texts.empty()) << c.name;
    EXPECT_EQ(texts[0], R"({"type":"warning","text":"w"})") << c.name;
    if (c.streamed) {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(texts.size(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    // The api error carries status, code, message and request id, and the same values reach the
    // page as one error event after the warning.
    EXPECT_EQ(result.error(), AppError::api(static_cast<std::uint16_t>(c.status), c.code, c.message, "rid")) << c.name;
    ASSERT_EQ(texts.size(), 2u) << c.name;
    EXPECT_EQ(texts[1], StreamEvent::error(c.code, c.message, "rid").to_json_text()) << c.name;
  }
}

TEST(SendMessageStream, FailuresBeforeAnAnswerAreNetworkErrorsWithoutEvents) {
  core::Runtime rt;
  struct Case {
    const char* name;
    ChatRequest request;
    std::string base;
  };
  // Line breaks in a key or account cannot go into a header. Like the refused connection, these
  // must end with reached false and no events.
  ChatRequest bad_key = base_request();
  bad_key.api_key = "a\nb";
  ChatRequest bad_account = base_request();
  bad_account.account_id = "x\r";
  // The "connection refused" case relies on nothing listening at this port.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  LoopbackServer server;  // never started: its requests are never made
  const Case cases[] = {
      {"connection refused", base_request(), closed},
      {"api key with a line break", bad_key, closed},
      {"account id with a carriage return", bad_account, closed},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<RecordingChannel>();
    auto result = run(rt, c.request, channel, settings_for(c.base));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, AppErrorKind::Network) << c.name;
    EXPECT_FALSE(result.error().message.empty()) << c.name;
    // Nothing was sent: the page may queue the message instead.
    EXPECT_EQ(result.error().reached, std::optional<bool>(false)) << c.name;
    // The invoke error lists kind, message and reached false, in that order.
    EXPECT_EQ(
        core::dump_compact(app_error_to_invoke_error(result.error())),
        core::dump_compact(core::Json{{"kind", "network"}, {"message", result.error().message}, {"reached", false}}))
        << c.name;
    EXPECT_TRUE(channel->texts().empty()) << c.name;
  }
}

// Once the request may have reached the service (taken and the connection
// closed without an answer, an answer cut off, one that stalls), the
// network error says so: such a message is never queued to be sent again.
TEST(SendMessageStream, FailuresAfterSendingSayTheRequestMayHaveReachedTheService) {
  core::Runtime rt;
  {
    // Takes the request and closes without answering, so the request may have arrived and reached
    // must be true.
    RawServer closes("");
    auto result = run(rt, base_request(), std::make_shared<RecordingChannel>(), settings_for(closes.base()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AppErrorKind::Network);
    EXPECT_EQ(result.error().reached, std::optional<bool>(true)) << result.error().message;
  }
  {
    // Content-Length promises 1000 bytes, but only one event follows, so the body ends early and
    // the read fails.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\ndata: [DONE]\n\n");
    auto channel = std::make_shared<RecordingChannel>();
    auto result = run(rt, base_request(), channel, settings_for(cut.base()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("Stream read error: ", 0), 0u) << result.error().message;
    EXPECT_EQ(result.error().reached, std::optional<bool>(true));
    EXPECT_EQ(
        core::dump_compact(app_error_to_invoke_error(result.error())),
        core::dump_compact(core::Json{{"kind", "network"}, {"message", result.error().message}, {"reached", true}}));
  }
}

TEST(SendMessageStream, OversizedBlockEndsWithNetworkError) {
  LoopbackServer server;
  // The pieces form one unfinished block that grows past the reader's limit. The [DONE] before it
  // is still delivered, and then the call fails as a stream read error.
  std::string big(64 * 1024, 'x');
  std::vector<std::string> pieces = {"data: [DONE]\n\n"};
  for (int i = 0; i < 20; ++i) pieces.push_back(big);  // 1.25 MiB without a blank line
  serve(server, {200, {}, pieces});
  server.start();
  core::Runtime rt;
  auto channel = std::make_shared<RecordingChannel>();
  auto result = run(rt, base_request(), channel, settings_for(server.base()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppErrorKind::Network);
  EXPECT_EQ(result.error().message.rfind("Stream read error: ", 0), 0u) << result.error().message;
  EXPECT_EQ(channel->texts(), std::vector<std::string>{R"({"type":"message_stop"})"});
}

TEST(SendMessageStream, StalledStreamEndsWithNetworkError) {
  LoopbackServer server;
  // Lets the test release the stalled handler after the call returns, so the server stops without
  // waiting out the ten seconds.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server.server().Post("/v1/anthropic/v1/messages", [release](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [release](std::size_t, httplib::DataSink& sink) {
      sink.write("data: [DONE]\n\n", 14);
      // Then nothing, until the test ends.
      heathstall::test::wait_until([&] { return release->load(); }, 10s);
      sink.done();
      return true;
    });
  });
  server.start();
  core::Runtime rt;
  auto channel = std::make_shared<RecordingChannel>();
  Settings settings = settings_for(server.base());
  // A one-second idle timeout turns one event followed by silence into a stream read error with
  // reached true, after that event was delivered.
  settings.stream_idle_timeout = 1000ms;
  auto result = run(rt, base_request(), channel, settings);
  release->store(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppErrorKind::Network);
  EXPECT_EQ(result.error().reached, std::optional<bool>(true));
  EXPECT_EQ(result.error().message.rfind("Stream read error: ", 0), 0u) << result.error().message;
  EXPECT_EQ(channel->texts(), std::vector<std::string>{R"({"type":"message_stop"})"});
}

}  // namespace
}  // namespace heathstall::commands
