/*
 * Makes and keeps the vault's salt and derives the vault key from a password. The salt is read
 * from a fixed-length file in the program's local data folder. When no such file can be read, a
 * fresh random salt is made and saved there, and it is used even if saving fails. `argon2id` fills
 * a libargon2 context from an `Argon2idInput`. `hash_vault_password` calls it with that input's
 * default costs and this salt.
 */
#include "lib/vault_key.hpp"

#include <argon2.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/try.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"

namespace heathstall::lib {
namespace {

// The whole file when it is exactly the salt's length; nothing otherwise.
std::optional<VaultSalt> read_salt_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than needed tells a longer file apart.
  std::array<char, kVaultSaltBytes + 1> buffer{};
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Only a file of exactly kVaultSaltBytes bytes is accepted. A shorter file reads fewer bytes,
  // and a longer one fills all kVaultSaltBytes + 1 of the buffer, so both give nothing.
  if (in.bad() || in.gcount() != static_cast<std::streamsize>(kVaultSaltBytes)) return std::nullopt;
  VaultSalt salt{};
  for (std::size_t i = 0; i < kVaultSaltBytes; ++i) salt[i] = static_cast<std::uint8_t>(buffer[i]);
  return salt;
}

void try_write_salt_file(const std::filesystem::path& path, const VaultSalt& salt) {
  std::error_code ec;
  // The error code is dropped; a folder that could not be made shows up as the open below failing.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Open and write failures are not reported, and the caller still gets the salt.
  if (!out) return;
  out.write(reinterpret_cast<const char*>(salt.data()), static_cast<std::streamsize>(salt.size()));
}

}  // namespace

std::filesystem::path vault_salt_path() {
  const auto local = platform::known_folders().local_app_data();
  // Without a local data folder, the path is relative to the current directory.
  const std::filesystem::path base = local ? *local : std::filesystem::path(".");
  return base / kAppFolderName / kVaultSaltFileName;
}

std::expected<VaultSalt, std::string> load_or_create_vault_salt() {
  const std::filesystem::path path = vault_salt_path();
  // A file of the wrong length is treated like a missing one: a new salt replaces it, because the
  // write truncates.
  if (auto existing = read_salt_file(path)) return *existing;

  VaultSalt salt{};
  HS_CHECK(platform::random_source().fill(std::as_writable_bytes(std::span(salt))),
           core::prefix_error("Failed to generate random salt: "));
  try_write_salt_file(path, salt);
  return salt;
}

std::expected<std::vector<std::uint8_t>, std::string> argon2id(const Argon2idInput& input) {
  std::vector<std::uint8_t> out(input.output_bytes);
  // libargon2 takes non-const pointers but does not write through the inputs
  // (no ARGON2_FLAG_CLEAR_* flags are set).
  auto mutable_ptr = [](std::span<const std::uint8_t> s) {
    // Empty inputs go in as null pointers with length 0.
    return s.empty() ? nullptr : const_cast<std::uint8_t*>(s.data());
  };
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = mutable_ptr(input.password);
  ctx.pwdlen = static_cast<std::uint32_t>(input.password.size());
  ctx.salt = mutable_ptr(input.salt);
  ctx.saltlen = static_cast<std::uint32_t>(input.salt.size());
  ctx.secret = mutable_ptr(input.secret);
  ctx.secretlen = static_cast<std::uint32_t>(input.secret.size());
  ctx.ad = mutable_ptr(input.associated_data);
  ctx.adlen = static_cast<std::uint32_t>(input.associated_data.size());
  ctx.t_cost = input.passes;
  ctx.m_cost = input.memory_kib;
  ctx.lanes = input.lanes;
  // One thread is used per lane.
  ctx.threads = input.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hash_vault_password(const VaultSalt& salt,
                                                                          std::string_view password) {
  Argon2idInput input;
  input.password = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  input.salt = salt;
  auto key = argon2id(input);
  // The library's own message is replaced by the fixed kVaultKeyDerivationFailed text.
  if (!key) return std::unexpected(std::string(kVaultKeyDerivationFailed));
  return key;
}

}  // namespace heathstall::lib
