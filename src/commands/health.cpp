/*
 * Times one GET of the web application's /api/health through the HTTP client and reports it as a
 * HealthResult, never as an error. The head callback records the status and the latency, then
 * returns false so the body is never read. The task then sets connected for a status of 200 to
 * 399, or an error text otherwise.
 */
#include "commands/health.hpp"

#include <chrono>
#include <utility>

#include "core/http_client.hpp"

namespace heathstall::commands {

core::OrderedJson HealthResult::to_ordered_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["connected"] = connected;
  out["latency_ms"] = latency_ms;
  out["error"] = error ? core::OrderedJson(*error) : core::OrderedJson(nullptr);
  return out;
}

void to_json(core::Json& out, const HealthResult& result) { out = core::Json(result.to_ordered_json()); }

core::Task<HealthResult> check_connection(core::HttpClient& client, std::string api_key) {
  Settings settings = current_settings();
  co_return co_await check_connection(client, std::move(api_key), std::move(settings));
}

core::Task<HealthResult> check_connection(core::HttpClient& client, std::string /*api_key*/, Settings settings) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto elapsed_ms = [started] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  HealthResult result;

  struct CallState {
    bool have_head = false;
    int status = 0;
    std::uint64_t latency_ms = 0;
  } state;
  core::StreamHandlers handlers;
  // Latency is taken when the head arrives, so it measures the time to the status line, not to the
  // end of the body.
  handlers.on_head = [&state, &elapsed_ms](const core::HttpResponseHead& head) {
    state.latency_ms = elapsed_ms();
    state.have_head = true;
    state.status = head.status;
    return false;  // the body is never read
  };
  handlers.on_chunk = [](std::string_view) { return false; };

  core::HttpRequest request;
  request.method = "GET";
  request.url = settings.web_app_base_url + "/api/health";
  auto outcome = co_await client.stream(std::move(request), std::move(handlers));

  // Without a head, the latency is the full elapsed time. The error text carries the client's
  // message, or "no answer" when the stream ended without failing.
  if (!state.have_head) {
    result.latency_ms = elapsed_ms();
    result.error = "Connection failed: " + (outcome ? std::string("no answer") : outcome.error().message);
    co_return result;
  }
  result.latency_ms = state.latency_ms;
  // A 301 counts as connected; a 404 gives "Platform returned HTTP 404".
  if (state.status >= 200 && state.status <= 399) {
    result.connected = true;
  } else {
    result.error = "Platform returned HTTP " + std::to_string(state.status);
  }
  co_return result;
}

}  // namespace heathstall::commands
