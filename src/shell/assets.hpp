// The embedded front end and the pure function that answers the web view's
// requests for the program's own origin from it. No GTK here: the asset
// protocol handler of the shell turns an AssetResponse into a scheme response.
//
// The table is generated at build time by tools/embed/embed_assets from the
// front end's output folder; every file is stored as a raw Brotli stream.
// Threading: everything here is immutable after start-up and safe to use from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace heathstall::shell {

// One embedded file: key "/" + path relative to the output folder ("/index.html",
// "/assets/..."), data a raw Brotli stream of the file's bytes.
struct EmbeddedFile {
  std::string_view key;
  std::string_view brotli;
};

// The hash sources ("'sha256-...'") of one HTML page's own inline scripts and styles.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  // "'sha256-<base64>'" of every ".js" file, in ascending bytewise order of the keys.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> pages;

  // The decompressed bytes of the file under `key`; nullopt when the key is not
  // in the table or its stream does not decompress. Decompresses on every call.
  std::optional<std::string> get(std::string_view key) const;

  // The script hashes followed by the page's own list (none when it has no entry).
  std::vector<std::string> hashes(std::string_view page) const;
};

// The program's own table (defined in the generated source of target hs_assets).
const EmbeddedAssets& embedded_assets();

struct AssetResponse {
  int status = 200;
  // Always holds "Content-Type"; an HTML page also "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request path of the program's own origin: any path that names no
// file gets the entry document "/index.html"; an HTML page goes out with `csp`
// completed by the page's hashes. Status 500 (the caller logs it) only when the
// entry document itself is missing or undecodable.
AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view csp, std::string_view request_path);

}  // namespace heathstall::shell
