// The updater facility: finds a newer release in the configured release feed,
// downloads it, checks its Ed25519 signature against the configured public
// key, and replaces the running single-file program with it.
//
// Release manifest (JSON, served by the feed over HTTPS; over plain http only
// from a loopback feed, and only in the dev service profile):
//   {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"signature", "url"}}}
// "signature" is the base64 of a minisign-style detached signature text: an
// untrusted-comment line, then a line holding the base64 of "Ed", the signing
// key's 8-byte id and the 64-byte Ed25519 signature of the downloaded file.
// The configured public key is the base64 of a minisign-style public-key text
// (comment line, then the base64 of "Ed", key id, 32-byte public key).
//
// Commands of the "updater" group:
//   check                {} -> null when no newer release, else {version, date?, body?}
//   download_and_install {} -> null once the found release is installed; the
//                           program then ends and the new one starts in its
//                           place (App::restart_into, started by lib/run once
//                           this instance is gone)
// download and install alone are refused as not supported.
//
// Threading: the facility's work runs as tasks of the program's runtime (HTTP
// and file I/O never touch the GTK thread; the installation's file work goes
// to its blocking pool); Updater may be used from any thread.
#pragma once

#include <array>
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

// Checks `signature_base64` (the manifest's "signature") over `file`.
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> file);

// The manifest's key for this machine, e.g. "linux-x86_64".
std::string update_target();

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
};

// The facility's configuration from the application context: its release
// feed and key, its version, and loopback http in the dev profile only.
UpdaterConfig updater_config(const AppContext& context);

struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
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

  UpdaterConfig config_;
  core::HttpClient http_;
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
