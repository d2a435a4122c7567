// Identifier hashing for trace events: structured events carry a salted
// digest of a conversation id instead of the id itself.
//
// Threading: callable from any thread (the salt slot is read under its own
// lock).
#pragma once

#include <string>
#include <string_view>

namespace heathstall::outbox {

// 16 lowercase hex characters: the first 8 bytes of SHA-256(salt || id), the
// salt being the process-wide salt slot's text or the fallback "nul-pep".
// Never fails.
std::string hash_id(std::string_view id);

}  // namespace heathstall::outbox
