#include "outbox/telemetry.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <optional>

namespace heathstall::outbox {

namespace {

constexpr std::string_view kFallbackSalt = "nul-pep";

// The process-wide salt slot. Nothing sets it today, so every digest uses the
// fallback salt; the slot keeps the lock the digest is computed under.
struct SaltSlot {
  std::mutex mu;  // "telemetry salt mutex"
  std::optional<std::string> salt;
};

SaltSlot& salt_slot() {
  static SaltSlot slot;
  return slot;
}

}  // namespace

std::string hash_id(std::string_view id) {
  SaltSlot& slot = salt_slot();
  std::lock_guard lock(slot.mu);
  std::string_view salt = slot.salt ? std::string_view(*slot.salt) : kFallbackSalt;

  std::string input;
  input.reserve(salt.size() + id.size());
  input.append(salt);
  input.append(id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha256(), nullptr);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace heathstall::outbox
