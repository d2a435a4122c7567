// JSON conventions of the native side.
//
// - Values the native side builds (event payloads, stored payload bytes, request
//   bodies, error values) use `Json` (nlohmann::json), whose objects keep their
//   keys in ascending byte order.
// - Records answered to the page keep their declaration order: `OrderedJson`.
// - Strict readers reject duplicate keys and anything after the document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace heathstall::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document. Fails on a syntax error, a duplicate key in any
// object, or anything but white space after the document. The error text is
// the reader's own.
std::expected<Json, std::string> parse_strict(std::string_view text);

// Lenient parse (duplicate keys: the last wins); still one document only.
std::expected<Json, std::string> parse(std::string_view text);

// Compact serialisation; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// The JSON type name used in conversion errors ("string", "object", ...).
std::string type_name(const Json& value);

}  // namespace heathstall::core
