#include "outbox/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <limits>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace heathstall::outbox {

namespace asio = boost::asio;

std::string_view connection_state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Offline: return "offline";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Online: return "online";
    case ConnectionState::Degraded: return "degraded";
  }
  return "offline";
}

namespace {

std::optional<ConnectionState> changed(ConnectionState before, ConnectionState after) {
  if (before == after) return std::nullopt;
  return after;
}

}  // namespace

std::optional<ConnectionState> ChannelHealth::record_success() {
  std::unique_lock failures(failures_mu_);
  std::unique_lock state(state_mu_);
  failures_ = 0;
  const ConnectionState before = std::exchange(state_, ConnectionState::Online);
  state.unlock();
  failures.unlock();
  return changed(before, ConnectionState::Online);
}

std::optional<ConnectionState> ChannelHealth::record_failure() {
  std::unique_lock failures(failures_mu_);
  std::unique_lock state(state_mu_);
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  const ConnectionState after = failures_ < kOfflineFailureCount ? ConnectionState::Degraded : ConnectionState::Offline;
  const ConnectionState before = std::exchange(state_, after);
  state.unlock();
  failures.unlock();
  return changed(before, after);
}

std::optional<ConnectionState> ChannelHealth::mark_offline() {
  std::unique_lock failures(failures_mu_);
  std::unique_lock state(state_mu_);
  failures_ = kOfflineFailureCount;
  const ConnectionState before = std::exchange(state_, ConnectionState::Offline);
  state.unlock();
  failures.unlock();
  return changed(before, ConnectionState::Offline);
}

std::optional<ConnectionState> ChannelHealth::mark_connecting() {
  std::lock_guard state(state_mu_);
  if (state_ != ConnectionState::Offline) return std::nullopt;
  state_ = ConnectionState::Connecting;
  return ConnectionState::Connecting;
}

ConnectionState ChannelHealth::current_state() const {
  std::lock_guard state(state_mu_);
  return state_;
}

void emit_connection(const OutboxState& state, std::string_view channel, ConnectionState new_state) {
  state.emit(kConnectionEvent,
             core::Json{{"channel", std::string(channel)}, {"state", std::string(connection_state_text(new_state))}});
}

std::string readiness_url(std::string_view data_plane_url) {
  while (!data_plane_url.empty() && data_plane_url.back() == '/') data_plane_url.remove_suffix(1);
  std::string url(data_plane_url);
  url += "/ready";
  return url;
}

core::Task<void> probe_data_plane(ConnectionTracker& tracker, const OutboxState& state, core::HttpClient& client) {
  auto base = state.data_plane_url();
  if (!base) co_return;
  core::HttpRequest request;
  request.method = "GET";
  request.url = readiness_url(*base);

  if (auto change = tracker.ai.mark_connecting()) emit_connection(state, "ai", *change);
  auto answer = co_await client.send(std::move(request));
  // A cancelled monitor stops here without counting the cut request.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return;
  const bool ok = answer && answer->status() >= 200 && answer->status() <= 299;
  auto change = ok ? tracker.ai.record_success() : tracker.ai.record_failure();
  if (change) emit_connection(state, "ai", *change);
}

core::Task<void> connection_monitor_loop(core::Runtime& runtime, std::shared_ptr<ConnectionTracker> tracker,
                                         std::shared_ptr<OutboxState> state, ConnectionMonitorOptions options) {
  core::HttpClientOptions client_options;
  client_options.total_timeout = options.probe_timeout;
  core::HttpClient client(runtime, client_options);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  // The first tick fires at once and is consumed before the loop, so the
  // first probe runs one period after the start.
  for (bool first = true;; first = false) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled
    next += options.interval;
    if (first) continue;
    co_await probe_data_plane(*tracker, *state, client);
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
  }
}

}  // namespace heathstall::outbox
