// Cold start of the program to the first paint of its page: the real start-up
// sequence (logging, salt, facilities, context thread, shell), with a setup
// hook that reports the page's first contentful paint and ends the program.
// Driven by bench/startup.sh.
#include "lib/run.hpp"
#include "startup_probe.hpp"

int main(int argc, char** argv) {
  heathstall::lib::StartupHooks hooks;
  hooks.setup = [](heathstall::shell::App& app) -> std::expected<void, std::string> {
    heathstall::bench::report_first_paint(app.window("main")->web_view(), [&app] { app.exit(0); });
    return {};
  };
  return heathstall::lib::run(argc, argv, std::move(hooks));
}
