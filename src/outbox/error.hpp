// The single error type of the outbox: database opening, migrations, state,
// queue and session commands, transports, write-back, reaper and instant-message
// reconciliation all fail with a VdkOutboxError.
//
// A value type: immutable once built, movable between threads and tasks.
//
// Threading: none of its own; values cross threads freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/sqlite.hpp"

namespace heathstall::outbox {

// The kinds in their fixed order; the enumerator's value is the kind's index.
enum class OutboxErrorKind : std::uint8_t {
  KeyringUnavailable = 0,
  KeyringBackend = 1,
  Io = 2,
  Sql = 3,
  Pool = 4,
  Migration = 5,
  QuarantineFailed = 6,
  Join = 7,
  AccountMismatch = 8,
  NoSessionContext = 9,
  InvalidArgument = 10,
  PayloadTooLarge = 11,
  NotCancellable = 12,
  Disabled = 13,
  NotFound = 14,
  Backpressure = 15,
};

// The kind's name as written in the JSON form ("KeyringUnavailable" ...).
std::string_view outbox_error_kind_name(OutboxErrorKind kind);

// An error of the connection pool (building it, or no connection in time).
struct PoolError {
  std::string message;
  const std::string& display() const { return message; }
};

class VdkOutboxError {
 public:
  struct KeyringUnavailable {
    std::string entry;
    std::string reason;
  };
  struct KeyringBackend {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  struct Sql {
    std::string text;
  };
  struct Pool {
    std::string text;
  };
  struct Migration {
    std::uint32_t target = 0;
    std::string reason;
  };
  struct QuarantineFailed {
    std::filesystem::path original;
    std::string open_reason;
    std::string move_reason;
  };
  struct Join {
    std::string text;
  };
  struct AccountMismatch {
    std::string presented;
    std::string expected;
  };
  struct NoSessionContext {};
  struct InvalidArgument {
    std::string text;
  };
  struct PayloadTooLarge {
    std::uint64_t actual = 0;
  };
  struct NotCancellable {
    std::string id;
    std::string state;
  };
  struct Disabled {
    std::string text;
  };
  struct NotFound {
    std::string text;
  };
  struct Backpressure {
    std::string channel;
    std::string account_id;
    std::uint64_t pending = 0;
  };

  // Alternatives in the order of OutboxErrorKind.
  using Value = std::variant<KeyringUnavailable, KeyringBackend, Io, Sql, Pool, Migration, QuarantineFailed, Join,
                             AccountMismatch, NoSessionContext, InvalidArgument, PayloadTooLarge, NotCancellable,
                             Disabled, NotFound, Backpressure>;

  // Built from any one alternative: VdkOutboxError(VdkOutboxError::Sql{"..."}).
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, VdkOutboxError>)VdkOutboxError(T&& alternative)
      : value_(std::forward<T>(alternative)) {}

  // Shorthands for the one-text kinds.
  static VdkOutboxError keyring_backend(std::string text) { return KeyringBackend{std::move(text)}; }
  static VdkOutboxError io(std::string text) { return Io{std::move(text)}; }
  static VdkOutboxError sql(std::string text) { return Sql{std::move(text)}; }
  static VdkOutboxError pool(std::string text) { return Pool{std::move(text)}; }
  static VdkOutboxError join(std::string text) { return Join{std::move(text)}; }
  static VdkOutboxError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }
  static VdkOutboxError disabled(std::string text) { return Disabled{std::move(text)}; }
  static VdkOutboxError not_found(std::string text) { return NotFound{std::move(text)}; }
  static VdkOutboxError no_session_context() { return NoSessionContext{}; }

  OutboxErrorKind kind() const { return static_cast<OutboxErrorKind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The fixed display text of the kind with its fields filled in.
  std::string display() const;
  // {"kind": name, "detail": ...}; NoSessionContext has "kind" alone.
  core::Json to_json() const;

  friend bool operator==(const VdkOutboxError& a, const VdkOutboxError& b);

 private:
  Value value_;
};

std::string display_outbox_error(const VdkOutboxError& error);
core::Json outbox_error_to_json(const VdkOutboxError& error);

// The four conversions; each keeps the source error's display text.
VdkOutboxError from_sql_error(const SqlError& error);          // -> Sql
VdkOutboxError from_pool_error(const PoolError& error);        // -> Pool
VdkOutboxError from_io_error(const std::error_code& error);    // -> Io
VdkOutboxError from_join_error(const core::JoinError& error);  // -> Join

template <class T>
using OutboxResult = std::expected<T, VdkOutboxError>;

}  // namespace heathstall::outbox
