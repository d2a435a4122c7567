// Text helpers shared by every input check.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace heathstall::core {

// Unicode White_Space property (PropList.txt).
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space code points from both ends of UTF-8 text.
// Invalid bytes are not white space and stop the trim.
std::string_view trim_white_space(std::string_view utf8);

// A required text argument is blank when nothing is left after the trim.
inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

// Whether the bytes are valid UTF-8 (no overlong form, no surrogate, nothing
// above U+10FFFF): exactly when utf8_lossy would leave them as they are.
// ASCII is checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` code points of valid UTF-8 text (whole text if shorter).
std::string utf8_prefix(std::string_view utf8, std::size_t max_chars);

// What a message may repeat of a text from outside (a name, a key, a value):
// the whole text when it has at most `max_chars` code points, else its first
// `max_chars` followed by "…". Invalid UTF-8 is replaced as utf8_lossy does.
inline constexpr std::size_t kExcerptChars = 200;
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

// Lowercase hexadecimal of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace heathstall::core
