// JSON conventions of the native side.
//
// - Values the native side builds (event payloads, stored payload bytes, request
//   bodies, error values) use `Json` (nlohmann::json), whose objects keep their
//   keys in ascending byte order.
// - Records answered to the page keep their declaration order: `OrderedJson`.
// - Strict readers reject duplicate keys and anything after the document.
// - Every reader refuses a NUL byte anywhere in the text: JSON text never
//   holds one (inside a string it is written \u0000), and the underlying
//   reader would otherwise take it for the end of its input and leave what
//   follows unread.
//
// Threading: pure functions; any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace heathstall::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document. Fails on a syntax error, a duplicate key in any
// object, or anything but white space after the document. The error text is
// the reader's own; what it quotes of the text (the token read last, an
// overflowing number, a duplicate key) is cut to an excerpt (core::excerpt),
// so the text's length never makes a long error. The same holds for `parse`.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Lenient parse (duplicate keys: the last wins); still one document only.
std::expected<Json, std::string> parse(std::string_view text);

// As `parse`, calling `callback` for every event of the reader (the parser
// callback of nlohmann::json: it may look at keys and drop values).
std::expected<Json, std::string> parse(std::string_view text, const Json::parser_callback_t& callback);

// A reader's error text with every part that repeats the text left out (the
// excerpt after "last read:", the number of an overflow, a duplicate key), for
// texts that may hold a secret.
std::string error_without_input(std::string message);

// Compact serialisation; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// The JSON type name used in conversion errors ("string", "object", ...).
std::string type_name(const Json& value);

}  // namespace heathstall::core
