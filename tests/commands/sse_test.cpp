/*
 * Checks how SseReader turns a server-sent-event byte stream into StreamEvent values, and how a
 * StreamEvent is written as JSON. Each parameterized mapping case goes through feed_all three
 * times: whole, byte by byte, and in 7-byte chunks. The resulting events are compared by their
 * JSON text. Separate tests cover a UTF-8 character split between two feeds, the per-block byte
 * bound, the reader staying failed once that bound is passed, very deep JSON nesting, and the
 * member order of the JSON form.
 */
#include "commands/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace heathstall::commands {
namespace {

using E = StreamEvent;

// Events are compared as their JSON text, so a failing EXPECT_EQ prints readable strings.
std::vector<std::string> texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_json_text());
  return out;
}

// Feeds `stream` to one reader in slices of `chunk` bytes, and every feed must succeed. The reader
// carries request id `rid`, and the default "req-1" is the id the stream_error_event case expects
// in its error event. A chunk larger than the stream, such as size()+1, makes a single feed of the
// whole text.
std::vector<StreamEvent> feed_all(std::string_view stream, std::size_t chunk, std::optional<std::string> rid = "req-1") {
  SseReader reader(std::move(rid));
  std::vector<StreamEvent> out;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    EXPECT_TRUE(reader.feed(stream.substr(i, chunk), out).has_value());
  }
  return out;
}

struct MappingCase {
  const char* name;
  std::string stream;
  std::vector<StreamEvent> expected;
};

// gtest calls this PrintTo to show a failing parameter by its case name rather than as a dump of
// its bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// The fixture adds nothing of its own; it only lets TEST_P draw MappingCase values from the suite
// instantiated below.
class SseMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(SseMapping, GivesTheEventsInOrder) {
  const auto& c = GetParam();
  // A chunk of size()+1 gives one feed holding the whole stream.
  EXPECT_EQ(texts(feed_all(c.stream, c.stream.size() + 1)), texts(c.expected));
  // The same stream in 1-byte and 7-byte chunks gives the same events.
  EXPECT_EQ(texts(feed_all(c.stream, 1)), texts(c.expected));
  EXPECT_EQ(texts(feed_all(c.stream, 7)), texts(c.expected));
}

