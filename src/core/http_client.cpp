#include "core/http_client.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"

namespace heathstall::core {
namespace {

// The target of this unit's events, as the program names it (core/log.hpp).
const std::string& log_target() { return log::names().http_client_target; }
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return true;
  }
  return false;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unexpected<HttpError> make_error(HttpErrorKind kind, std::string message, bool reached = false) {
  return std::unexpected(HttpError{kind, std::move(message), reached});
}

// curl's results of a TLS handshake that failed or a certificate that is not
// trusted: faults of the connection's set-up, before any request is sent.
// (A handshake the network cut off gives one of them too: is_cut_handshake.)
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT: return true;
    default: return false;
  }
}

// A handshake that ended because the connection under it did: reset or
// closed by the other side (a front door restarting, a lossy link), not
// refused by it. curl gives CURLE_SSL_CONNECT_ERROR for this and for a
// handshake the server refused by protocol alike; they differ in what it
// reports: for a cut, the socket's error (ECONNRESET and its kind, through
// CURLINFO_OS_ERRNO, with curl's "Recv failure"/"Send failure" text) or
// OpenSSL's SSL_ERROR_SYSCALL (the socket ended with no TLS alert), or
// OpenSSL's "unexpected eof"; for a refusal, OpenSSL's error with the alert
// ("... alert handshake failure", "... alert protocol version") or its own
// refusal of what the server offered. Only the cut is worth trying again soon.
bool is_cut_handshake(CURLcode code, long os_errno, std::string_view text) {
  if (code != CURLE_SSL_CONNECT_ERROR) return false;
  switch (os_errno) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case ENETRESET:
    case ENETUNREACH:
    case EHOSTUNREACH: return true;
    default: break;
  }
  for (std::string_view cut : {"SSL_ERROR_SYSCALL", "unexpected eof", "Recv failure", "Send failure"}) {
    if (text.find(cut) != std::string_view::npos) return true;
  }
  return false;
}

// curl's results that end a transfer before it had a connection: whatever
// happened before (a reused connection found dead, and the fresh connect
// that followed failed), the request went nowhere.
bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
}

// Checks everything that can be refused before a byte is sent. Yields the
// request's origin ("scheme://host:port"), which the per-host accounting uses.
std::expected<std::string, HttpError> validate(const HttpRequest& request) {
  if (request.method.empty()) return make_error(HttpErrorKind::InvalidRequest, "empty HTTP method");
  for (char c : request.method) {
    if (!is_tchar(static_cast<unsigned char>(c))) {
      return make_error(HttpErrorKind::InvalidRequest, "invalid HTTP method");
    }
  }
  CURLU* url = curl_url();
  if (url == nullptr) return make_error(HttpErrorKind::InvalidRequest, "out of memory");
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme = nullptr;
  const bool scheme_ok = parsed == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  std::string origin;
  if (scheme_ok) {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    origin.append(scheme)
        .append("://")
        .append(host != nullptr ? host : "")
        .append(":")
        .append(port != nullptr ? port : "");
    curl_free(host);
    curl_free(port);
  }
  curl_free(scheme);
  curl_url_cleanup(url);
  if (parsed != CURLUE_OK) {
    return make_error(HttpErrorKind::InvalidRequest, std::string("invalid URL: ") + curl_url_strerror(parsed));
  }
  if (!scheme_ok) return make_error(HttpErrorKind::InvalidRequest, "URL scheme is not http or https");
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) {
      return make_error(HttpErrorKind::InvalidRequest, "invalid header name");
    }
    if (!is_valid_header_value(value)) {
      return make_error(HttpErrorKind::InvalidRequest, "invalid value of header " + name);
    }
  }
  return origin;
}

// The result of one transfer; `body` is filled only for whole-body requests.
struct Outcome {
  std::expected<HttpResponseHead, HttpError> head;
  std::string body;
};

enum class BodyMode { Whole, Streamed };

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept per multi handle for the next requests.
constexpr std::size_t kPooledHandles = 32;
// Rounds of "act now" time-out work done in one go before the strand lets
// other handlers run.
constexpr int kImmediateRounds = 16;
// Socket events taken from the poller at a time.
constexpr int kEventBatch = 64;

