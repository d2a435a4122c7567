/*
 * Converts members of a command's argument object into typed values, giving either the value or a
 * reason text. Each field reader finds its key through `member`, which treats a non-object as
 * having no members, and then checks the JSON type and range itself. `required_i64` rules out
 * absence and null and then reuses `optional_i64`. Every type error goes through `invalid_type`
 * and `describe_unexpected`, so it reads "invalid type: <what was found>, expected <what was
 * wanted>".
 */
#include "core/json_args.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/try.hpp"

namespace heathstall::core::args {
namespace {

// Returns null both for a missing key and for a value that is not an object, so a caller reports a
// non-object argument as a missing field.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Floats and strings are printed with `dump()`, so a string keeps its JSON quotes and escapes
// (string "x"). Arrays and objects are named without their contents.
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Returns a pointer to `value` itself, so the caller's JSON must outlive the result.
std::expected<const Json*, std::string> require_struct(const Json& value, std::string_view struct_name) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name)));
  return &value;
}

// Only a JSON string is accepted; a number such as 5 is not turned into text but gives "invalid
// type: integer `5`, expected a string".
std::expected<std::string, std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::string, std::string> required_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr) return std::unexpected(missing_field(key));
  return as_string(*m);
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  // A present null reads as absent here, as in the other optional forms.
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  HS_TRY(s, as_string(*m));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || m->is_null()) return std::optional<std::int64_t>();
  if (m->is_number_integer()) return std::optional<std::int64_t>(m->get<std::int64_t>());
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return std::unexpected(invalid_type(*m, "i64"));
}

std::expected<std::int64_t, std::string> required_i64(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr) return std::unexpected(missing_field(key));
  // Unlike `optional_i64`, a present null is a type error here. Once absence and null are ruled
  // out, the optional form either fails or holds a value, so `**v` is defined.
  if (m->is_null()) return std::unexpected(invalid_type(*m, "i64"));
  HS_TRY(v, optional_i64(object, key));
  return **v;
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || m->is_null()) return std::optional<std::uint32_t>();
  // A non-negative value is read as unsigned and then range-checked: 4294967295 passes, and
  // 4294967296 gives "invalid value: integer `4294967296`, expected u32".
  if (m->is_number_unsigned() || (m->is_number_integer() && m->get<std::int64_t>() >= 0)) {
    const auto u = m->get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max())
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(u));
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", u));
  }
  // A negative integer such as -1 reports its value ("invalid value: integer `-1`, expected u32")
  // rather than a type error.
  if (m->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", m->get<std::int64_t>()));
  }
  return std::unexpected(invalid_type(*m, "u32"));
}

std::expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(const Json& object,
                                                                                         std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || m->is_null()) return std::optional<std::vector<std::string>>();
  if (!m->is_array()) return std::unexpected(invalid_type(*m, "a sequence"));
  std::vector<std::string> out;
  out.reserve(m->size());
  // The first item that is not a string ends the loop with its reason; no partial list is
  // returned.
  for (const auto& item : *m) {
    HS_TRY(s, as_string(item));
    out.push_back(std::move(*s));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Any present value is returned, null included; only a missing key fails.
std::expected<Json, std::string> required_value(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr) return std::unexpected(missing_field(key));
  return *m;
}

}  // namespace heathstall::core::args
