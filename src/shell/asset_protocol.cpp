/*
 * Serves the asset scheme to WebKit. Each request for host localhost goes with its path to a GLib
 * pool thread, where the shared AssetServer builds a ProtocolResponse. The answer then returns to
 * the main thread, where finish turns it into a scheme response with headers, status and a memory
 * stream over the body. register_asset_protocol owns the server through a heap shared pointer that
 * WebKit frees with the scheme, and each ServeJob holds its own copy, so a job in flight keeps the
 * server alive. Requests for any other host get 404 at once, without a thread.
 */
#include "shell/asset_protocol.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/context.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kShellAssetProtocol;

// Only `s` is lowered, so `suffix` must be lowercase: "/App.JS" ends with ".js", but no path ever
// ends with ".JS".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (g_ascii_tolower(s[i]) != suffix[i]) return false;
  }
  return true;
}

// A status libsoup has no phrase for gets an empty reason rather than a null pointer.
const char* reason_for(int status) {
  const char* r = soup_status_get_phrase(static_cast<guint>(status));
  return r != nullptr ? r : "";
}

void finish(WebKitURISchemeRequest* request, ProtocolResponse& response, std::string_view path) {
  // Once explicit headers are set WebKit ignores the separate content type, so
  // Content-Type always goes into the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The guessed type is computed even when the response names its own. WebKit's separate content
  // type always gets the guess, while the header keeps the response's value.
  std::string type = content_type_for_path(path);
  if (!has_type) soup_message_headers_append(headers, "Content-Type", type.c_str());

  // The body moves into a heap string that the GBytes frees. After the local reference is dropped
  // below, the memory stream's reference keeps the bytes alive until the stream is released.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(response.status), reason_for(response.status));
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

using SharedServer = std::shared_ptr<const AssetServer>;

// One request on its way through a worker thread of GLib's pool.
struct ServeJob {
  // A copy of the registered pointer, so the server stays alive for as long as this job exists,
  // whatever happens to the scheme's own reference.
  SharedServer server;
  std::string path;
  ProtocolResponse response;
};

// Worker thread: the server builds the response (the embedded server
// decompresses the file here, away from the main loop).
void serve_in_thread(GTask* task, gpointer /*source*/, gpointer data, GCancellable* /*cancellable*/) {
  auto* job = static_cast<ServeJob*>(data);
  job->response = (*job->server)(job->path);
  g_task_return_boolean(task, TRUE);
}

// Main thread: the response goes to the web view.
void on_served(GObject* source, GAsyncResult* result, gpointer /*data*/) {
  auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
  auto* job = static_cast<ServeJob*>(g_task_get_task_data(G_TASK(result)));
  // Status 500 and above is logged here on the main thread; serve_asset gives 500 when even the
  // entry document cannot be read.
  if (job->response.status >= 500) core::log::warn(kTarget, "asset request failed", {{"path", job->path}});
  finish(request, job->response, job->path);
}

void handle(WebKitURISchemeRequest* request, gpointer data) {
  const SharedServer& server = *static_cast<SharedServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string host;
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    if (const char* h = g_uri_get_host(parsed)) host = h;
    g_uri_unref(parsed);
  }
  std::string p = path != nullptr ? path : "/";
  // Only host localhost is served. The 404 is built and finished right here on the main thread,
  // and the server is never called.
  if (host != "localhost") {
    ProtocolResponse nf{404, {{"Content-Type", "text/plain"}}, "not found"};
    finish(request, nf, p);
    return;
  }
  // The task holds the request (its source object) until the answer is back
  // on this thread, and the server until the job ends.
  GTask* task = g_task_new(request, nullptr, on_served, nullptr);
  g_task_set_task_data(task, new ServeJob{server, std::move(p), {}},
                       [](gpointer job) { delete static_cast<ServeJob*>(job); });
  g_task_run_in_thread(task, serve_in_thread);
  g_object_unref(task);
}

}  // namespace

// Suffixes are tested in order and the first match wins. ".mjs" needs its own test because "x.mjs"
// does not end with ".js". A path with no listed suffix, such as "/data.bin" or "/", gets
// text/html.
std::string content_type_for_path(std::string_view path) {
  if (ends_with_ci(path, ".html")) return "text/html";
  if (ends_with_ci(path, ".js") || ends_with_ci(path, ".mjs")) return "text/javascript";
  if (ends_with_ci(path, ".css")) return "text/css";
  if (ends_with_ci(path, ".svg")) return "image/svg+xml";
  if (ends_with_ci(path, ".json")) return "application/json";
  if (ends_with_ci(path, ".woff2")) return "font/woff2";
  if (ends_with_ci(path, ".png")) return "image/png";
  return "text/html";
}

void register_asset_protocol(WebKitWebContext* context, AssetServer server) {
  const std::string scheme(kAssetScheme);
  auto* owned = new SharedServer(std::make_shared<const AssetServer>(std::move(server)));
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle, owned,
                                         [](gpointer p) { delete static_cast<SharedServer*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace heathstall::shell
