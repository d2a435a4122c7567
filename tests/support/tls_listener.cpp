/*
 * Runs a loopback TLS server whose behaviour is fixed by the mode given at construction.
 * TlsCertificate runs the openssl command-line tool to make a self-signed key pair, and
 * TlsListener loads that pair into an SSL_CTX. The listener binds a kernel-chosen port and starts
 * one thread that accepts connections and hands each to serve() in turn. The counters are atomics
 * because that thread writes them while the test reads them. The destructor shuts the socket down
 * to end the blocking accept, joins the thread, and only then frees the context.
 */
#include "support/tls_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace heathstall::test {
namespace {

SSL_CTX* as_ctx(void* ctx) { return static_cast<SSL_CTX*>(ctx); }

// Holds every handshake at the client's hello: SSL_accept returns with
// SSL_ERROR_WANT_CLIENT_HELLO_CB, the hello read and nothing answered.
int hold_at_hello(SSL*, int*, void*) { return SSL_CLIENT_HELLO_RETRY; }

// Reads one request (its head and a Content-Length body); false when the
// connection ended first.
bool read_request(SSL* ssl) {
  // Reads until the blank line ending the head; the search runs over everything seen, so a head
  // split across records is still found.
  std::string seen;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    head_end = seen.find("\r\n\r\n");
  }
  std::size_t length = 0;
  // Both spellings are tried as exact-case matches; if both appear the lowercase one wins. Only a
  // match before head_end counts, so body text cannot set the length.
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    if (auto at = seen.find(name); at != std::string::npos && at < head_end) {
      length = std::strtoul(seen.c_str() + at + name.size(), nullptr, 10);
    }
  }
  // Example: head_end 100 and Content-Length 20 need 124 bytes in seen, the four bytes of CRLFCRLF
  // included.
  while (seen.size() < head_end + 4 + length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TlsCertificate::TlsCertificate() {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=test"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key_file() + "' -out '" + cert_file() + "' >/dev/null 2>&1";
  // EXPECT rather than ASSERT because a constructor cannot return out of the test; the failure is
  // only recorded.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "cannot make a test certificate";
}

TlsListener::TlsListener(const TlsCertificate& certificate, Mode mode) : mode_(mode) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before the checks so the destructor frees it even when setup fails part way.
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, certificate.cert_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificate.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "cannot set up the TLS listener";
    return;
  }
  switch (mode_) {
    case Mode::Serve: break;
    case Mode::ResetOnHello:
    // Both hello modes stop at the same point; they differ only in how serve() closes the socket
    // afterwards.
    case Mode::CloseOnHello: SSL_CTX_set_client_hello_cb(ctx, &hold_at_hello, nullptr); break;
    case Mode::RefuseByAlert:
      // TLS 1.3 only, with a suite clients leave out of their offer.
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_CCM_8_SHA256");
      break;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so the kernel picks a free one, which getsockname reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread captures this, so the destructor must join it before any member goes away.
  thread_ = std::thread([this] {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept fails once the destructor has shut the listening socket down, and that ends the
      // thread.
      if (client < 0) return;
      accepted_.fetch_add(1);
      serve(client);
    }
  });
}

TlsListener::~TlsListener() {
  // shutdown rather than close wakes the blocked accept without releasing the descriptor while the
  // thread still uses it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(as_ctx(ctx_));
}

std::string TlsListener::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsListener::serve(int client) {
  // A client that stalls cannot hold the listener for long.
  timeval limit{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(as_ctx(ctx_));
  SSL_set_fd(ssl, client);
  // Only Serve completes the handshake; the hello callback and the cipher-suite mismatch both make
  // SSL_accept return something other than 1.
  const int accepted = SSL_accept(ssl);
  if (accepted == 1) {
    handshakes_.fetch_add(1);
    constexpr std::string_view kAnswer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The answer is written only after a whole request has arrived; a client that stalls past the
    // timeout or closes early gets no answer.
    if (read_request(ssl)) SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
    SSL_shutdown(ssl);
  } else if (mode_ == Mode::ResetOnHello) {
    // Closing with a zero linger time sends a reset instead of a FIN.
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  SSL_free(ssl);
  ::close(client);
}

}  // namespace heathstall::test