// Running requests per origin and multi handle: decides where a request goes.
// Thread-safe.
class OriginLoad {
 public:
  explicit OriginLoad(std::size_t handles) : handles_(handles) {}

  // The multi handle with the fewest running requests to `origin` (the first
  // of those), counting the new request there.
  std::size_t acquire(const std::string& origin) {
    if (handles_ == 1) return 0;
    std::lock_guard lock(mu_);
    auto& counts = load_[origin];
    if (counts.empty()) counts.assign(handles_, 0);
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      if (counts[i] < counts[best]) best = i;
    }
    ++counts[best];
    return best;
  }

  void release(const std::string& origin, std::size_t handle) {
    if (handles_ == 1) return;
    std::lock_guard lock(mu_);
    auto it = load_.find(origin);
    if (it == load_.end()) return;
    if (it->second[handle] > 0) --it->second[handle];
    if (std::all_of(it->second.begin(), it->second.end(), [](unsigned n) { return n == 0; })) load_.erase(it);
  }

 private:
  const std::size_t handles_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<unsigned>> load_;
};

// What every multi handle of one client shares.
struct ClientConfig {
  ClientConfig(HttpClientOptions opts, std::size_t handles) : options(std::move(opts)), load(handles) {}
  const HttpClientOptions options;
  std::string ca_bundle;
  OriginLoad load;
};

