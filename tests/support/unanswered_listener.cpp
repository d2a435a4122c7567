/*
 * Binds a loopback listener with a backlog of zero and never accepts on it. It then fills the
 * listener's queue with three non-blocking connects so that later connects from the code under
 * test stall. The fillers and the listening socket are closed on destruction.
 */
#include "support/unanswered_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace heathstall::test {

UnansweredListener::UnansweredListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking so a connect the full queue leaves unanswered cannot stall the constructor; the
    // results are ignored.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(c);
  }
}

UnansweredListener::~UnansweredListener() {
  for (int c : fillers_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

std::string UnansweredListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace heathstall::test
