// Early return of an error, as SerenityOS's TRY does for ErrorOr: a function
// that returns std::expected hands on the error of a step it calls, and goes on
// with the step's value otherwise.
//
//   HS_TRY(stmt, conn.prepare(sql), from_sql_error);   // stmt: the std::expected, known to hold a value
//   HS_CHECK(stmt->bind_text(1, id), from_sql_error);  // the value, if any, is not needed
//   HS_CO_TRY / HS_CO_CHECK: the same in a coroutine (co_return).
//
// The optional last argument maps the step's error to the caller's error
// type; without it the error is returned as it is. core::prefix_error(text)
// is the map that puts a fixed text before an error text. An expression with a comma
// outside parentheses (a template argument list) must be put in parentheses.
//
// Threading: none of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

namespace heathstall::core::detail {

template <class R>
decltype(auto) try_error(R&& result) {
  return std::forward<R>(result).error();
}

template <class R, class Map>
decltype(auto) try_error(R&& result, Map&& map) {
  return std::invoke(std::forward<Map>(map), std::forward<R>(result).error());
}

}  // namespace heathstall::core::detail

namespace heathstall::core {

// A map for HS_TRY and HS_CHECK: the error text with `prefix` before it.
inline auto prefix_error(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& error) { return prefix + error; };
}

}  // namespace heathstall::core

// Binds `var` to the std::expected that `expr` gives; returns its error (mapped
// by the optional third argument) from the enclosing function when it has one.
#define HS_TRY(var, expr, ...) \
  auto var = (expr);           \
  if (!var) return std::unexpected(::heathstall::core::detail::try_error(std::move(var) __VA_OPT__(, ) __VA_ARGS__))

// Returns the error of `expr` (mapped by the optional second argument) when it
// has one; its value is not kept.
#define HS_CHECK(expr, ...)                                                                              \
  do {                                                                                                   \
    auto hs_check_result = (expr);                                                                       \
    if (!hs_check_result) {                                                                              \
      return std::unexpected(                                                                            \
          ::heathstall::core::detail::try_error(std::move(hs_check_result) __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                    \
  } while (false)

// HS_TRY and HS_CHECK for coroutines.
#define HS_CO_TRY(var, expr, ...) \
  auto var = (expr);              \
  if (!var) co_return std::unexpected(::heathstall::core::detail::try_error(std::move(var) __VA_OPT__(, ) __VA_ARGS__))

#define HS_CO_CHECK(expr, ...)                                                                           \
  do {                                                                                                   \
    auto hs_check_result = (expr);                                                                       \
    if (!hs_check_result) {                                                                              \
      co_return std::unexpected(                                                                         \
          ::heathstall::core::detail::try_error(std::move(hs_check_result) __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                    \
  } while (false)
