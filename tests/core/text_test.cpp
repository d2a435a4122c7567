/*
 * Checks the UTF-8 text helpers against fixed tables. The tables cover which code points count as
 * white space, trimming and blankness on encoded strings, and lossy decoding that swaps bad bytes
 * for U+FFFD. They also cover validity that must agree with that decoding, code-point prefixes and
 * hex dumps. Each table-driven check streams its input, or the input's hex, so a failure names its
 * case.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace heathstall::core {
namespace {

TEST(UnicodeWhiteSpace, MatchesThePropertyList) {
  // Twenty-five code points, from the ASCII controls up to U+3000, and each must be accepted.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The failing code point is printed in hex so a miss can be identified at once.
  for (char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that the property does not include.
  const std::vector<char32_t> not_white = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x180E,  0x1FFF,
                                           0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x10FFFF};
  // These neighbours sit just below or above the white-space runs, or are format characters such
  // as U+200B and U+FEFF, and every one must be rejected; U+10FFFF probes the top of the code
  // space.
  for (char32_t c : not_white) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// An input and its expected output, reused below by the lossy-decoding table.
struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesWhiteSpaceFromBothEndsOnly) {
  // A sequence at either end is removed only when it decodes completely to a White_Space code
  // point, so truncated or invalid bytes stop the trim and interior spaces are kept.
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000\u00A0x\u2028\u2029", "x"},
      {"\u0085\u1680\u202F\u205Fy\u2000\u200A", "y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},    // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},                // neither is the byte-order mark
      {" \x80 ", "\x80"},                    // an invalid byte stops the trim
      {" \xE3\x80 ", "\xE3\x80"},            // a cut-off U+3000 is not white space
      {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},  // ... at either end
      {" \u00e9 ", "\u00e9"},
      {"   ", ""},
      {"\u3000\u2003\u00A0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

// Blank means trimming would leave nothing; the lone 0x80 byte and U+200B both survive trimming,
// so neither string is blank.
TEST(TrimWhiteSpace, BlankMeansNothingLeft) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\u3000\u00A0\u2029"));
  EXPECT_FALSE(is_blank("\u200B"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\x80"));
}

// Each maximal invalid subpart becomes one U+FFFD, whose three UTF-8 bytes are r. A well-begun but
// truncated sequence counts once, while a byte that cannot continue a valid sequence at its
// position counts alone. This is why the overlong and surrogate forms give one r per byte, and why
// E2 28 A1 gives r, then the '(' byte, then r.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<TrimCase> cases = {
      {"plain", "plain"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},      // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98", r},  // truncated four-byte sequence: one replacement
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xFF", r},
      {"\xE2\x28\xA1", r + "(" + r},
      // The example of the Unicode Standard's section 3.9 (U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  // to_hex keeps the failure message readable when the input holds raw bytes.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << to_hex(c.input);
}

// Validity is defined as lossy decoding changing nothing, so the two must agree on every input,
// including forms just inside and just outside the overlong, surrogate and top-of-range limits.
TEST(IsValidUtf8, AgreesWithTheLossyDecoding) {
  // Long enough for the eight-byte ASCII steps before and after a sequence.
  const std::string ascii = "0123456789abcdef";
  const std::vector<std::string> inputs = {
      "",
      "plain",
      ascii + "\u00e9" + ascii,
      "\u00e9\u20ac\U0001F600",
      "\U0010FFFF",
      ascii + "\x80",
      "\xE2\x82",
      ascii + "\xF0\x9F\x98",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\x9F\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xE2\x28\xA1",
      "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(is_valid_utf8(input), utf8_lossy(input) == input) << to_hex(input);
  }
}

TEST(Utf8Prefix, CountsCodePointsNotBytes) {
  EXPECT_EQ(utf8_prefix("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(utf8_prefix("\U0001F600\U0001F601", 1), "\U0001F600");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(ToHex, IsLowercaseTwoDigitsPerByte) {
  // The explicit length 4 keeps the leading NUL byte, which the plain C-string constructor would
  // stop at.
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10\xAB", 4)), "00ff10ab");
  EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace heathstall::core
