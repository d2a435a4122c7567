// A listener on 127.0.0.1 that never accepts, its queue filled: a further
// connect to it gets no answer to its SYN and hangs in the connection phase
// (the connect time limit is what ends it).
#pragma once

#include <string>
#include <vector>

namespace heathstall::test {

class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  // http://127.0.0.1:<port> followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace heathstall::test