// From these cases: a block ends at a blank line, and only lines starting with "data: " (with the
// space) are read, each one parsed on its own. "[DONE]" and a message_stop type both give
// message_stop. A chunk with a string model gives message_start every time. Trailing text,
// duplicate keys, numbers beyond a double and lone surrogates make the line unreadable, while
// underflowing numbers still read. CRLF-only framing never ends a block, and a last block without
// its blank line is dropped. Invalid UTF-8 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, SseMapping,
    ::testing::Values(
        MappingCase{"anthropic_text_delta",
                    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n",
                    {E::delta("Hi")}},
        MappingCase{"anthropic_empty_text_delta",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}\n\n",
                    {E::delta("")}},
        MappingCase{"anthropic_delta_other_type",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"text\":\"x\"}}\n\n",
                    {}},
        MappingCase{"anthropic_delta_without_text",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\"}}\n\n", {}},
        MappingCase{"message_start_with_model",
                    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"model\":\"claude-x\"}}\n\n",
                    {E::message_start("claude-x")}},
        MappingCase{"message_start_without_model", "data: {\"type\":\"message_start\",\"message\":{}}\n\n", {}},
        MappingCase{"message_stop", "data: {\"type\":\"message_stop\"}\n\n", {E::message_stop()}},
        MappingCase{"done", "data: [DONE]\n\n", {E::message_stop()}},
        MappingCase{"stream_error_event",
                    "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"
                    "data: {\"type\":\"message_stop\"}\n\n",
                    {E::error("STREAM_ERROR", "Stream error: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}",
                              "req-1"),
                     E::message_stop()}},
        MappingCase{"ping_and_other_types", "data: {\"type\":\"ping\"}\n\ndata: {\"type\":\"content_block_stop\"}\n\n", {}},
        MappingCase{"unknown_type_uses_choices",
                    "data: {\"type\":\"x\",\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n",
                    {E::delta("a"), E::message_stop()}},
        MappingCase{"openai_chunks_model_each_time",
                    "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\",\"choices\":"
                    "[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"He\"},\"finish_reason\":null}]}\n\n"
                    "data: {\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"y\"},\"finish_reason\":null}]}\n\n"
                    "data: {\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                    "data: [DONE]\n\n",
                    {E::message_start("gpt-4o"), E::delta("He"), E::message_start("gpt-4o"), E::delta("y"),
                     E::message_start("gpt-4o"), E::message_stop(), E::message_stop()}},
        MappingCase{"openai_empty_content_gives_nothing",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n", {}},
        MappingCase{"openai_several_choices",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"},"
                    "\"finish_reason\":\"length\"}]}\n\n",
                    {E::delta("a"), E::delta("b"), E::message_stop()}},
        MappingCase{"openai_wrong_model_type_ignored", "data: {\"model\":5,\"choices\":[]}\n\n", {}},
        MappingCase{"not_json_ignored", "data: hello\n\ndata: {\"type\":\"message_stop\"}\n\n", {E::message_stop()}},
        MappingCase{"trailing_text_ignored", "data: {\"type\":\"message_stop\"} x\n\n", {}},
        MappingCase{"duplicate_key_ignored", "data: {\"type\":\"message_stop\",\"type\":\"message_stop\"}\n\n", {}},
        MappingCase{"number_beyond_a_double_unreadable", "data: {\"type\":\"message_stop\",\"n\":1e999}\n\n", {}},
        MappingCase{"number_below_a_double_read",
                    "data: {\"type\":\"message_stop\",\"n\":-1e-999,\"m\":0.000012345e309}\n\n",
                    {E::message_stop()}},
        MappingCase{"type_not_text_falls_to_chunk",
                    "data: {\"type\":1,\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"z\"}}]}\n\n",
                    {E::message_start("m"), E::delta("z")}},
        MappingCase{"data_without_space_skipped", "data:{\"type\":\"message_stop\"}\n\n", {}},
        MappingCase{"several_data_lines_parsed_one_by_one",
                    "data: {\"type\":\"message_stop\"}\ndata: [DONE]\n: comment\n\n",
                    {E::message_stop(), E::message_stop()}},
        MappingCase{"escapes_decoded",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
                    "\"text\":\"a\\\"b\\n\\u00e9\\ud83d\\ude00\"}}\n\n",
                    {E::delta("a\"b\n\xC3\xA9\xF0\x9F\x98\x80")}},
        MappingCase{"lone_surrogate_unreadable",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\\ud83d\"}}\n\n",
                    {}},
        MappingCase{"crlf_framing_gives_nothing",
                    "data: {\"type\":\"message_stop\"}\r\n\r\ndata: [DONE]\r\n\r\n", {}},
        MappingCase{"crlf_lines_inside_a_block",
                    "event: x\r\ndata: [DONE]\r\ndata: {\"type\":\"message_stop\"}\r\n\n",
                    // the last line keeps its carriage return, which JSON reads as white space
                    {E::message_stop(), E::message_stop()}},
        MappingCase{"last_line_done_with_cr_is_not_done", "data: [DONE]\r\n\n", {}},
        MappingCase{"last_block_without_pair_dropped", "data: [DONE]\n\ndata: [DONE]\n", {E::message_stop()}},
        MappingCase{"invalid_utf8_replaced",
                    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xFF\"}}\n\n",
                    {E::delta("a\xEF\xBF\xBD")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cuts one stream at every byte position, including inside the 3-byte euro sign and the 4-byte
// emoji, and feeds the two halves. The reader must hold the partial bytes until the block ends,
// then give exactly one delta with the whole text and keep nothing pending.
TEST(SseReader, MultibyteCharacterSplitAtEveryPointArrivesWhole) {
  const std::string stream =
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}}\n\n";
  // Cuts run from 1 to size()-1, so neither feed is empty.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SseReader reader;
    std::vector<StreamEvent> out;
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(0, cut), out));
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(cut), out));
    ASSERT_EQ(out.size(), 1u) << cut;
    EXPECT_EQ(out[0].text, "\xE2\x82\xAC\xF0\x9F\x98\x80") << cut;
    EXPECT_EQ(reader.pending_bytes(), 0u);
  }
}

