#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/log.hpp"

namespace heathstall::core {
namespace {

constexpr std::string_view kLogTarget = "heathstall_desktop_lib::core::http_client";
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
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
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

std::unexpected<HttpError> make_error(HttpErrorKind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}

// Checks everything that can be refused before a byte is sent.
std::expected<void, HttpError> validate(const HttpRequest& request) {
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
  return {};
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

// Lives on `strand`: every member below the constants is touched only there
// (or by the destructor once nothing else refers to the object).
struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  struct Socket {
    explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_* as curl last asked
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    HttpRequest request;
    StreamHandlers handlers;
    BodyMode mode = BodyMode::Whole;
    HttpResponseHead head;
    bool in_header_block = false;
    bool head_done = false;
    bool aborted_by_callback = false;
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Delivers the outcome on the caller's executor; called exactly once.
    std::move_only_function<void(Outcome)> complete;

    ~Transfer() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (header_list != nullptr) curl_slist_free_all(header_list);
    }
  };

  Impl(Runtime& rt, HttpClientOptions opts)
      : runtime(rt), options(std::move(opts)), strand(asio::make_strand(rt.io())), timer(strand) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (options.max_connections_per_host > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_connections_per_host);
    }
    // curl's default cache follows the number of running transfers, so idle
    // connections were closed as transfers ended: keep room for a few hosts.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max<long>(64, 4 * options.max_connections_per_host));
    if (options.extra_ca_file) {
      // The system bundle and the extra certificates, trusted together.
      auto system = read_whole_file(kSystemCaBundle);
      auto extra = read_whole_file(*options.extra_ca_file);
      if (!extra) {
        log::warn(kLogTarget, "extra CA file cannot be read; only the system store is trusted",
                  {{"path", *options.extra_ca_file}});
      }
      ca_bundle = system.value_or(std::string()) + "\n" + extra.value_or(std::string());
    }
  }

  // Reached only once nothing runs on the strand: the client closed already,
  // or the io_context is being torn down, whose pending handlers (and with
  // them any waiting request) are destroyed without running.
  ~Impl() {
    closed = true;
    if (multi == nullptr) return;
    for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    for (auto& [fd, socket] : sockets) forget_socket(*socket);
    sockets.clear();
    curl_multi_cleanup(multi);
  }

  // Runs on the strand.
  void start(std::unique_ptr<Transfer> transfer) {
    if (closed) {
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the HTTP client was closed"));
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
  }

  // Runs on the strand: ends the transfer `id` with Aborted if still running.
  void cancel(std::uint64_t id) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->id != id) continue;
      auto transfer = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the request was cancelled"));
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
      finish(std::move(transfer), make_error(HttpErrorKind::Aborted, "the HTTP client was closed"));
    }
    for (auto& [fd, socket] : sockets) forget_socket(*socket);
    sockets.clear();
    timer.cancel();
    ++timer_generation;
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  std::expected<void, HttpError> prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return make_error(HttpErrorKind::NoAnswer, "cannot create a transfer");
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // No CURLOPT_PIPEWAIT: on an HTTP/1.1 server it would hold every other
    // request back until the first one has its answer.
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    if (!ca_bundle.empty()) {
      curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (options.total_timeout) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.total_timeout->count())));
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
    for (const auto& [name, value] : r.headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (has_header(r.headers, name)) continue;
      t.header_list = curl_slist_append(t.header_list, (std::string(name) + ":").c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    return {};
  }

  static void finish(std::unique_ptr<Transfer> t, std::expected<HttpResponseHead, HttpError> head) {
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
      finish(std::move(t), make_error(HttpErrorKind::Aborted, "the request was stopped by its stream handler"));
      return;
    }
    if (code == CURLE_OK && t->head_done) {
      HttpResponseHead head = std::move(t->head);
      finish(std::move(t), std::move(head));
      return;
    }
    std::string text = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : std::string(curl_easy_strerror(code));
    HttpErrorKind kind = HttpErrorKind::NoAnswer;
    if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpErrorKind::Timeout;
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpErrorKind::InvalidRequest;
    if (code == CURLE_OK) text = "the answer ended before its headers were complete";
    finish(std::move(t), make_error(kind, std::move(text)));
  }

  void check_done() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg == CURLMSG_DONE) finish_done(msg->easy_handle, msg->data.result);
    }
  }