struct Transfer {
  std::uint64_t id = 0;
  std::string origin;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;  // owned; null when the shared default list is used
  HttpRequest request;
  StreamHandlers handlers;
  BodyMode mode = BodyMode::Whole;
  HttpResponseHead head;
  bool in_header_block = false;
  bool head_done = false;
  bool aborted_by_callback = false;
  // curl is about to send the request on a connection it made or reused
  // (its pre-request callback ran): from here on the server may have it.
  bool request_started = false;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Delivers the outcome on the caller's executor; called exactly once.
  std::move_only_function<void(Outcome)> complete;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// One curl multi handle with its own connection cache, driven on a strand of
// its own: every member below the constants is touched only there (or by the
// destructor once nothing else refers to the object).
//
// Sockets are watched through an epoll set of our own (level-triggered, changed
// only when curl's interest in a socket changes), and the runtime waits on
// that set's descriptor: one wait serves all of the handle's connections, and
// the ready ones are handed to curl in one batch.
class MultiHandle : public std::enable_shared_from_this<MultiHandle> {
 public:
  MultiHandle(asio::io_context& io, std::shared_ptr<ClientConfig> cfg, std::size_t idx, long host_cap)
      : config(std::move(cfg)), index(idx), strand(asio::make_strand(io)), timer(strand), poller(strand) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0) {
      boost::system::error_code ec;
      poller.assign(fd, ec);
      if (ec) {
        ::close(fd);
      } else {
        epoll_fd = fd;
      }
    }
    if (epoll_fd < 0) log::warn(log_target(), "cannot create a socket poller", {{"error", std::strerror(errno)}});
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &MultiHandle::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &MultiHandle::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (host_cap > 0) curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, host_cap);
    // curl's default cache follows the number of running transfers, so idle
    // connections were closed as transfers ended: keep room for a few hosts.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max<long>(64, 4 * host_cap));
    for (const char* line : {"Accept:", "Expect:", "Content-Type:"}) {
      default_headers = curl_slist_append(default_headers, line);
    }
  }

  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;

  // Reached only once nothing runs on the strand: the client closed already,
  // or the io_context is being torn down, whose pending handlers (and with
  // them any waiting request) are destroyed without running.
  ~MultiHandle() {
    closed = true;
    if (multi != nullptr) {
      for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
      transfers.clear();
      curl_multi_cleanup(multi);
    }
    for (CURL* easy : idle_handles) curl_easy_cleanup(easy);
    if (default_headers != nullptr) curl_slist_free_all(default_headers);
  }

  // Runs on the strand.
  void start(std::unique_ptr<Transfer> transfer) {
    if (closed) {
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the HTTP client was closed"));
      return;
    }
    if (epoll_fd < 0) {
      finish(std::move(transfer), make_error(HttpErrorKind::NoAnswer, "cannot watch connection sockets"));
      return;
    }
    if (auto prepared = prepare(*transfer); !prepared) {
      finish(std::move(transfer), std::unexpected(std::move(prepared.error())));
      return;
    }
    CURL* easy = transfer->easy;
    if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      finish(std::move(transfer), make_error(HttpErrorKind::NoAnswer, curl_multi_strerror(rc)));
      return;
    }
    transfers.emplace(easy, std::move(transfer));
    settle();
  }

  // Runs on the strand: ends the transfer `id` with Aborted if still running.
  void cancel(std::uint64_t id) {
    if (closed) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->id != id) continue;
      auto transfer = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      const bool reached = transfer->request_started;
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the request was cancelled", reached));
      settle();
      return;
    }
  }

  // Runs on the strand (or with the io_context stopped): ends everything.
  void close_all() {
    if (multi == nullptr) return;
    closed = true;
    auto running = std::move(transfers);
    transfers.clear();
    for (auto& [easy, transfer] : running) {
      curl_multi_remove_handle(multi, easy);
      const bool reached = transfer->request_started;
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the HTTP client was closed", reached));
    }
    timer.cancel();
    ++timer_generation;
    boost::system::error_code ec;
    poller.close(ec);
    epoll_fd = -1;
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (CURL* easy : idle_handles) curl_easy_cleanup(easy);
    idle_handles.clear();
  }

  const std::shared_ptr<ClientConfig> config;
  const std::size_t index;
  asio::strand<asio::io_context::executor_type> strand;

 private:
  std::expected<void, HttpError> prepare(Transfer& t) {
    if (!idle_handles.empty()) {
      // A finished transfer's handle, reset to the defaults when it was put back.
      t.easy = idle_handles.back();
      idle_handles.pop_back();
    } else {
      t.easy = curl_easy_init();
    }
    if (t.easy == nullptr) return make_error(HttpErrorKind::NoAnswer, "cannot create a transfer");
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    const HttpClientOptions& options = config->options;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS, a request started while a connection to its host is still
    // being set up waits for that handshake: if ALPN gives HTTP/2 it becomes
    // another stream on that connection instead of opening one of its own.
    // Not for plain http: there curl learns the server's version only from
    // the first answer, so every other request would wait for it.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, t.origin.starts_with("https://") ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    if (!config->ca_bundle.empty()) {
      curl_blob blob{const_cast<char*>(config->ca_bundle.data()), config->ca_bundle.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (auto total = r.total_timeout ? r.total_timeout : options.total_timeout) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));
    }
    if (auto connect = r.connect_timeout ? r.connect_timeout : options.connect_timeout) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, connect->count())));
    }
    if (r.idle_timeout) {
      // curl measures the idle time in whole seconds: round up.
      const auto ms = std::max<std::int64_t>(1, r.idle_timeout->count());
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((ms + 999) / 1000));
    }

    const bool has_body = !r.body.empty();
    if (r.method == "GET" && !has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD" && !has_body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST" || has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.c_str());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      // Another method without a body (DELETE, OPTIONS, ...).
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    // The request's headers in their order; curl's own additions that the
    // caller did not ask for are switched off ("Name:" removes one).
    if (r.headers.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, default_headers);
    } else {
      for (const auto& [name, value] : r.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
      }
      for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        if (has_header(r.headers, name)) continue;
        t.header_list = curl_slist_append(t.header_list, (std::string(name) + ":").c_str());
      }
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    }

    // How far a failed request got is told by curl's pre-request callback,
    // which runs once the connection is ready (new or reused, TLS done) and
    // right before the request goes out. The connect time cannot tell it: it
    // is 0 on a reused connection (every request after the first on an
    // HTTP/2 connection), which may well have carried the request.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &MultiHandle::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &MultiHandle::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &MultiHandle::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return {};
  }

  // Puts the transfer's easy handle (no longer in the multi handle) back for
  // the next request, reset so that it points at nothing of this transfer.
  void recycle(Transfer& t) {
    if (t.easy == nullptr) return;
    if (closed || idle_handles.size() >= kPooledHandles) {
      curl_easy_cleanup(t.easy);
    } else {
      curl_easy_reset(t.easy);
      idle_handles.push_back(t.easy);
    }
    t.easy = nullptr;
  }

  void finish(std::unique_ptr<Transfer> t, std::expected<HttpResponseHead, HttpError> head) {
    config->load.release(t->origin, index);
    recycle(*t);
    Outcome out{std::move(head), std::move(t->body)};
    auto complete = std::move(t->complete);
    t.reset();
    complete(std::move(out));
  }

  void finish_done(CURL* easy, CURLcode code) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    auto t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (t->aborted_by_callback) {
      finish(std::move(t), make_error(HttpErrorKind::Aborted, "the request was stopped by its stream handler", true));
      return;
    }
    if (code == CURLE_OK && t->head_done) {
      HttpResponseHead head = std::move(t->head);
      finish(std::move(t), std::move(head));
      return;
    }
    std::string text =
        t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : std::string(curl_easy_strerror(code));
    HttpErrorKind kind = HttpErrorKind::NoAnswer;
    if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpErrorKind::Timeout;
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpErrorKind::InvalidRequest;
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (is_cut_handshake(code, os_errno, text)) {
      // Nothing was sent (the request goes only once the handshake is done).
      text = "TLS handshake cut off: " + text;
    } else if (is_tls_failure(code)) {
      kind = HttpErrorKind::Tls;
    }
    if (code == CURLE_OK) text = "the answer ended before its headers were complete";
    const bool reached = t->request_started && !is_connect_failure(code) && kind != HttpErrorKind::Tls &&
                         kind != HttpErrorKind::InvalidRequest;
    finish(std::move(t), make_error(kind, std::move(text), reached));
  }

  void check_done() {
    int pending = 0;
    while (multi != nullptr) {
      CURLMsg* msg = curl_multi_info_read(multi, &pending);
      if (msg == nullptr) break;
      if (msg->msg == CURLMSG_DONE) finish_done(msg->easy_handle, msg->data.result);
    }
  }

  // After every curl call: hands finished transfers back, does the time-out
  // work curl asked to be done at once, and waits for what comes next.
  void settle() {
    for (int round = 0; !closed; ++round) {
      check_done();
      if (closed || !act_now) break;
      if (round == kImmediateRounds) {
        asio::post(strand, [self = shared_from_this()] {
          if (!self->closed && self->act_now) self->run_timeouts();
        });
        break;
      }
      act_now = false;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (closed) return;
    arm_timer();
    arm_wait();
  }

  void run_timeouts() {
    act_now = false;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    settle();
  }

  void arm_wait() {
    if (waiting || epoll_fd < 0) return;
    waiting = true;
    poller.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->waiting = false;
                        if (ec || self->closed) return;
                        self->on_ready();
                      });
  }

  void on_ready() {
    epoll_event events[kEventBatch];
    const int n = ::epoll_wait(epoll_fd, events, kEventBatch, 0);
    for (int i = 0; i < n && !closed; ++i) {
      const std::uint32_t ev = events[i].events;
      int flags = 0;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev & EPOLLERR) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi, events[i].data.fd, flags, &running);
    }
    settle();
  }

  // The earliest time curl asked to be called back at; the asio timer runs
  // to it, or to an earlier point that is then found early and re-armed.
  void arm_timer() {
    if (!deadline) return;
    if (timer_armed && armed_at <= *deadline) return;
    timer_armed = true;
    armed_at = *deadline;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(*deadline);
    timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (generation != self->timer_generation) return;
      self->timer_armed = false;
      if (ec || self->closed) return;
      self->on_timer_fired();
    });
  }

  void on_timer_fired() {
    if (!deadline) return;
    if (Clock::now() < *deadline) {
      arm_timer();
      return;
    }
    deadline.reset();
    run_timeouts();
  }

  // --- curl callbacks (called inside curl calls made on the strand) ---

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (t.head_done) return n;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim (1xx) answer or the final one.
      t.head.headers.clear();
      t.head.status = 0;
      t.in_header_block = true;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        std::size_t i = space + 1;
        int digits = 0;
        for (; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
          status = status * 10 + (line[i] - '0');
        }
        if (digits == 3) t.head.status = status;
      }
      return n;
    }
    if (trim_ows(line).empty()) {
      if (!t.in_header_block) return n;
      t.in_header_block = false;
      if (t.head.status >= 200) {
        t.head_done = true;
        if (t.mode == BodyMode::Streamed && t.handlers.on_head && !t.handlers.on_head(t.head)) {
          t.aborted_by_callback = true;
          return 0;
        }
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
      // An obsolete folded continuation of the previous header.
      auto& last = t.head.headers.back().second;
      last += ' ';
      last += trim_ows(line);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t.head.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
    return n;
  }

  static int on_prereq(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/, int /*local_port*/) {
    static_cast<Transfer*>(user)->request_started = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.mode == BodyMode::Whole) {
      t.body.append(data, n);
      return n;
    }
    if (!t.head_done) {
      // A body before a final head cannot happen over HTTP; treat it as one.
      t.head_done = true;
      if (t.handlers.on_head && !t.handlers.on_head(t.head)) {
        t.aborted_by_callback = true;
        return 0;
      }
    }
    if (n > 0 && t.handlers.on_chunk && !t.handlers.on_chunk(std::string_view(data, n))) {
      t.aborted_by_callback = true;
      return 0;
    }
    return n;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* known) {
    auto* self = static_cast<MultiHandle*>(user);
    if (self->closed || self->epoll_fd < 0) return 0;
    if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE) {
      // curl calls this before it closes the socket. A socket with no wanted
      // events leaves the set too: epoll would still report its hang-up.
      ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    const int op = known == nullptr ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(self->epoll_fd, op, fd, &ev) != 0 &&
        ::epoll_ctl(self->epoll_fd, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      log::warn(log_target(), "cannot watch a connection socket", {{"error", std::strerror(errno)}});
      return -1;
    }
    if (known == nullptr) curl_multi_assign(self->multi, fd, self);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<MultiHandle*>(user);
    if (self->closed) return 0;
    if (timeout_ms < 0) {
      self->act_now = false;
      self->deadline.reset();
    } else if (timeout_ms == 0) {
      // "Act now": done by settle() right after the current curl call.
      self->act_now = true;
      self->deadline.reset();
    } else {
      self->act_now = false;
      self->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  CURLM* multi = nullptr;
  bool closed = false;
  asio::steady_timer timer;
  asio::posix::stream_descriptor poller;
  int epoll_fd = -1;
  bool waiting = false;
  bool act_now = false;
  std::optional<Clock::time_point> deadline;
  bool timer_armed = false;
  Clock::time_point armed_at{};
  std::uint64_t timer_generation = 0;
  curl_slist* default_headers = nullptr;
  std::vector<CURL*> idle_handles;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
};

}  // namespace

