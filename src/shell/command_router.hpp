// The running of the program's own commands: a table maps each name to a
// coroutine that obtains the command's parameters from the call's arguments
// (`json_param`) and the registered objects (`managed`), returns the first
// rejection, runs the command and ends with `to_outcome(co_await ...)`. The
// program's table is lib/router.cpp; this is the part any table uses.
//
// Threading: `route_command` runs on the thread that delivers the call (the
// GTK thread) and only starts the task; it never waits and never blocks. Each
// call is one task of its own on the runtime; calls are not ordered with
// respect to each other. A table is immutable once built.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/json_args.hpp"
#include "core/runtime.hpp"
#include "shell/call.hpp"
#include "shell/managed_state.hpp"

namespace heathstall::shell {

// How a call ends: the value resolves the call, the error rejects it. The
// value is ordered JSON so that an answered record reaches the page with its
// fields in declaration order; values built as `core::Json` convert to it with
// their keys in byte order, as they were.
using Outcome = std::expected<core::OrderedJson, core::Json>;

// The rejection texts of parameters.
// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// "state not managed for field `{key}` on command `{name}`. You must register the state before using this command"
std::string state_not_managed(std::string_view command, std::string_view key);

// What a command's task sees of its call: the call itself (held by the task's
// frame for the whole run of the command) and the objects registered for the
// commands. A view: it copies nothing.
class CommandContext {
 public:
  CommandContext(const Call& call, const ManagedState& state) : call_(&call), state_(&state) {}

  const std::string& name() const { return call_->command; }
  const Call& call() const { return *call_; }
  // The value under a top-level key; nullptr when the key is absent or the
  // arguments are not an object.
  const core::Json* find(std::string_view key) const;
  const ManagedState& state() const { return *state_; }
  // The channel a {"__channel": id} value refers to; nullptr otherwise.
  core::ChannelPtr open_channel(const core::Json& value) const { return call_->channel(value); }

