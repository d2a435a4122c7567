/*
 * Builds the five clients on one runtime. Fields are initialized in declaration order, so only the
 * second, im_range, gets outbox::im_range_client_options().
 */
#include "lib/http_clients.hpp"

#include "outbox/connection_commands.hpp"

namespace heathstall::lib {

HttpClients HttpClients::make(core::Runtime& runtime) {
  return HttpClients{std::make_shared<core::HttpClient>(runtime),
                     std::make_shared<core::HttpClient>(runtime, outbox::im_range_client_options()),
                     std::make_shared<core::HttpClient>(runtime), std::make_shared<core::HttpClient>(runtime),
                     std::make_shared<core::HttpClient>(runtime)};
}

}  // namespace heathstall::lib
