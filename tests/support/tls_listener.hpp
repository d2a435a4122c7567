// A real TLS listener on 127.0.0.1 (OpenSSL), for the ways a handshake ends:
// it completes it and answers every request 201, resets the connection (RST)
// or closes it (FIN) once the client's hello has come, or refuses the
// handshake by protocol (it offers a TLS 1.3 cipher suite no client offers by
// default, so it answers the hello with a handshake_failure alert). Its
// certificate is self-signed, made for the test (TlsCertificate); a client
// that is to trust it takes `ca_file()` as an extra CA bundle.
//
// Threading: made and destroyed on the test's thread; one thread of its own
// accepts and serves the connections one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace heathstall::test {

// A self-signed certificate for 127.0.0.1 and its key, in a folder of its own.
class TlsCertificate {
 public:
  TlsCertificate();
  std::string cert_file() const { return (dir_.path() / "cert.pem").string(); }
  std::string key_file() const { return (dir_.path() / "key.pem").string(); }
  // The certificate as a CA bundle (it is its own issuer).
  std::string ca_file() const { return cert_file(); }

 private:
  TempDir dir_;
};

class TlsListener {
 public:
  enum class Mode {
    Serve,          // completes the handshake, answers each request 201
    ResetOnHello,   // the client's hello read, the connection reset (RST)
    CloseOnHello,   // the client's hello read, the connection closed (FIN)
    RefuseByAlert,  // no cipher suite in common: a handshake_failure alert
  };

  TlsListener(const TlsCertificate& certificate, Mode mode);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // https://127.0.0.1:<port>
  std::string url() const;
  // Connections accepted, and handshakes completed (Serve only).
  int accepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve(int client);

  Mode mode_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
};

}  // namespace heathstall::test
