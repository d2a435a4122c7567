// A quick stand-in for the vault's Argon2 hash: the vault only needs 32 bytes
// of key that depend on the password.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/vault.hpp"

namespace heathstall::test {

inline shell::PasswordHasher quick_hasher() {
  return [](std::string_view password) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::vector<std::uint8_t> key(32);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       nullptr, 0);
    return key;
  };
}

}  // namespace heathstall::test
