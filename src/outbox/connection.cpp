#include "outbox/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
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
  // The data plane is back: rows that wait for the service try again now.
  if (change == ConnectionState::Online) state.wake(OutboxWake::ConnectionBack);
}

namespace {

// What a set session context tells the monitor: a flag, and the cancel of the
// timer it waits on (posted to the timer's strand, the monitor's own).
struct ContextWake {
  std::shared_ptr<asio::steady_timer> timer;
  std::atomic<bool> pending{false};
};

}  // namespace

core::Task<void> connection_monitor_loop(core::Runtime& runtime, std::shared_ptr<ConnectionTracker> tracker,
                                         std::shared_ptr<OutboxState> state, ConnectionMonitorOptions options) {
  // A cancelled monitor ends at its next check below, not by an exception
  // thrown from the probe it is in.
  co_await asio::this_coro::throw_if_cancelled(false);
  core::HttpClientOptions client_options;
  client_options.total_timeout = options.probe_timeout;
  core::HttpClient client(runtime, client_options);

  // A session context that names a data plane not probed yet (the first one
  // after start, or another account's) gets its probe at once.
  auto wake = std::make_shared<ContextWake>();
  wake->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  state->add_wake_listener([weak = std::weak_ptr<ContextWake>(wake)](OutboxWake why) {
    auto w = weak.lock();
    if (!w || why != OutboxWake::SessionContext) return;
    w->pending.store(true);
    asio::post(w->timer->get_executor(), [w] { w->timer->cancel(); });
  });
  std::optional<std::string> probed;  // the data plane of the last probe
  auto probe = [&]() -> core::Task<void> {
    auto url = state->data_plane_url();
    co_await probe_data_plane(*tracker, *state, client);
    if (url) probed = std::move(url);
  };
  auto cancelled = []() -> core::Task<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };

  // The first probe runs at start, then one per period. Missed ticks fire
  // back to back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await probe();
    if (co_await cancelled()) co_return;
    next += options.interval;
    while (std::chrono::steady_clock::now() < next) {
      if (!wake->pending.load()) {
        wake->timer->expires_at(next);
        boost::system::error_code ec;
        co_await wake->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (co_await cancelled()) co_return;
      if (!wake->pending.exchange(false)) continue;  // the tick (or a cancel that came too late to matter)
      if (auto url = state->data_plane_url(); url && url != probed) {
        co_await probe();
        if (co_await cancelled()) co_return;
      }
    }
  }
}

}  // namespace heathstall::outbox
