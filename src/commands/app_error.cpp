/*
 * Builds AppError values and turns them into the JSON the page receives as a call's rejection.
 * Each factory sets only the kind and the fields that kind uses, leaving the others at their
 * defaults. The two from overloads map a credential-store error onto keychain and an HTTP-client
 * error onto network. kind_name and app_error_to_invoke_error give the wire form, and to_json lets
 * core::Json(error) use it.
 */
#include "commands/app_error.hpp"

#include <utility>

namespace heathstall::commands {

AppError AppError::keychain(std::string message) {
  AppError e;
  e.kind = AppErrorKind::Keychain;
  e.message = std::move(message);
  return e;
}

AppError AppError::network(std::string message) {
  AppError e;
  e.kind = AppErrorKind::Network;
  e.message = std::move(message);
  return e;
}

AppError AppError::validation(std::string message) {
  AppError e;
  e.kind = AppErrorKind::Validation;
  e.message = std::move(message);
  return e;
}

AppError AppError::api(std::uint16_t status, std::string code, std::string message,
                       std::optional<std::string> request_id) {
  AppError e;
  e.kind = AppErrorKind::Api;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.request_id = std::move(request_id);
  return e;
}

// Only Unavailable gets the "Couldn't access" text; NotFound and Failure fall through to the
// generic text, so Failure with message "locked" gives "Platform secure storage failure: locked".
std::string credential_error_text(const platform::CredentialError& error) {
  switch (error.kind) {
    case platform::CredentialErrorKind::Unavailable:
      return "Couldn't access platform secure storage: " + error.message;
    case platform::CredentialErrorKind::NotFound:
    case platform::CredentialErrorKind::Failure:
      break;
  }
  return "Platform secure storage failure: " + error.message;
}

AppError AppError::from(const platform::CredentialError& error) { return keychain(credential_error_text(error)); }

AppError AppError::from(const core::HttpError& error) { return network(error.message); }

const char* kind_name(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::Keychain:
      return "keychain";
    case AppErrorKind::Network:
      return "network";
    case AppErrorKind::Api:
      return "api";
    case AppErrorKind::Validation:
      return "validation";
  }
  // Reached only for a value outside the four enumerators, which is reported as network.
  return "network";
}

core::Json app_error_to_invoke_error(const AppError& error) {
  core::Json out = core::Json::object();
  out["kind"] = kind_name(error.kind);
  out["message"] = error.message;
  // "reached" is written only for a network error that set it; status, code and request_id are
  // written only for api.
  if (error.kind == AppErrorKind::Network && error.reached) out["reached"] = *error.reached;
  if (error.kind == AppErrorKind::Api) {
    out["status"] = error.status;
    out["code"] = error.code;
    out["request_id"] = error.request_id ? core::Json(*error.request_id) : core::Json(nullptr);
  }
  return out;
}

void to_json(core::Json& out, const AppError& error) { out = app_error_to_invoke_error(error); }

}  // namespace heathstall::commands
