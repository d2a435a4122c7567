/*
 * Keeps password-protected vaults of byte records in files. Each file holds a 9-byte header, a
 * random 24-byte nonce and an XChaCha20-Poly1305 sealed snapshot of named clients, each a map of
 * named records whose values live in libsodium guarded memory (SecretBytes). VaultSet resolves
 * each call's snapshotPath to a file in the application's data folder. On "initialize" it derives
 * the key from the password with its hasher and opens the vault into memory. Every other command
 * needs that vault open and works on the in-memory copy; only "save" re-encrypts and writes the
 * file. VaultFacility takes calls on the main thread and hands them to the shared VaultSet with a
 * queue on the runtime's blocking pool.
 */
#include "shell/plugins/vault.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/text.hpp"
#include "core/try.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

// The 8-byte magic includes its trailing NUL, so with the version byte the header is kHeaderBytes
// (9) long. The header is also the AEAD's additional data, so a changed header fails decryption.
constexpr std::string_view kMagic{"HSVAULT\0", 8};
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kHeaderBytes = 9;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

std::string header() {
  std::string h(kMagic);
  h.push_back(static_cast<char>(kFormatVersion));
  return h;
}

// Writes v little-endian and advances the caller's pointer. No bound is checked here: save sizes
// the buffer beforehand.
void put_u32(std::uint8_t*& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads the snapshot; every length is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<std::uint32_t> u32() {
    // pos_ never passes b_.size(), so this subtraction cannot wrap; fewer than 4 bytes left gives
    // nullopt.
    if (b_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  // Reads a length-prefixed field: a u32 length, then that many bytes returned as a view into the
  // snapshot. A length larger than what remains gives nullopt.
  std::optional<std::span<const std::uint8_t>> bytes() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto s = b_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Parses the layout save writes: a u32 client count; per client a length-prefixed name and a u32
// record count; per record a length-prefixed key and value. Any short field is reported with the
// wrong-password text, so damage and a wrong key look the same to the caller.
std::expected<Vault::Clients, std::string> parse_snapshot(std::span<const std::uint8_t> plain) {
  const std::string damaged(kVaultWrongPassword);
  Reader r(plain);
  Vault::Clients clients;
  auto count = r.u32();
  if (!count) return std::unexpected(damaged);
  for (std::uint32_t c = 0; c < *count; ++c) {
    auto name = r.bytes();
    auto records = name ? r.u32() : std::nullopt;
    if (!records) return std::unexpected(damaged);
    // A repeated client name merges into the existing entry, and a repeated key keeps the later
    // value.
    auto& client = clients[std::string(name->begin(), name->end())];
    for (std::uint32_t i = 0; i < *records; ++i) {
      auto key = r.bytes();
      auto value = key ? r.bytes() : std::nullopt;
      if (!value) return std::unexpected(damaged);
      SecretBytes v(*value);
      if (!v.valid()) return std::unexpected("cannot allocate guarded memory for the vault");
      client.insert_or_assign(std::string(key->begin(), key->end()), std::move(v));
    }
  }
  // Trailing bytes after the last record also count as damage.
  if (!r.at_end()) return std::unexpected(damaged);
  return clients;
}

// On a missing or non-string argument, sets error and returns an empty string. Callers test error,
// not the result, because an empty string is a valid value.
std::string args_text(const core::Json& args, const char* name, std::string& error) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    error = std::string("invalid args `") + name + "`: expected a string";
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

// ---- SecretBytes

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
  // Zero bytes allocates nothing and leaves data_ null.
  if (size == 0) return;
  data_ = static_cast<std::uint8_t*>(sodium_malloc(size));
  // A failed allocation resets size_ to 0, so size() never reports bytes that are not there.
  if (data_ == nullptr) size_ = 0;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (data_ != nullptr) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() {
  if (data_ != nullptr) sodium_free(data_);  // zeroes before freeing
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Frees its own buffer before taking the other's; a self-move changes nothing.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) sodium_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// ---- Vault

std::expected<Vault, std::string> Vault::open(const std::filesystem::path& file, SecretBytes key) {
  // XChaCha20-Poly1305 needs a key of exactly kKeyBytes.
  if (key.size() != kKeyBytes) return std::unexpected("the vault key must be 32 bytes");
  Vault v;
  v.file_ = file;
  v.key_ = std::move(key);
  std::error_code ec;
  // A missing file is not an error: the vault starts empty and the file is first written by save.
  // ec separates a failed check from plain absence.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected("cannot read the vault file: " + ec.message());
    return v;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the vault file " + file.filename().string());
  const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = header();
  // The smallest sealed file is 49 bytes (9 header, 24 nonce, 16 tag). Anything shorter, or with
  // another header, gets the wrong-password text.
  if (sealed.size() < kHeaderBytes + kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES ||
      sealed.compare(0, kHeaderBytes, head) != 0) {
    return std::unexpected(std::string(kVaultWrongPassword));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kHeaderBytes);
  const auto* cipher = nonce + kNonceBytes;
  // Example: a 100-byte file gives cipher_len 67 and a 51-byte plaintext buffer.
  const std::size_t cipher_len = sealed.size() - kHeaderBytes - kNonceBytes;
  SecretBytes plain(cipher_len - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (!plain.valid()) return std::unexpected("cannot allocate guarded memory for the vault");
  unsigned long long plain_len = 0;
  // Fails when the key is wrong or any byte of the header, nonce or ciphertext has changed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher, cipher_len,
                                                 reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                                                 nonce, v.key_.data()) != 0) {
    return std::unexpected(std::string(kVaultWrongPassword));
  }
  HS_TRY(clients, parse_snapshot(plain.bytes().first(static_cast<std::size_t>(plain_len))));
  v.clients_ = std::move(*clients);
  return v;
}

std::expected<void, std::string> Vault::save(const WriteFaultHook& fault) const {
  // Example: one client "a" with key "k" and a 3-byte value gives 4 + (8+1) + (8+1+3) = 25 plain
  // bytes, and a sealed file of 9+24+25+16 = 74 bytes.
  std::size_t size = 4;
  for (const auto& [name, records] : clients_) {
    size += 8 + name.size();
    for (const auto& [key, value] : records) size += 8 + key.size() + value.size();
  }
  SecretBytes plain(size);
  if (!plain.valid()) return std::unexpected("cannot allocate guarded memory for the vault");
  std::uint8_t* out = plain.data();
  put_u32(out, static_cast<std::uint32_t>(clients_.size()));
  for (const auto& [name, records] : clients_) {
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out = std::copy(name.begin(), name.end(), out);
    put_u32(out, static_cast<std::uint32_t>(records.size()));
    for (const auto& [key, value] : records) {
      put_u32(out, static_cast<std::uint32_t>(key.size()));
      out = std::copy(key.begin(), key.end(), out);
      put_u32(out, static_cast<std::uint32_t>(value.size()));
      // An empty value writes only its length prefix.
      if (value.size() > 0) out = std::copy(value.data(), value.data() + value.size(), out);
    }
  }
  const std::string head = header();
  std::string sealed = head;
  sealed.resize(kHeaderBytes + kNonceBytes + size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + kHeaderBytes);
  // Each save seals under a fresh random nonce.
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long cipher_len = 0;
  // Encrypts into the bytes right after the nonce, which the resize sized to the plaintext plus
  // the tag.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &cipher_len, plain.data(), size,
                                             reinterpret_cast<const unsigned char*>(head.data()), head.size(), nullptr,
                                             nonce, key_.data());
  // The file is written with owner-only mode 0600; options' write fault hook is passed through.
  return write_file_atomically(file_, sealed, 0600, fault);
}

// ---- VaultSet

VaultSet::VaultSet(PasswordHasher hasher, VaultOptions options)
    : hasher_(std::move(hasher)), options_(std::move(options)) {
  // libsodium must be initialized before sodium_malloc and randombytes_buf. A negative result
  // aborts the program, while 1 (already initialized) passes.
  if (sodium_init() < 0) std::abort();
}

std::expected<std::filesystem::path, std::string> VaultSet::resolve(const core::Json& args) const {
  std::string error;
  const std::string path = args_text(args, "snapshotPath", error);
  if (!error.empty()) return std::unexpected(error);
  std::filesystem::path folder;
  if (options_.folder) {
    folder = *options_.folder;
  } else {
    HS_TRY(f, roaming_app_folder());
    folder = *f;
  }
  const std::filesystem::path given(path);
  // A relative name is handed to store_file_path with the folder.
  if (!given.is_absolute()) return store_file_path(folder, path);
  // An absolute path must name a file directly in the application's folder.
  const std::filesystem::path normal = given.lexically_normal();
  // Example with folder /data/app: "/data/app/x.vault" is accepted as x.vault, while
  // "/data/app/sub/x.vault" is refused because its parent differs. Any ".." in the text is
  // refused, even inside a name like "a..b".
  if (normal.parent_path() != folder.lexically_normal() || path.find("..") != std::string::npos) {
    return std::unexpected("vault path `" + core::utf8_lossy(path) +
                           "` is not allowed: the vault must be in the application's data folder");
  }
  return store_file_path(folder, normal.filename().string());
}

std::expected<core::Json, std::string> VaultSet::initialize(const core::Json& args) {
  HS_TRY(file, resolve(args));
  std::string error;
  const std::string password = args_text(args, "password", error);
  if (!error.empty()) return std::unexpected(error);
  HS_TRY(derived, hasher_(password));
  SecretBytes key(*derived);
  // The derived key is wiped as soon as it is copied into guarded memory, before the allocation
  // check, so it is wiped either way.
  sodium_memzero(derived->data(), derived->size());
  if (!key.valid()) return std::unexpected("cannot allocate guarded memory for the vault");

  // Already open: the same password keeps the vault as it is in memory.
  if (auto it = open_.find(*file); it != open_.end()) {
    const SecretBytes& held = it->second.key();
    // sodium_memcmp compares in constant time. A matching key returns null and keeps any unsaved
    // in-memory changes instead of rereading the file.
    if (held.size() == key.size() && sodium_memcmp(held.data(), key.data(), key.size()) == 0)
      return core::Json(nullptr);
    return std::unexpected(std::string(kVaultWrongPassword));
  }
  // A failed open leaves open_ unchanged, so initialize can be retried with another password.
  HS_TRY(vault, Vault::open(*file, std::move(key)));
  open_.insert_or_assign(*file, std::move(*vault));
  return core::Json(nullptr);
}

std::expected<core::Json, std::string> VaultSet::call(std::string_view command, const core::Json& args) {
  if (command == "initialize") return initialize(args);
  const bool known = command == "create_client" || command == "load_client" || command == "get_store_record" ||
                     command == "save_store_record" || command == "save";
  // Unknown commands are refused before the path is resolved.
  if (!known) return std::unexpected("plugin:vault|" + core::excerpt(command) + " is not supported");
  HS_TRY(file, resolve(args));
  auto it = open_.find(*file);
  if (it == open_.end()) return std::unexpected("the vault " + file->filename().string() + " is not open");
  Vault& vault = it->second;
  // Only save touches the file; every other command changes the in-memory vault alone.
  if (command == "save") {
    HS_CHECK(vault.save(options_.write_fault));
    return core::Json(nullptr);
  }

  std::string error;
  const std::string client = args_text(args, "client", error);
  if (!error.empty()) return std::unexpected(error);
  auto& clients = vault.clients();
  if (command == "create_client") {
    // try_emplace leaves an existing client and its records as they are.
    clients.try_emplace(client);
    return core::Json(nullptr);
  }
  auto c = clients.find(client);
  if (c == clients.end()) return std::unexpected("vault client not found: " + core::utf8_lossy(client));
  // load_client only confirms that the client exists.
  if (command == "load_client") return core::Json(nullptr);

  const std::string key = args_text(args, "key", error);
  if (!error.empty()) return std::unexpected(error);
  if (command == "get_store_record") {
    auto r = c->second.find(key);
    // A missing record answers null, not an error.
    if (r == c->second.end()) return core::Json(nullptr);
    core::Json out = core::Json::array();
    // Each byte is sent as a number from 0 to 255.
    for (std::uint8_t b : r->second.bytes()) out.push_back(b);
    return out;
  }
  // save_store_record
  auto value = args.find("value");
  if (value == args.end() || !value->is_array())
    return std::unexpected("invalid args `value`: expected an array of bytes");
  SecretBytes bytes(value->size());
  if (!bytes.valid()) return std::unexpected("cannot allocate guarded memory for the vault");
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& b = (*value)[i];
    // Negative, fractional and out-of-range numbers are refused; bytes copied so far are freed
    // with `bytes` on return.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected("invalid args `value`: expected an array of bytes");
    }
    bytes.data()[i] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
  }
  // Replaces any existing record under the same key.
  c->second.insert_or_assign(key, std::move(bytes));
  return core::Json(nullptr);
}

// ---- VaultFacility

VaultFacility::VaultFacility(core::Runtime& runtime, PasswordHasher hasher, VaultOptions options)
    : hasher_(hasher),
      vaults_(std::make_shared<VaultSet>(std::move(hasher), std::move(options))),
      queue_(runtime.blocking_pool()) {}

void VaultFacility::handle(App& /*app*/, Call call) {
  // Must be called on the main thread; the shared VaultSet and the call go to answer_in_order with
  // the queue on the runtime's blocking pool.
  HS_ASSERT_MAIN_THREAD();
  answer_in_order(queue_, vaults_, std::move(call));
}

}  // namespace heathstall::shell