// Starts one transfer and waits for its outcome on the caller's executor.
  static Task<Outcome> perform(std::shared_ptr<Impl> impl, HttpRequest request, StreamHandlers handlers,
                      BodyMode mode) {
  // Named local, not a temporary inside the co_await (g++ 12 destroys those twice).
  auto initiation = [impl, request = std::move(request), handlers = std::move(handlers), mode](auto handler) mutable {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = impl->next_id.fetch_add(1, std::memory_order_relaxed);
    transfer->request = std::move(request);
    transfer->handlers = std::move(handlers);
    transfer->mode = mode;

    auto executor = asio::get_associated_executor(handler, impl->strand);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(executor);
    if (slot.is_connected()) {
      std::weak_ptr<Impl> weak = impl;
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
      asio::defer(ex, [handler = std::move(handler), slot, out = std::move(out)]() mutable {
        // The slot belongs to the caller's executor, where this runs.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(out));
      });
    };
    // The caller suspends right after this: continue on its thread.
    asio::defer(impl->strand, [impl, transfer = std::move(transfer)]() mutable { impl->start(std::move(transfer)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(initiation),
                                                                                      asio::use_awaitable);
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
    t.head.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
    return n;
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

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (self->closed) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        forget_socket(*it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket> socket;
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) socket = it->second;
    if (!socket) {
      boost::system::error_code ec;
      asio::posix::stream_descriptor descriptor(self->strand);
      descriptor.assign(fd, ec);
      if (ec) {
        log::warn(kLogTarget, "cannot watch a connection socket", {{"error", ec.message()}});
        return -1;
      }
      socket = std::make_shared<Socket>(std::move(descriptor));
      self->sockets[fd] = socket;
      curl_multi_assign(self->multi, fd, socket.get());
    }
    socket->wanted = what;
    self->watch(fd, socket);
    return 0;
  }

  static void forget_socket(Socket& socket) {
    socket.removed = true;
    // curl owns the descriptor: stop watching it without closing it.
    if (socket.descriptor.is_open()) socket.descriptor.release();
  }

  void watch(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      auto self = shared_from_this();
      socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [self, fd, socket](const boost::system::error_code& ec) {
                                      socket->reading = false;
                                      if (ec || socket->removed || !(socket->wanted & CURL_POLL_IN)) return;
                                      self->on_ready(fd, socket, CURL_CSELECT_IN);
                                    });
    }
    if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      auto self = shared_from_this();
      socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                    [self, fd, socket](const boost::system::error_code& ec) {
                                      socket->writing = false;
                                      if (ec || socket->removed || !(socket->wanted & CURL_POLL_OUT)) return;
                                      self->on_ready(fd, socket, CURL_CSELECT_OUT);
                                    });
    }
  }

  void on_ready(curl_socket_t fd, const std::shared_ptr<Socket>& socket, int flags) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    check_done();
    if (!closed && !socket->removed) watch(fd, socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->closed) return 0;
    const std::uint64_t generation = ++self->timer_generation;
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    auto keep = self->shared_from_this();
    if (timeout_ms == 0) {
      // "Act now": run the time-out action as the strand's next handler (a
      // continuation on this thread) instead of through a timer.
      self->timer.cancel();
      asio::defer(self->strand, [keep, generation] { keep->on_timer_fired(generation); });
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([keep, generation](const boost::system::error_code& ec) {
      if (!ec) keep->on_timer_fired(generation);
    });
    return 0;
  }

  void on_timer_fired(std::uint64_t generation) {
    if (closed || generation != timer_generation) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    check_done();
  }

  Runtime& runtime;
  const HttpClientOptions options;
  std::string ca_bundle;
  asio::strand<asio::io_context::executor_type> strand;
  std::atomic<std::uint64_t> next_id{1};

  CURLM* multi = nullptr;
  bool closed = false;
  asio::steady_timer timer;
  std::uint64_t timer_generation = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
};

HttpClient::HttpClient(Runtime& runtime, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(options))) {}

HttpClient::~HttpClient() {
  auto impl = std::move(impl_);
  if (!impl) return;
  asio::io_context& io = impl->runtime.io();
  if (io.stopped()) {
    // Nothing runs on the strand any more.
    impl->close_all();
    return;
  }
  if (Runtime::current() == &impl->runtime) {
    // On a worker of this runtime: never block it; close on the strand.
    asio::post(impl->strand, [impl] { impl->close_all(); });
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(impl->strand, [impl, done] {
    impl->close_all();
    done->set_value();
  });
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (io.stopped()) break;
  }
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  if (auto valid = validate(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto impl = impl_;
  StreamHandlers none;
  Outcome out = co_await Impl::perform(std::move(impl), std::move(request), std::move(none), BodyMode::Whole);
  if (!out.head) co_return std::unexpected(std::move(out.head.error()));
  co_return HttpResponse{std::move(*out.head), std::move(out.body)};
}

Task<std::expected<HttpResponseHead, HttpError>> HttpClient::stream(HttpRequest request, StreamHandlers handlers) {
  if (auto valid = validate(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto impl = impl_;
  Outcome out = co_await Impl::perform(std::move(impl), std::move(request), std::move(handlers), BodyMode::Streamed);
  co_return std::move(out.head);
}

}  // namespace heathstall::core
