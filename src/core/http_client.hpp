// HTTP client on libcurl's multi interface, driven by the runtime's io_context
// (no thread per request).
//
// TLS uses the system certificate store with peer and host-name checks always
// on; connections are reused across requests to the same host (HTTP/1.1
// keep-alive, HTTP/2 where offered); redirects are never followed. An https
// request started while a connection to its host is still in its handshake
// waits for it, so that on HTTP/2 requests started together share one
// connection (up to one per multi handle).
//
// Threading: one client may be used from any number of tasks at once. Each of
// its libcurl multi handles (HttpClientOptions::multi_handles) lives on a
// strand of its own; every curl call and every stream callback of a request
// runs on its multi handle's strand (on a runtime worker, one at a time), so
// stream callbacks must not block. A waiting send()/stream() resumes on the
// caller's own executor. Destroying the client ends its running requests with
// Aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace heathstall::core {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::string body;
  // Ends the request with a Timeout error when no byte arrives for this long.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Time limits of this request; each replaces the client's own
  // (HttpClientOptions) when given.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpResponseHead {
  int status = 0;
  HeaderList headers;  // in arrival order, names as the server sent them

  // First value of the header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;

  int status() const { return head.status; }
  std::optional<std::string> header(std::string_view name) const { return head.header(name); }
};

enum class HttpErrorKind {
  InvalidRequest,  // refused before sending (bad URL, bad header value, ...)
  NoAnswer,        // no complete answer: connect failure, cut connection (a TLS handshake cut off too)
  Timeout,         // a connect, total or idle time limit ran out
  Aborted,         // a stream callback asked to stop, or the request was cancelled
  // The TLS handshake was refused: the server's certificate is not trusted,
  // or one side refused the other by protocol (an alert: no cipher suite or
  // version in common). Not a handshake that the connection under it ended.
  Tls,
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;
  // True when the request may have reached the server: a connection was
  // made (or an open one reused) and sending the request began. False when
  // nothing was sent: the name was not resolved, the connection was refused
  // or had no route, the connect time limit ran out, the TLS handshake
  // failed or was cut off, or the request was refused before a connection
  // (InvalidRequest).
  bool reached = false;
};

// Callbacks of a streamed request. Return false from either to abort the
// request (it then ends with HttpErrorKind::Aborted).
struct StreamHandlers {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpClientOptions {
  // Total time limit of each request, from start to the last byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Time limit of the connection phase (name lookup, TCP and TLS handshakes)
  // of each request that needs a new connection; curl's own (300 s) when unset.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Extra CA bundle (PEM file) trusted besides the system store; tests only.
  std::optional<std::string> extra_ca_file;
  // Connections open at once to one host. Requests beyond it wait for a free
  // connection (or share one over HTTP/2), which is what makes reuse happen
  // when many requests start together.
  long max_connections_per_host = 16;
  // Independent curl multi handles (each on a strand of its own) that share
  // the client's requests, so that several runtime workers can drive
  // transfers at once. The per-host cap above holds for the client as a
  // whole: it is divided between them, so there are never more of them than
  // the cap. A request goes to the one with the fewest running requests to
  // its host (the first of those on a tie, so sequential requests keep one
  // connection). 0 counts as 1.
  unsigned multi_handles = 4;
};

// True when the value may be sent as a header value: tab and bytes 0x20-0x7E only.
bool is_valid_header_value(std::string_view value);

// True when the name is a non-empty HTTP token (RFC 9110 tchar only).
bool is_valid_header_name(std::string_view name);

class HttpClient {
 public:
  explicit HttpClient(Runtime& runtime, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Every status is a value;
  // only a request without a complete answer is an error.
  Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  // Sends the request and hands the body to `handlers` as it arrives. Returns
  // the head once the body is complete.
  Task<std::expected<HttpResponseHead, HttpError>> stream(HttpRequest request, StreamHandlers handlers);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace heathstall::core