 private:
  const Call* call_;
  const ManagedState* state_;
};

// Conversion of one top-level JSON parameter; the error is the reason text.
// Specialise for a parameter type, or pass a converter to `json_param`.
template <class T>
struct ParamConverter;

template <>
struct ParamConverter<std::string> {
  static std::expected<std::string, std::string> convert(const core::Json& value, const CommandContext&) {
    return core::args::as_string(value);
  }
};

// Any JSON value, taken as it stands (a structure read by the command itself).
template <>
struct ParamConverter<core::Json> {
  static std::expected<core::Json, std::string> convert(const core::Json& value, const CommandContext&) {
    return value;
  }
};

// A per-call streaming channel that the page created for this call.
template <>
struct ParamConverter<core::ChannelPtr> {
  static std::expected<core::ChannelPtr, std::string> convert(const core::Json& value, const CommandContext& ctx) {
    auto channel = ctx.open_channel(value);
    if (channel == nullptr) return std::unexpected(core::args::invalid_type(value, "a channel reference"));
    return channel;
  }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
concept HasMemberToJson = requires(const T& value) {
  { value.to_json() } -> std::convertible_to<core::Json>;
};
template <class T>
concept HasMemberToOrderedJson = requires(const T& value) {
  { value.to_ordered_json() } -> std::convertible_to<core::OrderedJson>;
};

template <class T, class Convert>
std::expected<T, core::Json> take_param(const CommandContext& ctx, std::string_view key, Convert&& convert) {
  const core::Json* value = ctx.find(key);
  if constexpr (IsOptional<T>::value) {
    // An optional parameter takes an absent key or null as "none".
    if (value == nullptr || value->is_null()) return T();
    auto converted = convert(*value);
    if (!converted) return std::unexpected(core::Json(invalid_args(ctx.name(), key, converted.error())));
    return T(std::move(*converted));
  } else {
    if (value == nullptr) {
      return std::unexpected(core::Json(invalid_args(ctx.name(), key, core::args::missing_key(ctx.name(), key))));
    }
    auto converted = convert(*value);
    if (!converted) return std::unexpected(core::Json(invalid_args(ctx.name(), key, converted.error())));
    return T(std::move(*converted));
  }
}
}  // namespace detail

// A JSON parameter under `key`, converted by ParamConverter<T>. A std::optional
// parameter may be absent or null. The error is the call's rejection value.
template <class T>
std::expected<T, core::Json> json_param(const CommandContext& ctx, std::string_view key) {
  using Inner = typename std::conditional_t<detail::IsOptional<T>::value, T, std::optional<T>>::value_type;
  return detail::take_param<T>(ctx, key,
                               [&ctx](const core::Json& v) { return ParamConverter<Inner>::convert(v, ctx); });
}

// A JSON parameter converted by `convert(const Json&) -> std::expected<U, std::string>`
// (structures under "args": the reason names "struct {Name}").
template <class T, class Convert>
std::expected<T, core::Json> json_param(const CommandContext& ctx, std::string_view key, Convert convert) {
  return detail::take_param<T>(ctx, key, convert);
}

// A managed object registered by type; `key` only names it in the rejection.
template <class T>
std::expected<std::shared_ptr<T>, core::Json> managed(const CommandContext& ctx, std::string_view key) {
  auto object = ctx.state().get<T>();
  if (object == nullptr) return std::unexpected(core::Json(state_not_managed(ctx.name(), key)));
  return object;
}

// The JSON form of a command's value (null for none), a record's fields in
// declaration order: a member `to_ordered_json()`, else a member `to_json()`
// (keys in byte order), else the JSON conversion
// (`to_json(Json&, const T&)`); a list answers its elements so.
template <class T>
core::OrderedJson to_answer(const T& value) {
  if constexpr (detail::IsOptional<T>::value) {
    return value ? to_answer(*value) : core::OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<T, core::OrderedJson>) {
    return value;
  } else if constexpr (std::is_same_v<T, core::Json>) {
    return core::OrderedJson(value);
  } else if constexpr (detail::HasMemberToOrderedJson<T>) {
    return value.to_ordered_json();
  } else if constexpr (detail::HasMemberToJson<T>) {
    return core::OrderedJson(value.to_json());
  } else if constexpr (detail::IsVector<T>::value) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& element : value) list.push_back(to_answer(element));
    return list;
  } else {
    return core::OrderedJson(core::Json(value));
  }
}

// The JSON form of a command's error: a member `to_json()`, else the JSON
// conversion (object keys in byte order, as the native side builds values).
template <class E>
core::Json to_rejection(const E& error) {
  if constexpr (detail::HasMemberToJson<E>) {
    return error.to_json();
  } else {
    return core::Json(error);
  }
}

// A command's result as the call's outcome: a std::expected resolves with its
// value's JSON form (null for void) or rejects with its error's; any other
// value resolves.
template <class R>
Outcome to_outcome(R&& result) {
  using Result = std::remove_cvref_t<R>;
  if constexpr (detail::IsExpected<Result>::value) {
    if (!result) return Outcome(std::unexpect, to_rejection(result.error()));
    if constexpr (std::is_void_v<typename Result::value_type>) {
      return Outcome(core::OrderedJson(nullptr));
    } else {
      return Outcome(to_answer(*result));
    }
  } else {
    return Outcome(to_answer(result));
  }
}

// One command: obtains its parameters from the context and runs the command.
using CommandFn = std::function<core::Task<Outcome>(CommandContext& ctx)>;
// Command name (matched byte for byte) -> command.
using CommandTable = std::unordered_map<std::string, CommandFn>;

// Starts the task for `call` and returns true when its name is in `table`:
// the task then holds the call (moved from `call`) and answers it. Returns
// false, the call untouched and unanswered, otherwise. `state` must outlive
// every task.
bool route_command(core::Runtime& rt, const ManagedState& state, Call&& call, const CommandTable& table);

}  // namespace heathstall::shell
