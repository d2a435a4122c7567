/*
 * Tests parse_ai_reply, which reads a provider's JSON answer into text, model and token usage.
 * Readable bodies run as named, value-parameterized cases. Unreadable bodies must fail with the
 * provider's format prefix and name the part that broke. Very long bodies must give an error that
 * is short and valid UTF-8 but still quotes what was read.
 */
#include "commands/reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace heathstall::commands {
namespace {

struct ReplyCase {
  const char* name;
  const char* provider;
  std::string body;
  AiReply expected;
};

// Makes gtest print a failing case by its name rather than by its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ParseAiReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseAiReply, ReadsTheReply) {
  const auto& c = GetParam();
  auto reply = parse_ai_reply(c.provider, c.body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, c.expected.text);
  EXPECT_EQ(reply->model, c.expected.model);
  EXPECT_EQ(reply->usage, c.expected.usage);
}

// Anthropic joins the text of each block whose type is exactly text, skips other types and null
// text, and keeps a usage count up to the largest 64-bit value. OpenAI takes only the first
// choice, with no fallback to later ones. Any other provider name, empty and OpenAI included, is
// read the Anthropic way, so the last case keeps only the model. Missing parts give empty text and
// zero counts, and trailing whitespace is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAiReply,
    ::testing::Values(
        ReplyCase{"anthropic_two_text_blocks", "anthropic",
                  R"({"id":"x","content":[{"type":"text","text":"Hel"},{"type":"tool_use","text":"no"},)"
                  R"({"type":"text","text":"lo"}],"model":"claude","usage":{"input_tokens":3,"output_tokens":18446744073709551615}})",
                  {"Hello", "claude", {3, 18446744073709551615ULL}}},
        ReplyCase{"anthropic_no_content", "anthropic", R"({"model":"m"})", {"", "m", {0, 0}}},
        ReplyCase{"anthropic_other_types_only", "", R"({"content":[{"type":"Text","text":"a"},{"type":"image"}]})",
                  {"", "", {0, 0}}},
        ReplyCase{"anthropic_null_text_skipped", "anthropic",
                  R"({"content":[{"type":"text","text":null},{"type":"text","text":"b"}]}  )" "\n\t\r",
                  {"b", "", {0, 0}}},
        ReplyCase{"openai_first_choice", "openai",
                  R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}],"model":"gpt",)"
                  R"("usage":{"prompt_tokens":1,"completion_tokens":2}})",
                  {"one", "gpt", {1, 2}}},
        ReplyCase{"openai_first_content_null", "openai",
                  R"({"choices":[{"message":{"content":null}},{"message":{"content":"two"}}]})", {"", "", {0, 0}}},
        ReplyCase{"openai_first_without_message", "openai", R"({"choices":[{},{"message":{"content":"two"}}]})",
                  {"", "", {0, 0}}},
        ReplyCase{"openai_no_choices", "openai", R"({})", {"", "", {0, 0}}},
        ReplyCase{"openai_body_read_as_anthropic_for_other_case", "OpenAI",
                  R"({"choices":[{"message":{"content":"x"}}],"model":"gpt","usage":{"prompt_tokens":4}})",
                  {"", "gpt", {0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* provider;
  std::string body;
  const char* prefix;
  const char* mentions;  // a part the reader's description must name ("" for any)
};

TEST(ParseAiReply, UnreadableBodiesFailWithTheFormatsPrefix) {
  // Empty input, a non-object top level, null where an array, object or string is needed, a
  // negative or fractional count, a repeated key, trailing text and invalid UTF-8 all fail.
  const FailureCase cases[] = {
      {"anthropic", "", "failed to parse Anthropic response: ", ""},
      {"openai", "", "failed to parse OpenAI response: ", ""},
      {"anthropic", R"("text")", "failed to parse Anthropic response: ", "AnthropicResponse"},
      {"openai", "42", "failed to parse OpenAI response: ", "OpenAiResponse"},
      {"anthropic", R"({"content":null})", "failed to parse Anthropic response: ", "content"},
      {"openai", R"({"choices":null})", "failed to parse OpenAI response: ", "choices"},
      {"anthropic", R"({"model":null})", "failed to parse Anthropic response: ", "model"},
      {"anthropic", R"({"usage":{"input_tokens":-1}})", "failed to parse Anthropic response: ", "input_tokens"},
      {"openai", R"({"usage":{"prompt_tokens":1.5}})", "failed to parse OpenAI response: ", "prompt_tokens"},
      {"openai", R"({"usage":"x"})", "failed to parse OpenAI response: ", "OpenAiUsage"},
      {"anthropic", R"({"model":"a","model":"b"})", "failed to parse Anthropic response: ", "duplicate"},
      {"anthropic", R"({"model":"a"} x)", "failed to parse Anthropic response: ", "line"},
      {"anthropic", "{\"model\":\"\xFF\"}", "failed to parse Anthropic response: ", ""},
      {"openai", R"({"choices":[{"message":{"content":5}}]})", "failed to parse OpenAI response: ", "content"},
      {"openai", R"({"choices":[{"message":null}]})", "failed to parse OpenAI response: ", "OpenAiMessage"},
  };
  for (const auto& c : cases) {
    auto reply = parse_ai_reply(c.provider, c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_EQ(reply.error().rfind(c.prefix, 0), 0u) << reply.error();
    EXPECT_GT(reply.error().size(), std::string(c.prefix).size()) << c.body;
    // find of an empty string returns 0, so a case whose mentions is empty accepts any
    // description.
    EXPECT_NE(reply.error().find(c.mentions), std::string::npos) << reply.error();
  }
}

// The reader quotes what it read last; a long answer must not make a long
// error (the drain logs it with the row).
TEST(ParseAiReply, ALongBodyGivesAShortError) {
  const std::string long_text(100 * 1024, 'x');
  struct Case {
    const char* name;
    const char* provider;
    std::string body;
    const char* quoted;  // the start of what the error repeats of the body
    bool names_place = true;
  };
  const Case cases[] = {
      {"unterminated text", "anthropic", R"({"content":[{"type":"text","text":")" + long_text, "\"xxxx"},
      {"broken number", "openai", R"({"model":1)" + std::string(100 * 1024, '0') + ".x}", "1000"},
      {"number beyond a double", "anthropic", R"({"usage":{"input_tokens":1)" + std::string(100 * 1024, '0') + "e999}}",
       "1000", false},
      {"repeated key", "openai", R"({")" + long_text + R"(":1,")" + long_text + R"(":2})", "xxxx"},
      {"control character", "anthropic", R"({"model":")" + long_text + "\x01" + long_text + R"("})", "xxxx"},
      {"invalid UTF-8", "openai", R"({"model":")" + long_text + "\xFF" + long_text + R"("})", "xxxx"},
  };
  // Counts code points by skipping UTF-8 continuation bytes (top bits 10), so a two-byte character
  // counts once.
  auto code_points = [](const std::string& utf8) {
    return std::count_if(utf8.begin(), utf8.end(),
                         [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  };
  for (const auto& c : cases) {
    auto reply = parse_ai_reply(c.provider, c.body);
    ASSERT_FALSE(reply.has_value()) << c.name;
    const std::string& error = reply.error();
    EXPECT_TRUE(core::is_valid_utf8(error)) << c.name;
    // At most 450 code points, however long the body is.
    EXPECT_LE(code_points(error), 450) << c.name << ": " << error.size() << " bytes";
    EXPECT_NE(error.find(c.quoted), std::string::npos) << c.name << ": " << error;
    // The case of a number beyond a double need not name a line and column.
    if (c.names_place) {
      EXPECT_NE(error.find("line 1, column "), std::string::npos) << c.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace heathstall::commands
