// Connection state of the two channels the front end shows ("ai" and "im"):
// consecutive failures per channel, the state derived from them, the
// "outbox://connection" event on every change, and the monitor that probes the
// data plane's readiness endpoint to feed the "ai" channel.
//
// Threading: ConnectionTracker is shared (std::shared_ptr) by the managed
// state, the monitor task and command tasks; every operation may be called
// from any thread. Each ChannelHealth field has a mutex of its own; an
// operation that writes both takes the failures lock, then the state lock, and
// releases the state lock first. No lock is held across I/O or an emit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

enum class ConnectionState { Offline, Connecting, Online, Degraded };

// "offline", "connecting", "online", "degraded".
std::string_view connection_state_text(ConnectionState state);

// Consecutive failures from which a channel counts as offline.
inline constexpr std::uint32_t kOfflineFailureCount = 10;

inline constexpr std::string_view kConnectionEvent = "outbox://connection";

// One channel's failure count and state. Each changing operation answers the
// new state when it differs from the one it replaced, else nothing.
class ChannelHealth {
 public:
  // Failures 0, state online.
  std::optional<ConnectionState> record_success();
  // Failures plus one (saturating); degraded below 10 failures, offline from 10.
  std::optional<ConnectionState> record_failure();
  // Failures 10, state offline.
  std::optional<ConnectionState> mark_offline();
  // Connecting when offline; otherwise nothing changes.
  std::optional<ConnectionState> mark_connecting();
  ConnectionState current_state() const;

 private:
  mutable std::mutex failures_mu_;  // "connection failures mutex"
  std::uint32_t failures_ = 0;
  mutable std::mutex state_mu_;  // "connection state mutex"
  ConnectionState state_ = ConnectionState::Offline;
};

// Managed state "tracker". Both channels start offline; nothing is persisted.
class ConnectionTracker {
 public:
  ChannelHealth ai;
  ChannelHealth im;
};

// Sends "outbox://connection" {"channel", "state"} through the state's emitter.
void emit_connection(const OutboxState& state, std::string_view channel, ConnectionState new_state);

// The readiness probe address: the base without trailing slashes, then "/ready".
std::string readiness_url(std::string_view data_plane_url);

struct ConnectionMonitorOptions {
  // Period of the probes; the first probe runs at the start.
  std::chrono::milliseconds interval{10'000};
  // Total time limit of one probe (connect, send, answer).
  std::chrono::milliseconds probe_timeout{5'000};
};

// One probe of the data plane fed into the "ai" channel: skipped without a
// data-plane URL; otherwise connecting, then a GET of the readiness URL whose
// 2xx answer is a success and anything else (no answer, time-out, other
// status) a failure. Every reported change is emitted; a change to online
// also wakes the rows that wait for the service (OutboxWake::ConnectionBack).
core::Task<void> probe_data_plane(ConnectionTracker& tracker, const OutboxState& state, core::HttpClient& client);

// Runs for the life of the process with a client of its own: one probe at
// once, then one per tick (missed ticks fire back to back), and one as soon
// as a session context names a data plane that has not been probed yet (so
// the "ai" state never stays "offline" only because no probe has run).
// Ends only when the task is cancelled.
core::Task<void> connection_monitor_loop(core::Runtime& runtime, std::shared_ptr<ConnectionTracker> tracker,
                                         std::shared_ptr<OutboxState> state, ConnectionMonitorOptions options = {});

}  // namespace heathstall::outbox
