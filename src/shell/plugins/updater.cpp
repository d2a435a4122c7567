/*
 * Checks a release feed for a newer signed version of the program and replaces the program's file
 * with it. Updater::check tries the configured feed addresses in order, fetches a size-capped
 * manifest, and stores the release that offered_release accepts in found_ under mutex_.
 * download_and_install works only from that stored release, so a check must come first. The
 * download streams into a hidden temporary file beside the install target, is verified against the
 * configured Ed25519 key using minisign-style signature texts, and is renamed over the target.
 * UpdaterFacility creates the Updater on first use, runs both commands as coroutines, and after an
 * install asks the App, on the GTK thread, to restart into the new file.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/store.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kUpdater;
// Line prefixes of a signature text: its first line and its third line must begin with these.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Base64 of N characters decodes to at most N/4*3 bytes; the extra 3 cover a final partial group.
// Spaces, tabs and line ends are skipped, so the decoded length can be smaller, and the buffer is
// cut down to it; an 8-character text gets a 9-byte buffer and uses at most 6.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("not valid base64"));
  }
  out.resize(len);
  return out;
}

// The lines of a text, without their line ends ("\n" or "\r\n"); a last
// empty line (after the final line end) is not one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b", so inner empty lines are kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// A view over the vector's bytes without copying; it is valid only while the vector lives
// unchanged.
std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first line of a minisign-style text that is not a comment, decoded.
std::expected<std::vector<std::uint8_t>, std::string> payload_line(std::string_view base64_text,
                                                                   std::string_view what) {
  // Two decodings: the whole argument is base64 of a text, and that text's first line that is
  // neither empty nor an untrusted comment is base64 again.
  HS_TRY(text, base64_decode(base64_text), core::prefix_error(std::string(what) + " is "));
  for (std::string_view line : lines_of(as_chars(*text))) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    HS_TRY(decoded, base64_decode(line), core::prefix_error(std::string(what) + " line is "));
    return decoded;
  }
  return std::unexpected(std::string(what) + " has no key line");
}

// Upper-case hex of one byte; a char holding 0x1F gives "1F".
std::string hex_byte(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  return {kDigits[b >> 4], kDigits[b & 15]};
}

// Bytes are written from last to first, so {0x01, 0x02} gives "0201".
std::string hex_id(std::span<const std::uint8_t> id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    s.push_back(kDigits[*it >> 4]);
    s.push_back(kDigits[*it & 15]);
  }
  return s;
}

// Three numeric parts and the dot-separated pre-release identifiers; build metadata is not kept.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

// "v1.2.3-rc.1+build" gives core {1, 2, 3} and pre {"rc", "1"}. A leading v or V and anything
// after '+' are ignored, and a '-' with nothing after it is refused.
std::expected<Version, std::string> parse_version(std::string_view text) {
  const std::string bad = "not a version: " + core::utf8_lossy(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  Version v;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::unexpected(bad);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Leading zeros are refused: "0" passes, "01" does not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::unexpected(bad);
    // A part that does not fit in 64 bits makes from_chars report an error, which refuses the
    // version.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::unexpected(bad);
    if ((i < 2) != (dot != std::string_view::npos)) return std::unexpected(bad);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::unexpected(bad);
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
    // Empty identifiers are refused, whether between dots ("rc..1") or after a trailing dot
    // ("rc.").
    if (dot != std::string_view::npos && pre.empty()) return std::unexpected(bad);
  }
  return v;
}

bool is_numeric(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

// Returns -1, 0 or 1. Two numeric identifiers compare by length and then by digits, so "9" < "10";
// a numeric one sorts before a text one ("1" < "alpha"); two texts compare by bytes ("alpha" <
// "beta").
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Plain http to a loopback host: "http://" then 127.0.0.1, localhost or [::1],
// then ":port", "/", "?", "#" or the end. No user part: in
// "http://127.0.0.1:1@example.com/" the host is example.com.
bool is_loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  const std::string_view rest = url.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // The first host that prefixes the authority decides the answer; the remaining hosts are not
  // tried after it.
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    const std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    return port.size() > 1 && port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }
  return false;
}

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// The file an installation replaces, once it is one this user may replace: a
// regular file outside the system's folders, writable, in a writable folder.
std::expected<std::filesystem::path, std::string> install_target(const UpdaterConfig& config) {
  // The target is chosen in order: the configured path, then an absolute APPIMAGE environment
  // value, then the file behind /proc/self/exe.
  std::filesystem::path target;
  if (config.install_target) {
    target = *config.install_target;
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage == '/') {
    target = appimage;
  } else {
    std::error_code ec;
    target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(std::string(kManagedInstall));
  }
  const std::string t = target.string();
  // "/lib" has no trailing slash, so it also matches paths such as "/lib64/..." and
  // "/libexec/...".
  const bool system_prefix = t.starts_with("/usr/") || t.starts_with("/bin/") || t.starts_with("/sbin/") ||
                             t.starts_with("/lib") || t.starts_with("/snap/");
  struct stat st {};
  // Every refusal gives the same kManagedInstall error: a system prefix, a stat failure, a
  // non-regular file, or a file or folder this user cannot write.
  if (system_prefix || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(target.c_str(), W_OK) != 0 || ::access(target.parent_path().c_str(), W_OK) != 0) {
    return std::unexpected(std::string(kManagedInstall));
  }
  return target;
}

// The download in progress: the temporary file beside the target, which goes
// (closed and removed) with the last owner unless it was installed.
struct Download {
  std::filesystem::path target;
  std::filesystem::path temp;
  int fd = -1;
  // Most bytes the body may have; received counts the bytes written so far.
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::string refused;  // why a stream handler stopped the transfer

  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // The temporary file is removed when the last shared owner drops the download, unless install
  // has already cleared `temp`.
  ~Download() { discard(); }

  // Closes and removes the temporary file (its owners may outlive a failure
  // by a little: the transfer's handlers go on its strand).
  void discard() {
    // Discarding twice does nothing more: fd and temp are reset after the first call.
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
  }

  // Blocking: the temporary file, private until it is installed.
  std::expected<void, std::string> open() {
    // The file is created beside the target so that the rename stays within one folder. O_CLOEXEC
    // keeps the descriptor from passing to programs started later, and mkostemp creates it as
    // 0600.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int created = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (created < 0) return std::unexpected(errno_text("cannot create a file for the update in", target.parent_path()));
    fd = created;
    temp = tmpl;
    return {};
  }

  bool write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      // n == 0 counts as a failure so that a write making no progress cannot loop forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        refused = errno_text("cannot write the update to", temp);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Blocking: flushes the file, checks its signature and puts it in the
  // target's place with the target's mode.
  std::expected<void, std::string> install(const UpdatePublicKey& key, const UpdateSignature& signature) {
    // The signature is checked before the mode change and the rename, so a file that does not
    // verify never replaces the target.
    if (::fsync(fd) != 0) return std::unexpected(errno_text("cannot flush", temp));
    HS_CHECK(verify_file_signature(key, signature, fd));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno_text("cannot read the mode of", target));
    // The target's permission bits, including setuid, setgid and sticky, are copied; a 0755 target
    // leaves a 0755 file.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return std::unexpected(errno_text("cannot set the mode of", temp));
    // fd is cleared before close, so discard never closes it a second time, even when close fails.
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return std::unexpected(errno_text("cannot close", temp));
    // If the rename fails, temp is still set, so discard removes the file.
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text("cannot replace", target));
    // After the rename, temp is cleared so that discard and the destructor do not unlink the
    // installed program.
    temp.clear();
    // Make the rename itself durable.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }
};

// Rounds down: 5 MiB plus one byte gives "5 MiB", and 1048575 bytes gives "0 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A Content-Length beyond `cap`.
bool declared_beyond(const core::HttpResponseHead& head, std::uint64_t cap) {
  // A missing or non-numeric Content-Length is not refused here, because the per-chunk cap still
  // applies; a value too large for 64 bits counts as beyond.
  const auto length = head.header("Content-Length");
  if (!length) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length->data() + length->size() && n > cap;
}

core::HttpClientOptions client_options(std::chrono::milliseconds total) {
  core::HttpClientOptions options;
  options.total_timeout = total;
  options.multi_handles = 1;  // one request at a time
  return options;
}

}  // namespace

// Returns -1, 0 or 1, or an error when either text is not a version. Build metadata is ignored
// ("1.0.0+a" equals "1.0.0+b"), "1.0.0-rc.1" < "1.0.0", and with an equal prefix the longer
// pre-release is greater ("1.0.0-alpha" < "1.0.0-alpha.1").
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  HS_TRY(va, parse_version(a));
  HS_TRY(vb, parse_version(b));
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  HS_TRY(line, payload_line(base64_text, "the updater public key"));
  // The decoded key line is 42 bytes: the tag "Ed", then bytes 2 to 9 as the key id and bytes 10
  // to 41 as the public key.
  if (line->size() != 42 || (*line)[0] != 'E' || (*line)[1] != 'd') {
    return std::unexpected(std::string("the updater public key is not an Ed25519 key"));
  }
  UpdatePublicKey key;
  std::copy(line->begin() + 2, line->begin() + 10, key.key_id.begin());
  std::copy(line->begin() + 10, line->end(), key.public_key.begin());
  return key;
}

std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view base64_text) {
  // A blank signature is reported on its own before any decoding.
  if (core::is_blank(base64_text)) return std::unexpected(std::string("the update has no signature"));
  HS_TRY(text, base64_decode(base64_text), core::prefix_error("the update signature is "));
  const std::vector<std::string_view> lines = lines_of(as_chars(*text));
  // The decoded text must hold an untrusted comment, the signature line, a trusted comment and the
  // global signature; later lines may only be empty.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(
        std::string("the update signature is not a signature file (untrusted comment, signature, trusted comment, "
                    "global signature)"));
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty())
      return std::unexpected(std::string("the update signature has text after its global signature"));
  }
  HS_TRY(line, base64_decode(lines[1]), core::prefix_error("the update signature line is "));
  if (line->size() < 2) return std::unexpected(std::string("the update signature line is too short"));
  // The tag chooses the form: "Ed" signs the file itself, "ED" signs its hash.
  const std::string_view tag = as_chars(*line).substr(0, 2);
  UpdateSignature out;
  if (tag == "Ed") {
    out.form = SignatureForm::Plain;
  } else if (tag == "ED") {
    out.form = SignatureForm::Prehashed;
  } else {
    // An unknown tag is quoted as text only when both bytes are printable ASCII; otherwise it is
    // shown as hex, so the bytes 0x01 0x02 give "0x0102".
    const bool printable = std::all_of(tag.begin(), tag.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    const std::string name = printable ? "\"" + std::string(tag) + "\"" : "0x" + hex_byte(tag[0]) + hex_byte(tag[1]);
    return std::unexpected("the update signature uses the algorithm " + name +
                           ", neither Ed25519 (\"Ed\") nor prehashed Ed25519 (\"ED\")");
  }
  // The line must be exactly the tag, the key id and the signature, with no bytes left over.
  if (line->size() != 2 + out.key_id.size() + out.signature.size()) {
    return std::unexpected(std::string("the update signature line is not an Ed25519 signature"));
  }
  std::copy_n(line->begin() + 2, out.key_id.size(), out.key_id.begin());
  std::copy_n(line->begin() + 10, out.signature.size(), out.signature.begin());
  // The trusted comment is the rest of the third line after its prefix.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  HS_TRY(global, base64_decode(lines[3]), core::prefix_error("the update's global signature is "));
  if (global->size() != out.global_signature.size()) {
    return std::unexpected(std::string("the update's global signature is not an Ed25519 signature"));
  }
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify_signed_comment(const UpdatePublicKey& key, const UpdateSignature& signature) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  // The key ids are compared before any cryptography, so a signature from another key is reported
  // with both ids in hex.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the update is signed with another key (key id " + hex_id(signature.key_id) + ", expected " +
                           hex_id(key.key_id) + ")");
  }
  // The global signature covers the file signature's bytes followed by the trusted comment's
  // bytes.
  std::vector<std::uint8_t> signed_text(signature.signature.begin(), signature.signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_text.data(), signed_text.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(std::string("the update's trusted comment does not verify with the configured key"));
  }
  return {};
}

std::expected<std::string, std::string> signed_release_version(std::string_view trusted_comment,
                                                               std::string_view package, std::string_view arch) {
  std::optional<std::string_view> file;
  // The comment is split at tabs; when several fields begin with "file:", the last one is used.
  for (std::string_view rest = trusted_comment; !rest.empty();) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab + 1);
    if (field.starts_with("file:")) file = field.substr(5);
  }
  if (!file) return std::unexpected(std::string("the update's trusted comment names no file"));
  const std::string quoted = "the signed file name \"" + core::excerpt(*file) + "\"";
  std::string_view name = *file;
  const std::string prefix = std::string(package) + "_";
  // With package "app" and arch "x86_64", "file:app_1.2.0_x86_64.AppImage" gives "1.2.0".
  if (!name.starts_with(prefix)) return std::unexpected(quoted + " is not a release of " + std::string(package));
  name.remove_prefix(prefix.size());
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::unexpected(quoted + " names no machine");
  const std::string version(name.substr(0, underscore));
  const std::string_view machine = name.substr(underscore + 1);
  // The machine must equal arch or continue with a '.', so "x86_64.AppImage" passes and
  // "x86_64_v2" does not.
  if (!machine.starts_with(arch) || (machine.size() > arch.size() && machine[arch.size()] != '.')) {
    return std::unexpected(quoted + " is not for " + std::string(arch));
  }
  // Comparing the version with itself only checks that it parses.
  if (!compare_versions(version, version)) return std::unexpected(quoted + " names no version");
  return version;
}

std::expected<void, std::string> verify_file_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                                                       std::span<const std::uint8_t> file) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  int verified = -1;
  // Plain signatures cover the whole file; the prehashed form signs the 64-byte generic hash
  // (BLAKE2b) of the file.
  if (signature.form == SignatureForm::Plain) {
    verified = crypto_sign_verify_detached(signature.signature.data(), file.data(), file.size(), key.public_key.data());
  } else {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.public_key.data());
  }
  if (verified != 0)
    return std::unexpected(std::string("the update's signature does not verify with the configured key"));
  return {};
}

std::expected<void, std::string> verify_file_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                                                       int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("cannot read the update's size: " + std::string(std::strerror(errno)));
  // The file is mapped for the plain form and read in blocks for the prehashed form, so it is
  // never read into memory whole.
  const auto size = static_cast<std::size_t>(st.st_size);
  if (signature.form == SignatureForm::Plain) {
    // Ed25519 reads its message twice: the file is mapped, not read into memory.
    if (size == 0) return verify_file_signature(key, signature, std::span<const std::uint8_t>());
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected("cannot map the update: " + std::string(std::strerror(errno)));
    auto verified = verify_file_signature(key, signature, std::span(static_cast<const std::uint8_t*>(map), size));
    ::munmap(map, size);
    return verified;
  }
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> block(1 << 16);
  // pread at explicit offsets leaves the descriptor's own position untouched; a read interrupted
  // by a signal is retried at the same offset, and a read of zero ends the loop.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read the update: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(n));
    at += n;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  // This produces the same hash and the same check as the span overload, so the streamed and
  // in-memory paths agree.
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string("the update's signature does not verify with the configured key"));
  }
  return {};
}

// Parses the signature, verifies its signed comment, and only then verifies the file.
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> file) {
  HS_TRY(signature, parse_update_signature(signature_base64));
  HS_CHECK(verify_signed_comment(key, *signature));
  return verify_file_signature(key, *signature, file);
}

std::string update_target() {
  struct utsname u {};
  // A failing uname falls back to x86_64, and "arm64" is renamed "aarch64", giving for example
  // "linux-aarch64".
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return "linux-" + arch;
}

// Only the version is always present; date and body appear only when the manifest supplied them.
core::Json release_json(const Release& r) {
  core::Json out{{"version", r.version}};
  if (r.date) out["date"] = *r.date;
  if (r.body) out["body"] = *r.body;
  return out;
}

// ---- Updater

Updater::Updater(core::Runtime& runtime, UpdaterConfig config)
    : config_(std::move(config)),
      feed_http_(runtime, client_options(config_.limits.feed_time)),
      download_http_(runtime, client_options(config_.limits.download_time)) {}

// An https address always passes; plain http passes only for a loopback host and only when
// allow_loopback_http is set.
std::expected<void, std::string> Updater::allowed_url(std::string_view url, std::string_view what) const {
  if (url.starts_with("https://")) return {};
  if (config_.allow_loopback_http && is_loopback_http(url)) return {};
  return std::unexpected("the " + std::string(what) + " address must use https: " + core::utf8_lossy(url));
}

core::Task<std::expected<std::string, std::string>> Updater::fetch_manifest(std::string url) {
  using Out = std::expected<std::string, std::string>;
  struct Read {
    std::string body;
    int status = 0;
    bool too_large = false;
  };
  // Shared between the handlers and the coroutine, so the body and the flags the handlers record
  // can be read after the transfer.
  auto read = std::make_shared<Read>();
  const std::size_t cap = config_.limits.manifest_bytes;
  core::StreamHandlers handlers;
  handlers.on_head = [read, cap](const core::HttpResponseHead& head) {
    read->status = head.status;
    // Returning false stops the transfer, so a non-200 response is refused before any body is
    // read.
    if (head.status != 200) return false;
    read->too_large = declared_beyond(head, cap);
    return !read->too_large;
  };
  handlers.on_chunk = [read, cap](std::string_view chunk) {
    // The body never exceeds cap, so the subtraction cannot wrap; with cap 100 and 90 bytes held,
    // a 20-byte chunk is refused.
    if (chunk.size() > cap - read->body.size()) {
      read->too_large = true;
      return false;
    }
    read->body.append(chunk);
    return true;
  };
  core::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/json"}};
  request.idle_timeout = config_.limits.idle_time;
  auto answer = co_await feed_http_.stream(std::move(request), std::move(handlers));
  // Reasons recorded by the handlers are reported before the transport's own answer; a status of 0
  // means no head arrived.
  if (read->too_large) co_return Out(std::unexpect, "the release manifest is larger than " + mib(cap));
  if (read->status != 0 && read->status != 200) {
    co_return Out(std::unexpect, "the release feed answered HTTP " + std::to_string(read->status));
  }
  if (!answer) {
    if (answer.error().kind == core::HttpErrorKind::Timeout) {
      co_return Out(std::unexpect, "the release feed did not answer in time: " + answer.error().message);
    }
    co_return Out(std::unexpect, "the release feed cannot be reached: " + answer.error().message);
  }
  co_return Out(std::move(read->body));
}

// Returns an empty optional when the offered version is not newer or its signature is not
// accepted. It gives an error only for a malformed manifest, a bad version, or no entry or address
// for this machine.
std::expected<std::optional<Release>, std::string> Updater::offered_release(std::string_view manifest_text) const {
  auto manifest = core::parse_strict(manifest_text);
  if (!manifest || !manifest->is_object())
    return std::unexpected(std::string("the release manifest is not a JSON object"));
  const auto& m = *manifest;
  if (!m.contains("version") || !m["version"].is_string()) {
    return std::unexpected(std::string("the release manifest has no version"));
  }
  const std::string offered = m["version"].get<std::string>();
  auto newer = compare_versions(offered, config_.current_version);
  if (!newer) return std::unexpected("the release manifest's version is " + newer.error());
  // An equal or older version is not an error: there is simply nothing to offer.
  if (*newer <= 0) return std::optional<Release>();

  Release r;
  if (m.contains("pub_date") && m["pub_date"].is_string()) r.date = m["pub_date"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) r.body = m["notes"].get<std::string>();
  const std::string target = update_target();
  const core::Json* platform = nullptr;
  if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
    if (auto e = p->find(target); e != p->end() && e->is_object()) platform = &*e;
  }
  if (platform == nullptr) return std::unexpected("the release offers nothing for " + target);
  if (auto u = platform->find("url"); u != platform->end() && u->is_string()) r.url = u->get<std::string>();
  if (r.url.empty()) return std::unexpected("the release has no download address for " + target);
  std::string signature_text;
  if (auto s = platform->find("signature"); s != platform->end() && s->is_string()) {
    signature_text = s->get<std::string>();
  }

  // Only a release whose signed comment verifies is offered, as the version
  // that comment names.
  auto vetted = [&]() -> std::expected<void, std::string> {
    HS_TRY(key, parse_update_public_key(config_.pubkey));
    HS_TRY(signature, parse_update_signature(signature_text));
    HS_CHECK(verify_signed_comment(*key, *signature));
    HS_TRY(version, signed_release_version(signature->trusted_comment, config_.package_name,
                                           std::string_view(target).substr(std::string_view("linux-").size())));
    // Both versions are compared as text, so "v1.2.0" in the manifest does not match a signed
    // "1.2.0".
    if (*version != offered) {
      return std::unexpected("the manifest's version " + core::excerpt(offered) + " is not the signed version " +
                             *version);
    }
    HS_TRY(signed_newer, compare_versions(*version, config_.current_version));
    if (*signed_newer <= 0) {
      return std::unexpected("the signed version " + *version + " is not newer than " + config_.current_version);
    }
    r.version = std::move(*version);
    r.signature = std::move(*signature);
    return {};
  }();
  if (!vetted) {
    core::log::warn(kTarget, "update not offered", {{"version", core::excerpt(offered)}, {"reason", vetted.error()}});
    return std::optional<Release>();
  }
  return std::optional<Release>(std::move(r));
}

core::Task<std::expected<std::optional<Release>, std::string>> Updater::check() {
  using Out = std::expected<std::optional<Release>, std::string>;
  if (config_.endpoints.empty()) co_return Out(std::unexpect, "no release feed is configured");
  std::string last_error;
  // Addresses that are not allowed or that cannot be fetched are skipped, keeping the last error.
  // The first manifest fetched decides: its content errors are returned without trying the
  // remaining addresses.
  for (const std::string& endpoint : config_.endpoints) {
    if (auto ok = allowed_url(endpoint, "release feed"); !ok) {
      last_error = ok.error();
      continue;
    }
    auto text = co_await fetch_manifest(endpoint);
    if (!text) {
      last_error = text.error();
      continue;
    }
    auto offered = offered_release(*text);
    if (!offered) co_return Out(std::unexpect, offered.error());
    {
      std::lock_guard lock(mutex_);
      // found_ is replaced even with an empty result, so a check that finds nothing clears an
      // earlier release.
      found_ = *offered;
    }
    co_return Out(std::move(*offered));
  }
  co_return Out(std::unexpect, last_error);
}

core::Task<std::expected<std::filesystem::path, std::string>> Updater::download_and_install() {
  using Out = std::expected<std::filesystem::path, std::string>;
  std::optional<Release> release;
  {
    std::lock_guard lock(mutex_);
    // The release is copied under the lock, so a concurrent check cannot change it during the
    // download.
    release = found_;
  }
  if (!release) co_return Out(std::unexpect, "no update has been found: check for one first");
  if (auto ok = allowed_url(release->url, "update download"); !ok) co_return Out(std::unexpect, ok.error());
  // The configured key is parsed before any file is created or byte fetched, so a bad key fails
  // early.
  auto key = parse_update_public_key(config_.pubkey);
  if (!key) co_return Out(std::unexpect, key.error());

  // Where the new program goes is settled before any byte is fetched.
  auto download = std::make_shared<Download>();
  download->cap = config_.limits.download_bytes;
  // Runs on the blocking pool, so it captures a copy of the configuration and shares the download.
  auto prepare = [config = config_, download]() -> std::expected<void, std::string> {
    HS_TRY(target, install_target(config));
    download->target = std::move(*target);
    return download->open();
  };
  auto prepared = co_await core::run_blocking(std::move(prepare));
  // Two levels of failure: the outer one from running the blocking task, the inner one from
  // prepare itself.
  if (!prepared) co_return Out(std::unexpect, prepared.error().message);
  if (!*prepared) co_return Out(std::unexpect, prepared->error());

  core::StreamHandlers handlers;
  handlers.on_head = [download](const core::HttpResponseHead& head) {
    if (head.status != 200) {
      download->refused = "the update download answered HTTP " + std::to_string(head.status);
      return false;
    }
    if (declared_beyond(head, download->cap)) {
      download->refused = "the update is larger than " + mib(download->cap);
      return false;
    }
    return true;
  };
  handlers.on_chunk = [download](std::string_view chunk) {
    // received never exceeds cap, so the subtraction cannot wrap; the count is raised before the
    // write.
    if (chunk.size() > download->cap - download->received) {
      download->refused = "the update is larger than " + mib(download->cap);
      return false;
    }
    download->received += chunk.size();
    return download->write(chunk);
  };
  core::HttpRequest request;
  request.url = release->url;
  request.idle_timeout = config_.limits.idle_time;
  auto answer = co_await download_http_.stream(std::move(request), std::move(handlers));
  if (!answer) {
    // A reason recorded by a handler (status, size or write error) takes precedence over the
    // transport's message.
    std::string why = !download->refused.empty() ? download->refused
                      : answer.error().kind == core::HttpErrorKind::Timeout
                          ? "the update download did not finish in time: " + answer.error().message
                          : "the update cannot be downloaded: " + answer.error().message;
    // The temporary file is removed right away rather than when the handlers release their share.
    download->discard();
    core::log::warn(kTarget, "update not installed", {{"version", release->version}, {"reason", why}});
    co_return Out(std::unexpect, std::move(why));
  }

  auto install = [download, key = *key, signature = release->signature] { return download->install(key, signature); };
  auto installed = co_await core::run_blocking(std::move(install));
  // After a successful install temp is empty, so discarding is needed and done only on failure.
  if (!installed || !*installed) download->discard();
  if (!installed) co_return Out(std::unexpect, installed.error().message);
  if (!*installed) {
    core::log::warn(kTarget, "update refused", {{"version", release->version}, {"reason", installed->error()}});
    co_return Out(std::unexpect, installed->error());
  }
  core::log::info(kTarget, "update installed", {{"version", release->version}});
  co_return Out(download->target);
}

UpdaterConfig updater_config(const AppContext& ctx) {
  UpdaterConfig config;
  config.endpoints = ctx.updater.endpoints;
  config.pubkey = ctx.updater.pubkey;
  config.current_version = ctx.package.version;
  // Plain loopback http is allowed only in the Dev service profile; the package name is replaced
  // only by a non-empty crate name.
  config.allow_loopback_http = ctx.service.profile == core::ServiceProfile::Dev;
  if (!ctx.package.crate_name.empty()) config.package_name = ctx.package.crate_name;
  return config;
}

std::expected<int, std::string> start_installed_program(const std::filesystem::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // The program gets only its own path as argv[0] and inherits this process's environment.
  // posix_spawn returns its error number instead of setting errno, so rc is the one described.
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected("the updated program cannot be started: " + std::string(std::strerror(rc)));
  core::log::info(kTarget, "updated program started", {{"pid", std::to_string(pid)}});
  return static_cast<int>(pid);
}

// ---- UpdaterFacility

UpdaterFacility::UpdaterFacility(core::Runtime& runtime, UpdaterFacilityOptions options)
    : options_(std::move(options)), runtime_(&runtime) {}

void UpdaterFacility::handle(App& app, Call call) {
  HS_ASSERT_MAIN_THREAD();
  const std::string_view c = call.group_command();
  // Unsupported commands are refused before any Updater is created.
  if (c != "check" && c != "download_and_install") {
    return call.responder->reject(quoted_command(call.command) + " is not supported");
  }
  // The Updater is created once, on the first supported call, from the App's context; a configured
  // install target overrides the one the context gives.
  if (updater_ == nullptr) {
    UpdaterConfig config = updater_config(app.context());
    if (options_.install_target) config.install_target = options_.install_target;
    updater_ = std::make_shared<Updater>(*runtime_, std::move(config));
  }
  // The shared pointers are copied into the coroutines so that the Updater and the responder
  // outlive this call.
  auto updater = updater_;
  auto responder = call.responder;
  if (c == "check") {
    runtime_->spawn_fn([updater, responder]() -> core::Task<void> {
      auto found = co_await updater->check();
      if (!found) {
        responder->reject(found.error());
      } else if (!*found) {
        // Null tells the page that no newer release is offered.
        responder->resolve(nullptr);
      } else {
        responder->resolve(release_json(**found));
      }
    });
    return;
  }
  App* app_ptr = &app;
  // Expires when the facility is destroyed, which lets the main-thread task tell whether app_ptr
  // may still be used.
  std::weak_ptr<int> alive = alive_;
  runtime_->spawn_fn([updater, responder, app_ptr, alive]() -> core::Task<void> {
    auto installed = co_await updater->download_and_install();
    if (!installed) co_return responder->reject(installed.error());
    // The page gets its answer before the restart is posted.
    responder->resolve(nullptr);
    // "Download & restart": this instance ends and the new program starts in
    // its place. The App owns this facility: while the facility lives (checked
    // on the GTK thread, where both go), so does the App.
    post_to_main([app_ptr, alive, program = std::move(*installed)]() mutable {
      if (!alive.expired()) app_ptr->restart_into(std::move(program));
    });
  });
}

}  // namespace heathstall::shell
