// Helpers of the command tests: a recording channel, a cpp-httplib server on
// 127.0.0.1 with an ephemeral port, and a raw one-shot server that keeps the
// request bytes exactly as they arrived (header order included).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "support/wait.hpp"

namespace heathstall::commands::test {

class RecordingChannel final : public core::Channel {
 public:
  // Both send paths record the JSON text under the lock. Both answer accept_, which stays true
  // until refuse is called.
  bool send(const core::Json& message) override {
    std::lock_guard lock(mu_);
    texts_.push_back(core::dump_compact(message));
    return accept_;
  }
  bool send_text(const std::string& json_text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(json_text);
    return accept_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // After this, sends are still recorded but report failure to the sender.
  void refuse() { accept_ = false; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  bool accept_ = true;
};

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  httplib::Server& server() { return server_; }
  // Binding first fixes the port, so base() is right before listening starts. The wait keeps
  // requests made just after start from meeting a server that is not yet listening.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    heathstall::test::wait_until([this] { return server_.is_running(); });
  }
  void stop() {
    server_.stop();
    // The destructor calls stop too. The joinable check skips a thread that never started or was
    // already joined.
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Accepts one connection, reads the request head and its Content-Length body,
// keeps them, writes `response` and closes.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads the one it chose.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    // Joining first means the request is complete and the response has been sent before it is
    // read.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Stays npos until the head is complete. It then becomes the head end plus 4 plus
    // Content-Length. For example, a head ending at offset 100 with Content-Length: 5 gives 109.
    std::size_t want = std::string::npos;
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto head = request_.substr(0, end);
        // Only these two spellings are found. With neither, the body length is 0.
        for (auto name : {"Content-Length: ", "content-length: "}) {
          auto at = head.find(name);
          if (at != std::string::npos) length = std::stoul(head.substr(at + std::string(name).size()));
        }
        want = end + 4 + length;
      }
      if (want != std::string::npos && request_.size() >= want) break;
    }
    ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // After half-closing, reads until the client closes, so the client gets the whole response
    // before the socket goes.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// A port on 127.0.0.1 with nothing listening.
inline int closed_port() {
  // Binds to port 0 to get a free port number, then closes the socket so nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace heathstall::commands::test
