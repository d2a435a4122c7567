// Conversion of command arguments from JSON, with the reason texts the bridge
// puts into "invalid args `{key}` for command `{name}`: {reason}".
//
// Reasons follow one style everywhere:
//   missing field `channel`
//   invalid type: integer `5`, expected a string
//   invalid type: string "x", expected struct EnqueueArgs
// Optional fields take JSON null as absent; unknown keys are ignored.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace heathstall::core::args {

// How a JSON value is named in a type error: integer `5`, string "x", map, ...
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string missing_field(std::string_view name);
// The reason for a top-level parameter that the argument object lacks.
std::string missing_key(std::string_view command, std::string_view key);

// The value must be an object; the reason names "struct {name}".
std::expected<const Json*, std::string> require_struct(const Json& value, std::string_view struct_name);

// Fields of an object (a member that is absent, or null for the optional forms).
std::expected<std::string, std::string> required_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object, std::string_view key);
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view key);
std::expected<std::int64_t, std::string> required_i64(const Json& object, std::string_view key);
std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(const Json& object,
                                                                                         std::string_view key);
// A member that may hold any JSON value; absent is an error.
std::expected<Json, std::string> required_value(const Json& object, std::string_view key);

// Converts a whole value (a top-level parameter) to a text.
std::expected<std::string, std::string> as_string(const Json& value);

}  // namespace heathstall::core::args
