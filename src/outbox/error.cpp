/*
 * Renders an outbox error as display text or as JSON, names its kinds, compares two errors, and
 * wraps SQLite, pool, I/O and join errors into the outbox type. Both display and to_json dispatch
 * with std::visit over one lambda per alternative, gathered by the Overloaded helper. If the
 * variant gains an alternative with no lambda here, the build fails rather than the new kind going
 * unhandled at run time. Kind names come from a table indexed by the variant's index, so the
 * table, the enum and the variant must keep one order.
 */
#include "outbox/error.hpp"

#include <fmt/format.h>

#include <array>

namespace heathstall::outbox {

namespace {

// Index i names OutboxErrorKind value i, so reordering this table without the enum makes the JSON
// "kind" give the wrong name.
constexpr std::array<std::string_view, 16> kKindNames = {
    "KeyringUnavailable", "KeyringBackend",   "Io",       "Sql",           "Pool",          "Migration",
    "QuarantineFailed",   "Join",             "AccountMismatch", "NoSessionContext", "InvalidArgument",
    "PayloadTooLarge",    "NotCancellable",   "Disabled", "NotFound",      "Backpressure",
};

// Inherits every lambda's call operator, so one object has a call for each alternative std::visit
// may pass it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{lambda, lambda, ...} deduce its base classes from the lambdas it is given.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

using E = VdkOutboxError;

}  // namespace

std::string_view outbox_error_kind_name(OutboxErrorKind kind) {
  // A kind cast from a byte outside 0..15, for example 16, reads as "Unknown" instead of indexing
  // past the table.
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

std::string VdkOutboxError::display() const {
  return std::visit(
      Overloaded{
          [](const E::KeyringUnavailable& e) {
            // Each text names the kind and carries every field of its alternative, which the
            // equality below relies on.
            return fmt::format("keyring entry {} is unavailable: {}", e.entry, e.reason);
          },
          [](const E::KeyringBackend& e) { return "keyring backend error: " + e.text; },
          [](const E::Io& e) { return "outbox storage I/O error: " + e.text; },
          [](const E::Sql& e) { return "outbox SQLite error: " + e.text; },
          [](const E::Pool& e) { return "outbox connection pool error: " + e.text; },
          [](const E::Migration& e) {
            return fmt::format("outbox migration error (target version {}): {}", e.target, e.reason);
          },
          [](const E::QuarantineFailed& e) {
            return fmt::format("outbox quarantine failed for {}: open {}, move {}", e.original.string(), e.open_reason,
                               e.move_reason);
          },
          [](const E::Join& e) { return "outbox async join error: " + e.text; },
          [](const E::AccountMismatch& e) {
            return fmt::format("outbox account mismatch: command presented {}, session is {}", e.presented,
                               e.expected);
          },
          [](const E::NoSessionContext&) { return std::string("outbox session context not set"); },
          [](const E::InvalidArgument& e) { return "outbox invalid argument: " + e.text; },
          [](const E::PayloadTooLarge& e) {
            // Only the byte count comes from the error; the 256 KiB in the message is fixed
            // wording.
            return fmt::format("outbox payload too large: {} bytes exceeds 256 KiB limit", e.actual);
          },
          [](const E::NotCancellable& e) {
            return fmt::format("outbox row {} is not cancellable: state={}", e.id, e.state);
          },
          [](const E::Disabled& e) { return "outbox disabled: " + e.text; },
          [](const E::NotFound& e) { return fmt::format("outbox row {} not found", e.text); },
          [](const E::Backpressure& e) {
            return fmt::format("outbox back-pressure: {} rows already pending for ({}, {})", e.pending, e.channel,
                               e.account_id);
          },
      },
      value_);
}

core::Json VdkOutboxError::to_json() const {
  // "kind" is always set; "detail" is a plain string for the one-text kinds and an object for the
  // kinds with several fields.
  core::Json out = core::Json::object();
  out["kind"] = std::string(outbox_error_kind_name(kind()));
  std::visit(Overloaded{
                 [&](const E::KeyringUnavailable& e) {
                   out["detail"] = core::Json{{"entry", e.entry}, {"reason", e.reason}};
                 },
                 [&](const E::KeyringBackend& e) { out["detail"] = e.text; },
                 [&](const E::Io& e) { out["detail"] = e.text; },
                 [&](const E::Sql& e) { out["detail"] = e.text; },
                 [&](const E::Pool& e) { out["detail"] = e.text; },
                 [&](const E::Migration& e) {
                   out["detail"] = core::Json{{"target", e.target}, {"reason", e.reason}};
                 },
                 [&](const E::QuarantineFailed& e) {
                   out["detail"] = core::Json{{"original", e.original.string()},
                                              {"open_reason", e.open_reason},
                                              {"move_reason", e.move_reason}};
                 },
                 [&](const E::Join& e) { out["detail"] = e.text; },
                 [&](const E::AccountMismatch& e) {
                   out["detail"] = core::Json{{"presented", e.presented}, {"expected", e.expected}};
                 },
                 [&](const E::NoSessionContext&) {},
                 [&](const E::InvalidArgument& e) { out["detail"] = e.text; },
                 [&](const E::PayloadTooLarge& e) { out["detail"] = core::Json{{"actual", e.actual}}; },
                 [&](const E::NotCancellable& e) {
                   out["detail"] = core::Json{{"id", e.id}, {"state", e.state}};
                 },
                 [&](const E::Disabled& e) { out["detail"] = e.text; },
                 [&](const E::NotFound& e) { out["detail"] = e.text; },
                 [&](const E::Backpressure& e) {
                   out["detail"] =
                       core::Json{{"channel", e.channel}, {"account_id", e.account_id}, {"pending", e.pending}};
                 },
             },
             value_);
  return out;
}

bool operator==(const VdkOutboxError& a, const VdkOutboxError& b) {
  // Two errors are equal when their kind and rendered text match; since every field appears in the
  // text, errors with equal fields always compare equal.
  return a.kind() == b.kind() && a.display() == b.display();
}

std::string display_outbox_error(const VdkOutboxError& error) { return error.display(); }

core::Json outbox_error_to_json(const VdkOutboxError& error) { return error.to_json(); }

// Only the source's display text survives, so callers cannot tell SQLite failures apart after this
// point except by that text.
VdkOutboxError from_sql_error(const SqlError& error) { return E::Sql{error.display()}; }

VdkOutboxError from_pool_error(const PoolError& error) { return E::Pool{error.display()}; }

// An error_code keeps only its message; its value and category are dropped, so callers cannot
// branch on them after conversion.
VdkOutboxError from_io_error(const std::error_code& error) { return E::Io{error.message()}; }

// The join error's message becomes the Join kind's text unchanged.
VdkOutboxError from_join_error(const core::JoinError& error) { return E::Join{error.message}; }

}  // namespace heathstall::outbox
