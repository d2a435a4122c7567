// The desktop shell: builds the windows of the application context, routes
// calls from the pages to the command handler and the facilities, and runs
// the GTK main loop.
//
// Threading: an App is built and run on the GTK main thread and lives there;
// `events()`, `state()` and `context()` may be used from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_protocol.hpp"
#include "shell/bridge.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/facility.hpp"
#include "shell/managed_state.hpp"
#include "shell/window.hpp"

namespace heathstall::shell {

class App;

// Runs once after the windows exist and before the event loop; an error ends
// the program (exit status 1).
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// The environment variable that lets WebKitWebDriver drive the program; only
// the end-to-end harness sets it.
inline constexpr const char* kAutomationEnvVar = "HEATHSTALL_AUTOMATION";

struct AppOptions {
  // Serves the asset scheme; by default the context's embedded front end.
  AssetServer asset_server;
  // Opens links in the system's handler; by default the desktop's default.
  ExternalOpener opener;
  // The web view's data folder; by default "EBWebView" under the
  // application's folder in the local application-data folder.
  std::optional<std::filesystem::path> web_data_dir;
  Automation automation = Automation::Off;
};

class AppBuilder {
 public:
  AppBuilder& facility(std::unique_ptr<Facility> facility);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& options(AppOptions options);

  // Opens the display and builds the shell; nothing is shown yet.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler handler_;
  SetupHook setup_;
  AppOptions options_;
};

// What the shell reports when the setup hook fails.
std::string setup_failed(std::string_view error);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the windows, runs the setup hook, then the main loop until exit.
  // The value is the exit status (1 after a failed setup hook, reported on
  // standard error); the error means the shell could not start.
  std::expected<int, std::string> run();

  // Creates the configured windows and runs the setup hook without entering
  // the main loop (tests drive the loop themselves).
  std::expected<void, std::string> start();

  // Ends the main loop; run() returns `status`.
  void exit(int status);

  // Ends the main loop (run() returns 0) for `program`, an updated program
  // that replaced this one, to start in its place once this instance is gone:
  // the start-up code (lib/run) starts it after the App is destroyed, so the
  // new program does not hand its launch to this instance.
  void restart_into(std::filesystem::path program);
  const std::optional<std::filesystem::path>& restart_program() const { return restart_program_; }

  const AppContext& context() const { return context_; }
  ManagedState& state() { return state_; }
  EventBus& events() { return events_; }
  Window* window(std::string_view label);
  Facility* facility(std::string_view name);

  // Dispatches one call (the bridge's dispatcher): "plugin:" commands to the
  // facility of their group once the permission table allows them, the
  // program's own to the command handler. Main thread.
  void dispatch(Call call);

 private:
  friend class AppBuilder;
  App() = default;
  std::expected<void, std::string> create_windows();

  AppContext context_;
  AppOptions options_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler handler_;
  SetupHook setup_;
  ManagedState state_;
  EventBus events_;
  std::vector<std::unique_ptr<Window>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  int exit_status_ = 0;
  std::optional<std::filesystem::path> restart_program_;
  bool running_ = false;
  bool started_ = false;
};

// The facilities of the shell's own command groups (app, event, window and
// the groups that are not built yet), registered by every App.
std::vector<std::unique_ptr<Facility>> core_facilities();

}  // namespace heathstall::shell