struct HttpClient::Impl {
  Impl(Runtime& rt, HttpClientOptions opts) : runtime(rt) {
    global_init();
    // Never more multi handles than connections allowed to one host: each
    // gets a share of the cap, and the shares add up to it.
    const long cap = opts.max_connections_per_host;
    std::size_t count = std::max<std::size_t>(1, opts.multi_handles);
    if (cap > 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(cap));
    auto cfg = std::make_shared<ClientConfig>(std::move(opts), count);
    if (cfg->options.extra_ca_file) {
      // The system bundle and the extra certificates, trusted together.
      auto system = read_whole_file(kSystemCaBundle);
      auto extra = read_whole_file(*cfg->options.extra_ca_file);
      if (!extra) {
        log::warn(log_target(), "extra CA file cannot be read; only the system store is trusted",
                  {{"path", *cfg->options.extra_ca_file}});
      }
      cfg->ca_bundle = system.value_or(std::string()) + "\n" + extra.value_or(std::string());
    }
    config = cfg;
    handles.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      long share = 0;
      if (cap > 0)
        share = cap / static_cast<long>(count) + (static_cast<long>(i) < cap % static_cast<long>(count) ? 1 : 0);
      handles.push_back(std::make_shared<MultiHandle>(rt.io(), config, i, share));
    }
  }

  // Starts one transfer and waits for its outcome on the caller's executor.
  static Task<Outcome> perform(std::shared_ptr<Impl> impl, std::string origin, HttpRequest request,
                               StreamHandlers handlers, BodyMode mode) {
    // Named local, not a temporary inside the co_await (g++ 12 destroys those twice).
    auto initiation = [impl, origin = std::move(origin), request = std::move(request), handlers = std::move(handlers),
                       mode](auto handler) mutable {
      const std::size_t index = impl->config->load.acquire(origin);
      std::shared_ptr<MultiHandle> target = impl->handles[index];
      auto transfer = std::make_unique<Transfer>();
      transfer->id = impl->next_id.fetch_add(1, std::memory_order_relaxed);
      transfer->origin = std::move(origin);
      transfer->request = std::move(request);
      transfer->handlers = std::move(handlers);
      transfer->mode = mode;

      auto executor = asio::get_associated_executor(handler, target->strand);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto work = asio::make_work_guard(executor);
      if (slot.is_connected()) {
        std::weak_ptr<MultiHandle> weak = target;
        const std::uint64_t id = transfer->id;
        slot.assign([weak, id](asio::cancellation_type) {
          if (auto strong = weak.lock()) {
            asio::post(strong->strand, [strong, id] { strong->cancel(id); });
          }
        });
      }
      transfer->complete = [handler = std::move(handler), work = std::move(work), slot](Outcome out) mutable {
        auto ex = work.get_executor();
        // Deferred: the caller resumes as a continuation of this handler,
        // normally on the same thread, without waking another worker.
        auto resume = [handler = std::move(handler), slot, out = std::move(out)]() mutable {
          // The slot belongs to the caller's executor, where this runs.
          if (slot.is_connected()) slot.clear();
          std::move(handler)(std::move(out));
        };
        asio::defer(ex, std::move(resume));
      };
      // The caller suspends right after this: continue on its thread.
      auto strand = target->strand;
      auto begin = [target = std::move(target), transfer = std::move(transfer)]() mutable {
        target->start(std::move(transfer));
      };
      asio::defer(strand, std::move(begin));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(initiation),
                                                                                          asio::use_awaitable);
  }

  Runtime& runtime;
  std::shared_ptr<ClientConfig> config;
  std::vector<std::shared_ptr<MultiHandle>> handles;
  std::atomic<std::uint64_t> next_id{1};
};

