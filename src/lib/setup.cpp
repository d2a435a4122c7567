#include "lib/setup.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "outbox/connection.hpp"
#include "outbox/drain.hpp"
#include "outbox/pool.hpp"
#include "outbox/reconcile.hpp"
#include "outbox/recovery.hpp"
#include "outbox/store.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "tray/tray.hpp"

namespace heathstall::lib {
namespace {

using core::log::Level;

}  // namespace

namespace {

// A whole number from `min` to `max` in an automation switch; absent (and a
// warning naming `message`) when it is not one.
std::optional<long long> automation_number(std::string_view text, long long min, long long max,
                                           std::string_view message) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    core::log::warn(log_targets::kLib, message, {{"value", core::utf8_lossy(text.substr(0, 32))}});
    return std::nullopt;
  }
  return value;
}

bool automation_on(const char* automation) { return automation != nullptr && std::strcmp(automation, "1") == 0; }

}  // namespace

outbox::ConnectionMonitorOptions connection_monitor_options(const char* automation, const char* probe_interval_ms) {
  outbox::ConnectionMonitorOptions options;
  if (!automation_on(automation) || probe_interval_ms == nullptr) return options;
  if (auto ms = automation_number(probe_interval_ms, 10, 10'000,
                                  "HEATHSTALL_PROBE_INTERVAL_MS is ignored: give 10 to 10000 milliseconds")) {
    options.interval = std::chrono::milliseconds(*ms);
  }
  return options;
}

outbox::DrainOptions drain_options(const char* automation, const char* retry_scale_pct) {
  outbox::DrainOptions options;
  if (!automation_on(automation) || retry_scale_pct == nullptr) return options;
  if (auto pct =
          automation_number(retry_scale_pct, 1, 100, "HEATHSTALL_RETRY_SCALE_PCT is ignored: give 1 to 100 percent")) {
    options.retry_scale_pct = static_cast<std::uint32_t>(*pct);
  }
  return options;
}

outbox::OutboxStatus recover_opened_outbox(outbox::OutboxResult<std::shared_ptr<outbox::OutboxPool>> opened) {
  if (!opened) {
    const std::string text = opened.error().display();
    core::log::plain(Level::Warn, fmt::format("[outbox] provisioning failed, outbox disabled: {}", text));
    return outbox::OutboxStatus::disabled(text);
  }
  auto reset = outbox::reset_in_flight(**opened);
  if (!reset) {
    core::log::plain(Level::Warn, fmt::format("[outbox] recovery sweep failed: {}", reset.error().display()));
  } else if (*reset > 0) {
    core::log::plain(Level::Info, fmt::format("[outbox] recovery reset {} in_flight rows to pending", *reset));
  }
  return outbox::OutboxStatus::ready(std::move(*opened));
}

std::vector<PendingPair> kick_pending_drains(outbox::OutboxPool& pool, const outbox::TransportRegistry& transports,
                                             const DrainKick& kick) {
  auto lease = pool.acquire();
  if (!lease) return {};
  // The connection stays borrowed until every pair has been kicked.
  std::vector<PendingPair> pairs = outbox::select_pending_pairs(lease->connection());
  for (const PendingPair& pair : pairs) {
    auto channel = outbox::channel_from_text(pair.channel);
    if (!channel) continue;
    kick(*channel, pair.conversation_id, transports.transport_for(*channel), transports.writeback_for(*channel));
  }
  return pairs;
}

void kick_pending_drains(const std::shared_ptr<outbox::DrainRegistry>& registry,
                         const std::shared_ptr<outbox::OutboxState>& state,
                         const outbox::TransportRegistry& transports) {
  auto pool = state->ready_pool();
  if (!pool) return;
  DrainKick kick = [&registry, &state](outbox::Channel channel, std::string conversation_id,
                                       const std::shared_ptr<outbox::OutboxTransport>& transport,
                                       const std::shared_ptr<outbox::AiWriteback>& writeback) {
    outbox::kick_drain(registry, state, transport, channel, std::move(conversation_id), writeback);
  };
  kick_pending_drains(**pool, transports, kick);
}

std::expected<void, std::string> setup_app(shell::App& app, core::Runtime& runtime) {
  HS_ASSERT_MAIN_THREAD();
  // The tray; it lives as long as the application (held by its state). The
  // web view's data was reset before the shell built the web view's data
  // manager (lib/run), so that the removal never races the web view.
  HS_TRY(built, tray::build_tray(app, app.context(), app.events()));
  auto tray = std::make_shared<tray::Tray>(std::move(*built));
  app.state().manage(tray);

  // The outbox database, its start-up recovery and the shared state, whose
  // events go to the pages from here on.
  auto state = std::make_shared<outbox::OutboxState>(recover_opened_outbox(outbox::open_outbox_pool()));
  // Not owned: the application's bus outlives the outbox's tasks (the
  // runtime ends them before the App goes).
  state->set_emitter(std::shared_ptr<core::EventEmitter>(std::shared_ptr<void>(), &app.events()));

  // The reaper, only with an open database.
  if (auto pool = state->ready_pool()) runtime.spawn(outbox::outbox_reaper_loop(std::move(*pool), state));

  // The HTTP clients; the drains, and the transports and write-back on the
  // delivery client.
  auto clients = std::make_shared<HttpClients>(HttpClients::make(runtime));
  auto registry = std::make_shared<outbox::DrainRegistry>(
      runtime, drain_options(std::getenv(shell::kAutomationEnvVar), std::getenv(kRetryScaleEnvVar)));
  std::shared_ptr<outbox::TransportRegistry> transports = outbox::make_transport_registry(clients->delivery, state);

  // A drain for every conversation with pending rows; those that wait for a
  // session context or for the service go on at the state's wake-ups.
  kick_pending_drains(registry, state, *transports);
  outbox::install_drain_wakeups(registry, state, transports);

  // Connection state and its monitor, whatever the outbox's status.
  auto tracker = std::make_shared<outbox::ConnectionTracker>();
  runtime.spawn(outbox::connection_monitor_loop(
      runtime, tracker, state,
      connection_monitor_options(std::getenv(shell::kAutomationEnvVar), std::getenv(kProbeIntervalEnvVar))));

  // The managed objects of the commands.
  app.state().manage(state);
  app.state().manage(registry);
  app.state().manage(transports);
  app.state().manage(tracker);
  app.state().manage(clients);

  // The scheduler's set-up runs as a task of its own; it goes on by itself.
  scheduler::start_scheduler(runtime, app.events());

  // Closing the main window hides it while the tray icon is shown, which
  // brings it back. Where no status-notifier host shows the icon nothing
  // could, so closing the window ends the program.
  if (shell::Window* main = app.window("main")) {
    std::weak_ptr<tray::Tray> held = tray;
    main->set_close_request_handler([main, &app, held] {
      if (auto shown = held.lock(); shown && shown->shown()) {
        main->hide();
        return true;
      }
      core::log::info(log_targets::kLib, "the main window was closed and no tray icon is shown: ending the program");
      app.exit(0);
      return true;
    });
  }
  return {};
}

}  // namespace heathstall::lib
