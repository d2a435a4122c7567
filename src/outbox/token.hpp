// The claims of the session's access token, read as the page reads them: the
// middle part of a JSON Web Token, base64url-decoded and parsed as a JSON
// object, without checking the signature (the service checks it). The one
// place where the outbox looks inside a token.
//
// Threading: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace heathstall::outbox {

// The claims object of `token`; absent when it has no middle part, or that
// part is not base64url of a UTF-8 JSON object.
std::optional<core::Json> token_claims(std::string_view token);

// The `sub` claim (the user id), when it is a non-empty text.
std::optional<std::string> token_subject(std::string_view token);

}  // namespace heathstall::outbox
