/*
 * These tests pin down the core JSON helpers. parse_strict and parse each return either a value or
 * an error string. parse_strict refuses duplicate keys at any depth, and both readers refuse
 * trailing content and raw NUL bytes. error_without_input takes text quoted from the input out of
 * a reader's message, and quotations are cut to an excerpt. dump_compact orders Json keys bytewise
 * and OrderedJson keys by insertion, replacing bad UTF-8, and type_name names each kind.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace heathstall::core {
namespace {

TEST(ParseStrict, AcceptsOneDocumentWithSurroundingWhiteSpace) {
  // The last two texts repeat a key only across sibling or nested objects, so duplicate tracking
  // has to be per object.
  const std::vector<std::string> ok = {
      "{}",
      " {\"a\":1} \n\t\r",
      "[1,2,3]",
      "\"x\"",
      "null",
      "{\"a\":{\"b\":1},\"c\":{\"b\":2}}",
      "[{\"k\":1},{\"k\":2}]",  // the same key in sibling objects is no duplicate
      "{\"a\":[{\"a\":1}]}",    // nor in a nested object
  };
  for (const auto& text : ok) EXPECT_TRUE(parse_strict(text).has_value()) << text;
  // Strict checking must not change the value: it equals what Json::parse builds from the same
  // text.
  EXPECT_EQ(parse_strict("{\"b\":[1,{\"c\":null}]}").value(), Json::parse("{\"b\":[1,{\"c\":null}]}"));
}

TEST(ParseStrict, RejectsDuplicateKeysAtAnyDepthAndTrailingContent) {
  // Besides duplicates and trailing documents, this list holds an empty text, a trailing comma, a
  // comment and a lone 0xFF byte inside a string.
  const std::vector<std::string> bad = {
      "{\"a\":1,\"a\":2}",
      "{\"x\":{\"a\":1,\"b\":2,\"a\":3}}",
      "[1,{\"a\":1,\"a\":1}]",
      "{\"a\":[{\"b\":{\"c\":1,\"c\":1}}]}",
      "{} x",
      "{}{}",
      "1 2",
      "[1]]",
      "",
      "{\"a\":1,}",
      "// c\n{}",
      "{\"a\":\"\xFF\"}",
  };
  for (const auto& text : bad) {
    const auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().empty()) << text;
  }
}

TEST(ParseStrict, ErrorTextsNameThePlace) {
  const auto dup = parse_strict("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate key \"a\""), std::string::npos) << dup.error();
  EXPECT_NE(dup.error().find("line 3"), std::string::npos) << dup.error();

  const auto trailing = parse_strict("{} x");
  ASSERT_FALSE(trailing.has_value());
  // Columns count from 1, so the stray x in "{} x" is column 4.
  EXPECT_NE(trailing.error().find("line 1, column 4"), std::string::npos) << trailing.error();
}

TEST(Parse, LenientOnDuplicatesButStillOneDocument) {
  const auto r = parse("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(r.has_value());
  // Duplicates are kept, with the last value winning (2, not 1).
  EXPECT_EQ((*r)["a"], 2);
  // Lenience covers only duplicates: a second document or an unclosed object still fails.
  EXPECT_FALSE(parse("{} {}").has_value());
  EXPECT_FALSE(parse("{").has_value());
}

// The underlying reader stops at a NUL byte as at the end of its input; a
// text with one is refused by both readers, wherever it stands.
TEST(Parse, BothReadersRefuseANulByteAndWhatFollowsIt) {
  using namespace std::string_literals;
  // The NUL stands at the start, after a document, inside a string and between documents.
  const std::vector<std::string> with_nul = {
      "{}\0x"s,  // e30AeA== in base64
      "{}\0"s,  "\0"s, " \0{}"s, "[1]\0[2]"s, "{\"a\":\"\0\"}"s, "{\"a\":1}\n\0\n{\"a\":2}"s,
  };
  for (const auto& text : with_nul) {
    const auto strict = parse_strict(text);
    ASSERT_FALSE(strict.has_value()) << testing::PrintToString(text);
    EXPECT_NE(strict.error().find("NUL"), std::string::npos) << strict.error();
    const auto lenient = parse(text);
    ASSERT_FALSE(lenient.has_value()) << testing::PrintToString(text);
    EXPECT_NE(lenient.error().find("NUL"), std::string::npos) << lenient.error();
  }
  // Written as an escape, a NUL is an ordinary character of a string.
  EXPECT_EQ(parse_strict("{\"a\":\"\\u0000\"}").value()["a"], std::string(1, '\0'));
  const auto place = parse_strict("{\n}\0x"s);
  ASSERT_FALSE(place.has_value());
  EXPECT_NE(place.error().find("line 2, column 2"), std::string::npos) << place.error();
}

TEST(ErrorWithoutInput, LeavesOutWhatTheReaderQuotes) {
  struct Case {
    std::string text;
    std::string secret;  // the part of the text the reader's own message repeats
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"SECRET-1", oops})", "SECRET-1"},
      {R"({"n":1e999})", "1e999"},
      {R"({"s":"SECRET-unterminated)", "SECRET"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // First prove that the raw message really quotes the secret, so the absence check below tests
    // something.
    EXPECT_NE(r.error().find(c.secret), std::string::npos) << r.error();
    const std::string cleaned = error_without_input(r.error());
    EXPECT_EQ(cleaned.find(c.secret), std::string::npos) << cleaned;
    EXPECT_FALSE(cleaned.empty());
  }
  const auto dup = parse_strict(R"({"SECRET":1,"SECRET":2})");
  ASSERT_FALSE(dup.has_value());
  // The key name is dropped, while the place stays: column 20 is the closing quote of the second
  // "SECRET".
  EXPECT_EQ(error_without_input(dup.error()), "parse error at line 1, column 20: duplicate key");
}

// What the readers quote of their input is cut to an excerpt; a short
// quotation, and the expected token named after it, stay as they are.
TEST(ReaderErrors, QuoteAtMostAnExcerptOfTheInput) {
  // Each excerpt below keeps 200 characters and then an ellipsis. That is the opening quote plus
  // 199 w's, '1' plus 199 zeros, or 200 w's of a duplicate key. The whole message stays under 400
  // bytes.
  const std::string word(1000, 'w');
  const auto short_fault = parse(R"({"it's)");
  ASSERT_FALSE(short_fault.has_value());
  // A short quotation stays whole, and the expected token still follows it.
  EXPECT_TRUE(short_fault.error().ends_with("last read: '\"it's'; expected string literal")) << short_fault.error();

  struct Case {
    std::string text;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {R"({")" + word, "last read: '\"" + std::string(199, 'w') + "\u2026'; expected string literal"},
      {R"({"s":")" + word, "last read: '\"" + std::string(199, 'w') + "\u2026'"},
      {"[1" + std::string(1000, '0') + "e999]", "parsing '1" + std::string(199, '0') + "\u2026'"},
      {R"({")" + word + R"(":1,")" + word + R"(":2})", "duplicate key \"" + std::string(200, 'w') + "\u2026\""},
  };
  for (const auto& c : cases) {
    const auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with(c.ending)) << r.error();
    EXPECT_LT(r.error().size(), 400u) << r.error();
  }
}

TEST(DumpCompact, KeysInByteOrderAndNoThrowOnInvalidUtf8) {
  Json j;
  // With bytewise order, "B" (0x42) comes before "a" and "b", and the two-byte "\xC3\xA9" (lead
  // 0xC3) comes last.
  j["b"] = 1;
  j["a"] = 2;
  j["B"] = 3;
  j["\xC3\xA9"] = 4;
  EXPECT_EQ(dump_compact(j), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");

  OrderedJson o;
  o["b"] = 1;
  o["a"] = 2;
  // OrderedJson keeps insertion order instead.
  EXPECT_EQ(dump_compact(o), "{\"b\":1,\"a\":2}");

  // The invalid 0xFF becomes U+FFFD (EF BF BD) rather than throwing; a truncated lead byte 0xC3 is
  // handled the same way.
  const Json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBDy\"");
  OrderedJson bad_ordered = {{"k", std::string("\xC3")}};
  EXPECT_EQ(dump_compact(bad_ordered), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(TypeName, NamesEachKind) {
  EXPECT_EQ(type_name(Json(nullptr)), "null");
  EXPECT_EQ(type_name(Json::object()), "object");
  EXPECT_EQ(type_name(Json::array()), "array");
  EXPECT_EQ(type_name(Json("s")), "string");
  EXPECT_EQ(type_name(Json(true)), "boolean");
  EXPECT_EQ(type_name(Json(1)), "number");
  // Integers and floating values share the name "number".
  EXPECT_EQ(type_name(Json(1.5)), "number");
}

}  // namespace
}  // namespace heathstall::core
