// The error value of the chat, model-list and credential commands, and its
// JSON form (the call's rejection value).
//
// Threading: values only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "platform/credential_store.hpp"

namespace heathstall::commands {

enum class AppErrorKind { Keychain, Network, Api, Validation };

struct AppError {
  AppErrorKind kind = AppErrorKind::Network;
  std::string message;
  // Api kind only.
  std::uint16_t status = 0;
  std::string code;
  std::optional<std::string> request_id;
  // Network kind of the streamed chat only: whether its request may have
  // reached the service (false when nothing was sent: name not resolved,
  // refused, no route, connect time-out, a request that could not be
  // formed, a TLS handshake that failed). Written as "reached" when set.
  std::optional<bool> reached;

  static AppError keychain(std::string message);
  static AppError network(std::string message);
  static AppError validation(std::string message);
  static AppError api(std::uint16_t status, std::string code, std::string message,
                      std::optional<std::string> request_id);
  // Kind keychain with the store's error text ("Platform secure storage
  // failure: ..." / "Couldn't access platform secure storage: ...").
  static AppError from(const platform::CredentialError& error);
  // Kind network with the HTTP client's error text.
  static AppError from(const core::HttpError& error);

  friend bool operator==(const AppError&, const AppError&) = default;
};

// The kind's name as the page sees it under "kind".
const char* kind_name(AppErrorKind kind);

// The text of a credential-store error as it reaches the page.
std::string credential_error_text(const platform::CredentialError& error);

// {"kind", "message"} (and "reached" for a network error that carries it)
// or, for api, {"code", "kind", "message", "request_id", "status"}: a
// byte-ordered JSON value; request_id is null when none.
core::Json app_error_to_invoke_error(const AppError& error);

// For `core::Json(error)`.
void to_json(core::Json& out, const AppError& error);

}  // namespace heathstall::commands
