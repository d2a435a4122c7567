// Cold start of the program to the first answered command: the real start-up
// sequence with the program's own setup hook (tray, outbox with its keyring
// key, drains, connection monitor, scheduler), and a watch script that stamps
// the moment the page receives the answer to its first command. Prints
// "first_answer_unix_ms=N" and then "first_paint_unix_ms=N", and ends the
// program. Driven by bench/startup_memory.sh (needs a display, a session bus
// and an unlocked keyring).
#include "core/runtime.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "startup_probe.hpp"

int main(int argc, char** argv) {
  // The start-up sequence keeps its runtime to itself; the tasks the setup hook
  // starts run on this one, built before the sequence starts as the program's is.
  heathstall::core::Runtime runtime;
  heathstall::lib::StartupHooks hooks;
  hooks.single_instance = true;  // as the program: the launch claims its name on the session bus
  hooks.setup = [&runtime](heathstall::shell::App& app) -> std::expected<void, std::string> {
    WebKitWebView* view = app.window("main")->web_view();
    heathstall::bench::watch_first_answer(view);
    auto done = heathstall::lib::setup_app(app, runtime);
    if (!done) return done;
    heathstall::bench::report_first_answer(view, [&app, view] {
      heathstall::bench::report_first_paint(
          view, [&app] { app.exit(0); }, heathstall::bench::PollFrom::Now);
    });
    return {};
  };
  const int status = heathstall::lib::run(argc, argv, std::move(hooks));
  runtime.shutdown();
  return status;
}
