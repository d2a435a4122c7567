// The encrypted secrets vault: one snapshot file per vault, holding clients,
// each a set of store records (name -> bytes).
//
// File format (all of it ours):
//   "HSVAULT" 0x00 | version byte 0x01 | 24-byte nonce | ciphertext
// The ciphertext is XChaCha20-Poly1305 (IETF) of the snapshot, with the first
// 9 bytes as associated data, under the 32-byte key that the start-up
// sequence's password hasher derives from the vault password. Snapshot:
//   u32 client count, then per client: u32 name length, name, u32 record count,
//   then per record: u32 key length, key, u32 value length, value
// (u32 little-endian). A wrong password and a damaged file both fail the
// authentication and leave the file untouched.
//
// Keys, decrypted snapshots and record values live in libsodium's guarded
// memory (locked, guard pages, zeroed when released).
//
// Commands of the "vault" group and the arguments the page sends:
//   initialize        {snapshotPath, password}            -> null (opens; a missing file is a new vault)
//   create_client     {snapshotPath, client}              -> null
//   load_client       {snapshotPath, client}              -> null (fails for an unknown client)
//   get_store_record  {snapshotPath, client, key}         -> [bytes...] or null when absent
//   save_store_record {snapshotPath, client, key, value: [bytes...]} -> null
//   save              {snapshotPath}                      -> null (written atomically)
// execute_procedure and save_secret are refused as not supported.
// snapshotPath is a file in the application's folder under the roaming
// application-data folder, given as a name or as an absolute path there.
//
// Threading: VaultSet is not thread-safe; the facility runs it on a serial
// queue of the runtime's blocking pool (key derivation is slow and must not
// hold the GTK thread), one command after another in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/facility.hpp"
#include "shell/plugins/store.hpp"

namespace heathstall::shell {

inline constexpr std::string_view kVaultWrongPassword = "vault password is incorrect or the vault file is damaged";

// The vault's password-to-key function.
using PasswordHasher = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::string_view)>;

// Bytes in guarded memory (sodium_malloc), zeroed and freed at the end.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  bool valid() const { return data_ != nullptr || size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One open vault.
class Vault {
 public:
  using Records = std::map<std::string, SecretBytes>;
  using Clients = std::map<std::string, Records>;

  // Opens `file` with `key` (32 bytes); a missing file gives an empty vault.
  static std::expected<Vault, std::string> open(const std::filesystem::path& file, SecretBytes key);
  // Seals the snapshot and writes it atomically.
  std::expected<void, std::string> save(const WriteFaultHook& fault = {}) const;

  const SecretBytes& key() const { return key_; }
  Clients& clients() { return clients_; }

 private:
  std::filesystem::path file_;
  SecretBytes key_;
  Clients clients_;
};

struct VaultOptions {
  // The folder the vault files must be in; by default roaming_app_folder().
  std::optional<std::filesystem::path> folder;
  WriteFaultHook write_fault;  // tests only
};

class VaultSet {
 public:
  VaultSet(PasswordHasher hasher, VaultOptions options);
  std::expected<core::Json, std::string> call(std::string_view command, const core::Json& args);

 private:
  std::expected<std::filesystem::path, std::string> resolve(const core::Json& args) const;
  std::expected<core::Json, std::string> initialize(const core::Json& args);

  PasswordHasher hasher_;
  VaultOptions options_;
  std::map<std::filesystem::path, Vault> open_;
};

class VaultFacility final : public Facility {
 public:
  VaultFacility(core::Runtime& runtime, PasswordHasher hasher, VaultOptions options = {});
  std::string_view name() const override { return "vault"; }
  std::vector<std::string> groups() const override { return {"vault"}; }
  void handle(App& app, Call call) override;
  const PasswordHasher& hasher() const { return hasher_; }

 private:
  PasswordHasher hasher_;
  std::shared_ptr<VaultSet> vaults_;
  core::SerialQueue queue_;  // last: finished before the vaults go
};

}  // namespace heathstall::shell
