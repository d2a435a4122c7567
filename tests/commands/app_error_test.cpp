/*
 * Checks that each AppError kind turns into the same compact JSON through
 * app_error_to_invoke_error and through the Json conversion. It also checks that credential and
 * HTTP errors convert into keychain and network errors that keep their source text.
 */
#include "commands/app_error.hpp"

#include <gtest/gtest.h>

namespace heathstall::commands {
namespace {

// Builds a network error and then sets reached. The table can then show that the member appears in
// the JSON, as true or as false, only in these cases.
AppError network_reached(std::string message, bool reached) {
  AppError e = AppError::network(std::move(message));
  e.reached = reached;
  return e;
}

TEST(AppErrorJson, KindsAndTheirMembers) {
  struct Case {
    AppError error;
    const char* text;
  };
  // Keys come out in byte order, so code comes before kind and request_id before status. An absent
  // request id prints as null, and the last case escapes quotes, backslashes and line breaks while
  // its UTF-8 bytes pass through raw.
  const Case cases[] = {
      {AppError::keychain("k"), R"({"kind":"keychain","message":"k"})"},
      {AppError::network("n"), R"({"kind":"network","message":"n"})"},
      {AppError::validation("v"), R"({"kind":"validation","message":"v"})"},
      {AppError::api(429, "rate_limit", "slow down", std::nullopt),
       R"({"code":"rate_limit","kind":"api","message":"slow down","request_id":null,"status":429})"},
      {AppError::api(500, "HTTP_500", "x", "req-9"),
       R"({"code":"HTTP_500","kind":"api","message":"x","request_id":"req-9","status":500})"},
      {network_reached("s", true), R"({"kind":"network","message":"s","reached":true})"},
      {network_reached("r", false), R"({"kind":"network","message":"r","reached":false})"},
      {AppError::network("quote \" back \\ line\n\xC3\xA9"),
       "{\"kind\":\"network\",\"message\":\"quote \\\" back \\\\ line\\n\xC3\xA9\"}"},
  };
  // Both conversions must give byte-for-byte the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(core::dump_compact(app_error_to_invoke_error(c.error)), c.text);
    EXPECT_EQ(core::dump_compact(core::Json(c.error)), c.text);
  }
}

TEST(AppErrorJson, ConversionsCarryTheSourceText) {
  using platform::CredentialErrorKind;
  // A credential error gets a prefix that depends on its kind, while an HTTP error's text becomes
  // the network message unchanged.
  EXPECT_EQ(AppError::from(platform::CredentialError{CredentialErrorKind::Failure, "boom"}),
            AppError::keychain("Platform secure storage failure: boom"));
  EXPECT_EQ(AppError::from(platform::CredentialError{CredentialErrorKind::Unavailable, "no bus"}),
            AppError::keychain("Couldn't access platform secure storage: no bus"));
  EXPECT_EQ(AppError::from(core::HttpError{core::HttpErrorKind::NoAnswer, "Couldn't connect"}),
            AppError::network("Couldn't connect"));
}

}  // namespace
}  // namespace heathstall::commands
