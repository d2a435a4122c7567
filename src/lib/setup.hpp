// The setup hook: brings the native side to its running state once the shell
// has created the window "main" — tray, outbox database and its recovery, the
// program's HTTP clients, the managed objects of the commands, the background
// tasks (reaper, drains of pending conversations, connection monitor,
// scheduler) and close-to-hide of the main window.
//
// Threading: `setup_app` runs once on the GTK thread; its outbox work (open,
// recovery, sweep) runs there synchronously, as the start-up path may. The
// tasks it starts run on `runtime` and hold their own references.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "lib/http_clients.hpp"
#include "outbox/connection.hpp"
#include "outbox/drain.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "outbox/state.hpp"
#include "outbox/store.hpp"
#include "outbox/transport.hpp"
#include "shell/app.hpp"

namespace heathstall::lib {

// Under automation only (HEATHSTALL_AUTOMATION=1), a whole number of
// milliseconds from 10 to 10,000 that replaces the connection monitor's probe
// interval, so an end-to-end test sees "offline" within seconds.
inline constexpr const char* kProbeIntervalEnvVar = "HEATHSTALL_PROBE_INTERVAL_MS";

// The connection monitor's options from the values of HEATHSTALL_AUTOMATION
// and HEATHSTALL_PROBE_INTERVAL_MS (nullptr when unset): the product's unless
// automation is "1" and the interval is valid; an invalid interval under
// automation is logged as a warning and ignored.
outbox::ConnectionMonitorOptions connection_monitor_options(const char* automation, const char* probe_interval_ms);

// Under automation only (HEATHSTALL_AUTOMATION=1), a whole percentage from 1
// to 100 of every back-off delay of the drains (retries, the wait for the
// service, the wait after a database failure), so that an end-to-end test
// can run an outage longer than the whole retry schedule in a minute or two.
inline constexpr const char* kRetryScaleEnvVar = "HEATHSTALL_RETRY_SCALE_PCT";

// The drains' options from the values of HEATHSTALL_AUTOMATION and
// HEATHSTALL_RETRY_SCALE_PCT (nullptr when unset): the product's unless
// automation is "1" and the percentage is valid; an invalid percentage under
// automation is logged as a warning and ignored.
outbox::DrainOptions drain_options(const char* automation, const char* retry_scale_pct);

// The setup hook. Fails only when the tray cannot be built (the tray's error);
// nothing else is done then. `runtime` must outlive the application.
std::expected<void, std::string> setup_app(shell::App& app, core::Runtime& runtime);

// The outbox status after the start-up opening: ready with the pool when it
// opened (after the start-up recovery: INFO "[outbox] recovery reset {n}
// in_flight rows to pending" for n > 0, WARN "[outbox] recovery sweep failed:
// {error}" on failure, still ready), else disabled with the error's display
// text (WARN "[outbox] provisioning failed, outbox disabled: {error}").
outbox::OutboxStatus recover_opened_outbox(outbox::OutboxResult<std::shared_ptr<outbox::OutboxPool>> opened);

// One (channel text, conversation id) pair of the sweep.
using PendingPair = outbox::PendingPair;

// Starts or wakes one drain: the channel, the conversation, the channel's
// transport and (for "ai" only) the write-back.
using DrainKick = std::function<void(outbox::Channel, std::string, const std::shared_ptr<outbox::OutboxTransport>&,
                                     const std::shared_ptr<outbox::AiWriteback>&)>;

// The start-up sweep over one connection of `pool`: the pairs with pending
// rows in the order the database gives them (the store's
// select_pending_pairs), each with a known channel text
// ("ai", "im", "chat", exactly) handed to `kick`; other texts are skipped.
// No connection, a statement that cannot be prepared or a failing query end
// the sweep silently (the pairs read until then are kicked). Returns the
// pairs read, skipped ones included. Blocks on the database.
std::vector<PendingPair> kick_pending_drains(outbox::OutboxPool& pool, const outbox::TransportRegistry& transports,
                                             const DrainKick& kick);

// The sweep with `kick_drain` on `registry`, when the state's outbox is
// ready; nothing otherwise.
void kick_pending_drains(const std::shared_ptr<outbox::DrainRegistry>& registry,
                         const std::shared_ptr<outbox::OutboxState>& state,
                         const outbox::TransportRegistry& transports);

}  // namespace heathstall::lib
