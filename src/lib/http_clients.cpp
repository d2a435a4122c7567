#include "lib/http_clients.hpp"

namespace heathstall::lib {

HttpClients HttpClients::make(core::Runtime& runtime) {
  return HttpClients{std::make_shared<core::HttpClient>(runtime), std::make_shared<core::HttpClient>(runtime),
                     std::make_shared<core::HttpClient>(runtime), std::make_shared<core::HttpClient>(runtime)};
}

}  // namespace heathstall::lib