HttpClient::HttpClient(Runtime& runtime, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(options))) {}

HttpClient::~HttpClient() {
  auto impl = std::move(impl_);
  if (!impl) return;
  asio::io_context& io = impl->runtime.io();
  if (io.stopped()) {
    // Nothing runs on the strands any more.
    for (auto& handle : impl->handles) handle->close_all();
    return;
  }
  if (Runtime::current() == &impl->runtime) {
    // On a worker of this runtime: never block it; close on the strands.
    for (auto& handle : impl->handles) asio::post(handle->strand, [handle] { handle->close_all(); });
    return;
  }
  std::vector<std::future<void>> closing;
  for (auto& handle : impl->handles) {
    auto done = std::make_shared<std::promise<void>>();
    closing.push_back(done->get_future());
    asio::post(handle->strand, [handle, done] {
      handle->close_all();
      done->set_value();
    });
  }
  for (auto& finished : closing) {
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (io.stopped()) break;
    }
  }
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  HS_CO_TRY(origin, validate(request));
  auto impl = impl_;
  StreamHandlers none;
  Outcome out =
      co_await Impl::perform(std::move(impl), std::move(*origin), std::move(request), std::move(none), BodyMode::Whole);
  if (!out.head) co_return std::unexpected(std::move(out.head.error()));
  co_return HttpResponse{std::move(*out.head), std::move(out.body)};
}

Task<std::expected<HttpResponseHead, HttpError>> HttpClient::stream(HttpRequest request, StreamHandlers handlers) {
  HS_CO_TRY(origin, validate(request));
  auto impl = impl_;
  Outcome out = co_await Impl::perform(std::move(impl), std::move(*origin), std::move(request), std::move(handlers),
                                       BodyMode::Streamed);
  co_return std::move(out.head);
}

}  // namespace heathstall::core
