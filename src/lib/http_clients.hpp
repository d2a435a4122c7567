// The program's HTTP clients, one for each use, made once by the setup hook
// (lib/setup) and registered with the commands' managed objects, where the
// router's entries and the outbox take theirs. Each keeps its own connections,
// and so its own reuse, for as long as the program runs.
//
// Threading: the clients may be used from any task at once (core/http_client);
// the set itself is immutable once made.
#pragma once

#include <memory>

#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace heathstall::lib {

struct HttpClients {
  std::shared_ptr<core::HttpClient> delivery;  // the outbox's transports and the AI write-back
  std::shared_ptr<core::HttpClient> im_range;  // vdk_im_fetch_range, with its own time limit
  std::shared_ptr<core::HttpClient> chat;      // send_message_stream
  std::shared_ptr<core::HttpClient> models;    // list_models
  std::shared_ptr<core::HttpClient> health;    // check_connection

  // The clients on `runtime`, which must outlive them.
  static HttpClients make(core::Runtime& runtime);
};

}  // namespace heathstall::lib
