// The updater facility: finds a newer release in the configured release feed,
// downloads it, checks its Ed25519 signature against the configured public
// key, and replaces the running single-file program with it.
//
// Release manifest (JSON, served by the feed over HTTPS; over plain http only
// from a loopback feed, and only in the dev service profile):
//   {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"signature", "url"}}}
// "signature" is the base64 of a minisign signature file, four lines:
//   untrusted comment: <anything>
//   base64 of the algorithm tag, the signing key's 8-byte id and the 64-byte
//     Ed25519 signature: of the file itself for the tag "Ed" (the plain
//     form), of the file's BLAKE2b-512 hash for "ED" (the prehashed form)
//   trusted comment: <text>, e.g. "timestamp:1759309200\tfile:heathstall-desktop_1.9.8_x86_64.AppImage"
//   base64 of the 64-byte global signature over the signature's 64 bytes
//     followed by the trusted comment's text
// The configured public key is the base64 of a minisign public-key file
// (comment line, then the base64 of "Ed", key id, 32-byte public key).
//
// What is verified, in this order:
//   check: the manifest (at most 1 MiB, within the feed's time limit); a
//     version newer than the running one; the platform's entry; then the
//     signature file: its form, the key id, the global signature over the
//     trusted comment; the release's version taken from the trusted comment's
//     "file:" name (<package>_<version>_<arch>...), which must be this
//     program's package and machine, equal the manifest's version and be newer
//     than the running one. A release that fails any of these is not offered
//     (the answer is null) and the log says why.
//   download_and_install: the installation target (a file this user may
//     replace, outside the system's folders) before any byte is fetched; the
//     download, streamed to a temporary file beside the target (at most
//     kMaxDownloadBytes, within its own time limit); then the file signature
//     over the bytes on disk; then the temporary file takes the target's mode
//     and replaces it in one rename. Anything that fails removes the
//     temporary file: nothing cut, oversized or unverified is installed.
//
// Commands of the "updater" group:
//   check                {} -> null when no newer release is offered, else {version, date?, body?}
//   download_and_install {} -> null once the found release is installed; the
//                           program then ends and the new one starts in its
//                           place (App::restart_into, started by lib/run once
//                           this instance is gone)
// download and install alone are refused as not supported.
//
// Threading: the facility's work runs as tasks of the program's runtime (HTTP
// never touches the GTK thread; the download's chunks are written to the
// temporary file on its transfer's strand as they arrive, the flush, the
// signature check and the installation on the runtime's blocking pool);
// Updater may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/context.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

inline constexpr std::string_view kManagedInstall =
    "this installation is managed by the system package manager; install the update with it";

// Semantic-version precedence: negative, zero or positive as a < b, a == b,
// a > b; an error for text that is not a version ("v" in front is allowed).
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};
std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text);

enum class SignatureForm {
  Plain,      // "Ed": the signature is over the file
  Prehashed,  // "ED": the signature is over the file's BLAKE2b-512 hash
};

// A minisign signature file, read (not yet verified).
struct UpdateSignature {
  SignatureForm form = SignatureForm::Plain;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};
// Reads the manifest's "signature" (base64 of the four-line file). The error
// names what is missing or wrong, an unknown algorithm tag among them.
std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view base64_text);

// The key id is the configured key's and the global signature verifies over
// the signature and the trusted comment.
std::expected<void, std::string> verify_signed_comment(const UpdatePublicKey& key, const UpdateSignature& signature);

// The release's version as the trusted comment's "file:" field names it: a
// file name "<package>_<version>_<arch>" followed by the end or ".", whose
// package and arch must be the given ones and whose version must be one.
std::expected<std::string, std::string> signed_release_version(std::string_view trusted_comment,
                                                               std::string_view package, std::string_view arch);

// The file signature over `file` (plain or prehashed, as the signature says).
std::expected<void, std::string> verify_file_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                                                       std::span<const std::uint8_t> file);
// The same over the bytes of the open file `fd` (read from its start; the
// plain form maps the file, the prehashed one reads it in blocks).
std::expected<void, std::string> verify_file_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                                                       int fd);

