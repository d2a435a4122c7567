// The custom URI scheme that serves the embedded front end to the web view.
//
// Threading: registration and the scheme's request handler run on the GTK main
// thread; the AssetServer runs on a worker thread of GLib's thread pool (it may
// be called for several requests at once, so it must be thread-safe), and
// the response is handed to the web view back on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace heathstall::shell {

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type is added when missing
  std::string body;
};

// Answers one request by its path (e.g. "/index.html"). Called on a worker
// thread; may block (the embedded server decompresses the file).
using AssetServer = std::function<ProtocolResponse(std::string_view path)>;

struct AppContext;

// Serves the context's embedded front end under its policy.
AssetServer embedded_asset_server(const AppContext& context);

// Registers kAssetScheme on `context` as a secure, CORS-enabled scheme whose
// requests `server` answers. Requests for another host than "localhost" get
// status 404.
void register_asset_protocol(WebKitWebContext* context, AssetServer server);

// The content type guessed from the extension of `path` (used when a response
// carries none): ".html" text/html, ".js" text/javascript, ".css" text/css,
// ".svg" image/svg+xml, ".json" application/json, ".woff2" font/woff2, else
// text/html.
std::string content_type_for_path(std::string_view path);

}  // namespace heathstall::shell
