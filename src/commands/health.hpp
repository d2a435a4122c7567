// The connection check: one unauthenticated GET of the web application's
// health endpoint, reported as a value (never an error).
//
// Threading: each call is one task on the runtime, asking through the
// connection check's HTTP client (lib/setup owns it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/settings.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace heathstall::commands {

struct HealthResult {
  bool connected = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;

  // {"connected", "latency_ms", "error"} in this order.
  core::OrderedJson to_ordered_json() const;
};
void to_json(core::Json& out, const HealthResult& result);

// `api_key` is accepted and not used. `client` must outlive the task.
core::Task<HealthResult> check_connection(core::HttpClient& client, std::string api_key);
core::Task<HealthResult> check_connection(core::HttpClient& client, std::string api_key, Settings settings);

}  // namespace heathstall::commands