// The whole check over bytes in memory: the signature file, the key id, the
// global signature and the file signature over `file`.
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> file);

// The manifest's key for this machine, e.g. "linux-x86_64".
std::string update_target();

// A manifest is small (1 MiB); a desktop package with its web engine weighs
// some hundred MiB (512 MiB).
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;

struct UpdaterLimits {
  std::size_t manifest_bytes = kMaxManifestBytes;
  std::uint64_t download_bytes = kMaxDownloadBytes;
  // Total time of the manifest's request and of the download, from start to
  // the last byte.
  std::chrono::milliseconds feed_time = std::chrono::seconds(30);
  std::chrono::milliseconds download_time = std::chrono::minutes(30);
  // Either ends when no byte arrives for this long.
  std::chrono::milliseconds idle_time = std::chrono::seconds(30);
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 text, as in the application configuration
  std::string current_version;  // the running program's version
  // The file an installation replaces; by default $APPIMAGE when set, else
  // the running program (/proc/self/exe).
  std::optional<std::filesystem::path> install_target;
  // Lets the feed and the download use plain http on a loopback host
  // (127.0.0.1, localhost, [::1]); on only in the dev service profile, never
  // from the page.
  bool allow_loopback_http = false;
  // The package part of the release files' names (app.json's package name).
  std::string package_name = "heathstall-desktop";
  UpdaterLimits limits;
};

// The facility's configuration from the application context: its release
// feed and key, its version, and loopback http in the dev profile only.
UpdaterConfig updater_config(const AppContext& context);

struct Release {
  std::string version;  // the signed version
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  UpdateSignature signature;  // its signed comment verified
};

class Updater {
 public:
  Updater(core::Runtime& runtime, UpdaterConfig config);

  // The newer release the feed offers, or nothing.
  core::Task<std::expected<std::optional<Release>, std::string>> check();
  // Downloads the release found by the last check, verifies and installs it;
  // the value is the file that now holds the new program.
  core::Task<std::expected<std::filesystem::path, std::string>> download_and_install();

 private:
  std::expected<void, std::string> allowed_url(std::string_view url, std::string_view what) const;
  // The manifest's text, or why there is none.
  core::Task<std::expected<std::string, std::string>> fetch_manifest(std::string url);
  // The release a manifest offers, nothing when it offers none (the log says
  // why when the offer's signature fails), or an error for a broken manifest.
  std::expected<std::optional<Release>, std::string> offered_release(std::string_view manifest_text) const;

  UpdaterConfig config_;
  core::HttpClient feed_http_;      // the feed's time limit
  core::HttpClient download_http_;  // the download's time limit
  std::mutex mutex_;
  std::optional<Release> found_;  // guarded by mutex_
};

// The release's JSON answer to `check`.
core::Json release_json(const Release& release);

// Starts the installed program as a process of its own, with no arguments and
// this process's environment, without waiting for it; the value is its pid.
std::expected<int, std::string> start_installed_program(const std::filesystem::path& program);

struct UpdaterFacilityOptions {
  // The file an installation replaces (tests); by default as UpdaterConfig.
  std::optional<std::filesystem::path> install_target;
};

class UpdaterFacility final : public Facility {
 public:
  // `runtime` must outlive the facility's tasks (the program shuts it down
  // before the App goes).
  explicit UpdaterFacility(core::Runtime& runtime, UpdaterFacilityOptions options = {});
  std::string_view name() const override { return "updater"; }
  std::vector<std::string> groups() const override { return {"updater"}; }
  void handle(App& app, Call call) override;

 private:
  UpdaterFacilityOptions options_;
  core::Runtime* runtime_;
  std::shared_ptr<Updater> updater_;                       // made from the context at the first call (GTK thread)
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the facility (GTK thread)
};

}  // namespace heathstall::shell
