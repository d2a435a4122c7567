// The vault's salt file and the password-to-key function that start-up hands
// to the shell's encrypted-vault plugin.
//
// Threading: the salt is read once at start-up on the main thread; the key
// functions are pure and run on the vault's queue on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity.hpp"

namespace heathstall::lib {

inline constexpr std::string_view kAppFolderName = identity::kIdentifier;
inline constexpr std::string_view kVaultSaltFileName = "stronghold_salt";
inline constexpr std::size_t kVaultSaltBytes = 16;

using VaultSalt = std::array<std::uint8_t, kVaultSaltBytes>;

// "uk.heathstall.desktop/stronghold_salt" under the local application-data
// folder, or under "." when that folder cannot be resolved.
std::filesystem::path vault_salt_path();

// Reads the 16-byte salt file; a missing or unreadable file, or one of another
// length, is replaced by 16 fresh random bytes (folder creation and write
// failures are ignored: the fresh bytes are this process's salt either way).
// Fails only when the random source fails, with the message start-up prints
// before it exits with status 101. Blocking file I/O: start-up path only.
std::expected<VaultSalt, std::string> load_or_create_vault_salt();

// Argon2id as libargon2 computes it (version 0x13); empty secret/associated
// data mean none. Failures carry libargon2's error text.
struct Argon2idInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t passes = 3;
  std::uint32_t memory_kib = 65'536;
  std::uint32_t lanes = 4;
  std::size_t output_bytes = 32;
};
std::expected<std::vector<std::uint8_t>, std::string> argon2id(const Argon2idInput& input);

inline constexpr std::string_view kVaultKeyDerivationFailed = "Argon2 key derivation failed";

// The vault key of a password: Argon2id v0x13, 65,536 KiB, 3 passes, 4 lanes,
// the salt, no secret or associated data, 32 bytes. The only failure text is
// "Argon2 key derivation failed".
std::expected<std::vector<std::uint8_t>, std::string> hash_vault_password(const VaultSalt& salt,
                                                                          std::string_view password);

// `hash_vault_password` bound to its own copy of the salt; immutable, so it may
// be called from any thread at any time.
class VaultPasswordHasher {
 public:
  explicit VaultPasswordHasher(const VaultSalt& salt) : salt_(salt) {}
  std::expected<std::vector<std::uint8_t>, std::string> operator()(std::string_view password) const {
    return hash_vault_password(salt_, password);
  }

 private:
  VaultSalt salt_;
};

}  // namespace heathstall::lib
