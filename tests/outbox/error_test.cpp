/*
 * Checks that each outbox error kind has a fixed numeric position, a display text and a compact
 * JSON form, using the sixteen-entry table from cases(). The first test walks that table in order,
 * so a case's position must equal its kind's numeric value. The second test checks that numeric
 * detail fields stay unsigned numbers and that NoSessionContext carries no detail. The third test
 * checks that errors converted from SQL, pool, I/O and join errors keep their source text.
 */
#include "outbox/error.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace heathstall::outbox {
namespace {

using E = VdkOutboxError;

// One row of the table: an error plus the exact display text and JSON text it must produce.
struct Case {
  VdkOutboxError error;
  std::string display;
  std::string json;  // compact, keys in byte order
};

// Order is part of the contract: entry i must be the kind whose numeric value is i. A new kind
// needs its case at the matching position and a new count in the test below. Some entries use
// aggregate initialisers such as E::Migration{...} and others use factory functions; the test
// checks both forms the same way.
std::vector<Case> cases() {
  return {
      {E::KeyringUnavailable{"uk.heathstall.vdk.outbox.v1", "no bus"},
       "keyring entry uk.heathstall.vdk.outbox.v1 is unavailable: no bus",
       R"j({"detail":{"entry":"uk.heathstall.vdk.outbox.v1","reason":"no bus"},"kind":"KeyringUnavailable"})j"},
      {E::keyring_backend("denied"), "keyring backend error: denied", R"j({"detail":"denied","kind":"KeyringBackend"})j"},
      {E::io("data_dir unavailable"), "outbox storage I/O error: data_dir unavailable",
       R"j({"detail":"data_dir unavailable","kind":"Io"})j"},
      {E::sql("disk full"), "outbox SQLite error: disk full", R"j({"detail":"disk full","kind":"Sql"})j"},
      {E::pool("timed out"), "outbox connection pool error: timed out", R"j({"detail":"timed out","kind":"Pool"})j"},
      {E::Migration{3, "database at version 4 is newer than this build (3)"},
       "outbox migration error (target version 3): database at version 4 is newer than this build (3)",
       R"j({"detail":{"reason":"database at version 4 is newer than this build (3)","target":3},"kind":"Migration"})j"},
      {E::QuarantineFailed{"/d/outbox.sqlite", "outbox SQLite error: x", "Permission denied"},
       "outbox quarantine failed for /d/outbox.sqlite: open outbox SQLite error: x, move Permission denied",
       R"j({"detail":{"move_reason":"Permission denied","open_reason":"outbox SQLite error: x","original":"/d/outbox.sqlite"},"kind":"QuarantineFailed"})j"},
      {E::join("cancelled"), "outbox async join error: cancelled", R"j({"detail":"cancelled","kind":"Join"})j"},
      {E::AccountMismatch{"a2", "a1"}, "outbox account mismatch: command presented a2, session is a1",
       R"j({"detail":{"expected":"a1","presented":"a2"},"kind":"AccountMismatch"})j"},
      {E::no_session_context(), "outbox session context not set", R"j({"kind":"NoSessionContext"})j"},
      {E::invalid_argument(""), "outbox invalid argument: ", R"j({"detail":"","kind":"InvalidArgument"})j"},
      {E::PayloadTooLarge{262'145}, "outbox payload too large: 262145 bytes exceeds 256 KiB limit",
       R"j({"detail":{"actual":262145},"kind":"PayloadTooLarge"})j"},
      {E::NotCancellable{"01J", "in_flight"}, "outbox row 01J is not cancellable: state=in_flight",
       R"j({"detail":{"id":"01J","state":"in_flight"},"kind":"NotCancellable"})j"},
      {E::disabled(E::sql("file is not a database").display()),
       "outbox disabled: outbox SQLite error: file is not a database",
       R"j({"detail":"outbox SQLite error: file is not a database","kind":"Disabled"})j"},
      {E::not_found("01J"), "outbox row 01J not found", R"j({"detail":"01J","kind":"NotFound"})j"},
      {E::Backpressure{"im", "a1", 5'000}, "outbox back-pressure: 5000 rows already pending for (im, a1)",
       R"j({"detail":{"account_id":"a1","channel":"im","pending":5000},"kind":"Backpressure"})j"},
  };
}

TEST(VdkOutboxError, EveryKindHasItsIndexDisplayTextAndJsonForm) {
  auto all = cases();
  // Without this count, a kind with no case would go unnoticed, because the loop only visits what
  // the table holds.
  ASSERT_EQ(all.size(), 16u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    SCOPED_TRACE(c.display);
    // For example, Migration sits at position 5, so its kind() must convert to 5.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(display_outbox_error(c.error), c.display);
    // dump() with no indent gives compact output. Keys must appear in byte order, so "detail"
    // comes before "kind" and "account_id" before "channel".
    EXPECT_EQ(outbox_error_to_json(c.error).dump(), c.json);
    // The stand-alone kind-name function must agree with the "kind" field of the JSON form for
    // every kind.
    EXPECT_EQ(outbox_error_kind_name(c.error.kind()), outbox_error_to_json(c.error)["kind"].get<std::string>());
  }
}

TEST(VdkOutboxError, NumbersStayNumbersAndNoSessionContextHasNoDetail) {
  // The "detail" key must be absent altogether, not present with a null value.
  EXPECT_FALSE(E(E::no_session_context()).to_json().contains("detail"));
  // Unsigned numbers rule out these fields being written as strings or as signed values.
  EXPECT_TRUE(E(E::Migration{3, "r"}).to_json()["detail"]["target"].is_number_unsigned());
  EXPECT_TRUE(E(E::PayloadTooLarge{262'145}).to_json()["detail"]["actual"].is_number_unsigned());
  EXPECT_TRUE(E(E::Backpressure{"im", "a1", 5'000}).to_json()["detail"]["pending"].is_number_unsigned());
}

TEST(VdkOutboxError, ConversionsKeepTheSourceText) {
  // Only a substring is checked, so the display text may add more around the SQLite message.
  auto sql = from_sql_error(SqlError{26, "file is not a database"});
  EXPECT_EQ(sql.kind(), OutboxErrorKind::Sql);
  EXPECT_NE(sql.display().find("file is not a database"), std::string::npos);

  auto pool = from_pool_error(PoolError{"timed out waiting for connection"});
  EXPECT_EQ(pool.display(), "outbox connection pool error: timed out waiting for connection");

  // The expected text is built from the same error_code's message(), because that text comes from
  // the standard library's error category rather than from the outbox code.
  auto io = from_io_error(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.kind(), OutboxErrorKind::Io);
  EXPECT_EQ(io.display(), "outbox storage I/O error: " + std::make_error_code(std::errc::permission_denied).message());

  auto join = from_join_error(core::JoinError{"blocking task was cancelled"});
  EXPECT_EQ(join.to_json().dump(), R"j({"detail":"blocking task was cancelled","kind":"Join"})j");
}

}  // namespace
}  // namespace heathstall::outbox