// With a bound of 64, `at_limit` is "data: " (6 bytes) plus 58 'x', exactly 64 bytes before the
// terminating pair of line feeds. One extra 'y' makes 65 and must fail, whether it arrives in one
// chunk or byte by byte.
TEST(SseReader, BlockBound) {
  constexpr std::size_t kLimit = 64;
  const std::string at_limit = "data: " + std::string(kLimit - 6, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::size_t chunk;
    bool ok;
  };
  const Case cases[] = {
      {"block of the limit in one chunk", at_limit + "\n\n", 1000, true},
      {"block of the limit byte by byte", at_limit + "\n\n", 1, true},
      {"block one over in one chunk", at_limit + "y\n\n", 1000, false},
      {"block one over byte by byte", at_limit + "y\n\n", 1, false},
      {"endless block without a pair", std::string(kLimit * 3, 'z'), 10, false},
      {"limit plus the first line feed waits", at_limit + "\n", 1, true},
  };
  for (const auto& c : cases) {
    SseReader reader(std::nullopt, kLimit);
    std::vector<StreamEvent> out;
    bool ok = true;
    // Feeding stops at the first failure, so `ok` ends false as soon as the bound is passed.
    for (std::size_t i = 0; i < c.stream.size() && ok; i += c.chunk) {
      ok = reader.feed(std::string_view(c.stream).substr(i, c.chunk), out).has_value();
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    // The reader never holds more than the bound plus one byte, which is 64 block bytes plus a
    // first line feed still waiting for its second.
    EXPECT_LE(reader.pending_bytes(), kLimit + 1) << c.name;
    if (!c.ok) {
      // Once a feed has failed, later feeds fail as well, even one that would complete a block.
      EXPECT_FALSE(reader.feed("\n\n", out).has_value()) << c.name << ": the reader stays spent";
    }
  }
}

// 1 MiB is 1024 × 1024 = 1048576 bytes.
TEST(SseReader, DefaultBoundIsOneMebibyte) { EXPECT_EQ(kMaxSseBlockBytes, 1048576u); }

TEST(SseReader, DeepNestingIsUnreadableNotACrash) {
  // The 100000 opening and 100000 closing brackets make a block of about 200 kB.
  std::string data = "data: {\"type\":\"x\",\"y\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n\n";
  // The bound is raised to 1 << 20 so that the block's size is not why it yields nothing.
  SseReader reader(std::nullopt, 1 << 20);
  std::vector<StreamEvent> out;
  // The feed itself succeeds; only the line is unreadable, so no event is given.
  EXPECT_TRUE(reader.feed(data, out));
  EXPECT_TRUE(out.empty());
}

TEST(StreamEventJson, MembersInDeclaredOrder) {
  EXPECT_EQ(E::delta("a\"\n\x01").to_json_text(), R"({"type":"delta","text":"a\"\n\u0001"})");
  EXPECT_EQ(E::message_start("m").to_json_text(), R"({"type":"message_start","model":"m"})");
  EXPECT_EQ(E::message_stop().to_json_text(), R"({"type":"message_stop"})");
  EXPECT_EQ(E::error("c", "m", std::nullopt).to_json_text(),
            R"({"type":"error","code":"c","message":"m","request_id":null})");
  EXPECT_EQ(E::error("c", "m", "r").to_json_text(), R"({"type":"error","code":"c","message":"m","request_id":"r"})");
  EXPECT_EQ(E::warning("w").to_json_text(), R"({"type":"warning","text":"w"})");
  // For these events, which include a tab, a backslash, non-ASCII UTF-8 and an empty text, the
  // direct text must match the compact dump of the ordered JSON value.
  for (const auto& e : {E::delta("x\xC3\xA9\t"), E::error("a", "b\\", "c"), E::warning("")}) {
    EXPECT_EQ(e.to_json_text(), core::dump_compact(e.to_ordered_json()));
  }
}

}  // namespace
}  // namespace heathstall::commands
