// The program's shell for the shell's and the facilities' tests: built with a
// test's own facilities and asset server, its web data in a folder the test
// owns, links never handed to the desktop; started and shown where a test
// needs the main window's page; and calls handed to a facility as that page
// would make them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/plugins/opener.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::test {

// Serves nothing: for tests whose shell never loads a page.
inline shell::ProtocolResponse no_page(std::string_view) { return {404, {}, ""}; }

// A page of the app's own origin with the test bridge (kTestBridgeJs), then
// `script` when given, and `text` as its body.
inline shell::AssetServer bridge_page(std::string text, std::string script = {}) {
  return [text = std::move(text), script = std::move(script)](std::string_view path) {
    if (path == "/bridge.js") return shell::ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, kTestBridgeJs};
    if (path == "/page.js") return shell::ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, script};
    std::string html = "<!doctype html><html><head><script src=\"/bridge.js\"></script>";
    if (!script.empty()) html += "<script src=\"/page.js\"></script>";
    html += "</head><body>" + text + "</body></html>";
    return shell::ProtocolResponse{200, {{"Content-Type", "text/html"}}, html};
  };
}

// The shell built (not started) with the facilities `add` gives the builder and
// pages from `server` (given the compiled context's content policy). Fails the
// current test (and answers null) when it cannot be built.
inline std::unique_ptr<shell::App> build_app(const std::filesystem::path& web_data_dir,
                                             const std::function<void(shell::AppBuilder&)>& add,
                                             const std::function<shell::AssetServer(std::string csp)>& server) {
  auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
  if (!ctx) {
    ADD_FAILURE() << ctx.error();
    return nullptr;
  }
  shell::AppOptions options;
  options.asset_server = server(ctx->csp);
  options.opener = [](const std::string&) {};
  options.web_data_dir = web_data_dir;
  shell::AppBuilder builder;
  builder.options(std::move(options));
  if (add) add(builder);
  auto app = builder.build(std::move(*ctx));
  if (!app) {
    ADD_FAILURE() << app.error();
    return nullptr;
  }
  return std::move(*app);
}

inline std::unique_ptr<shell::App> build_app(const std::filesystem::path& web_data_dir,
                                             const std::function<void(shell::AppBuilder&)>& add = {},
                                             shell::AssetServer server = no_page) {
  return build_app(web_data_dir, add, [&](std::string) { return server; });
}

// Builds, starts and shows the shell with pages from `server`. Fails the
// current test (and answers null) when the shell cannot start.
inline std::unique_ptr<shell::App> start_served_app(const std::function<shell::AssetServer(std::string csp)>& server,
                                                    const std::filesystem::path& web_data_dir) {
  auto app = build_app(web_data_dir, {}, server);
  if (!app) return nullptr;
  if (!app->start()) {
    ADD_FAILURE() << "the shell did not start";
    return nullptr;
  }
  app->window("main")->show();
  return app;
}

// Starts the app and waits until the main window's page has loaded with the
// bridge and `ready` (a script expression) holds; answers the page's view.
// Fails the current test (and answers null) when it does not get there.
inline WebKitWebView* start_bridge_page(shell::App& app, const std::string& ready = "true") {
  if (!app.start()) {
    ADD_FAILURE() << "the shell did not start";
    return nullptr;
  }
  WebKitWebView* view = app.window("main")->web_view();
  if (!wait_page(view,
                 "typeof window.hsInvoke === 'function' && document.readyState === 'complete' && (" + ready + ")")) {
    ADD_FAILURE() << "the page did not get ready";
    return nullptr;
  }
  return view;
}

// What a call's caller gets: its value or its error.
struct Answer final : shell::Responder {
  std::optional<core::Json> ok;
  std::optional<core::Json> err;
  void resolve(const core::Json& v) override { ok = v; }
  void reject(const core::Json& e) override { err = e; }
};

// Hands "plugin:{group}|{command}" to `facility` as the main window's page calls it.
inline std::shared_ptr<Answer> call_facility(shell::App& app, shell::Facility& facility, const std::string& group,
                                             const std::string& command, core::Json args,
                                             shell::ChannelOpener channels = {}) {
  auto answer = std::make_shared<Answer>();
  facility.handle(app,
                  shell::Call{"plugin:" + group + "|" + command, std::move(args), answer, std::move(channels), "main"});
  return answer;
}

// The same, to the app's facility of that group.
inline std::shared_ptr<Answer> call_facility(shell::App& app, const std::string& group, const std::string& command,
                                             core::Json args, shell::ChannelOpener channels = {}) {
  return call_facility(app, *app.facility(group), group, command, std::move(args), std::move(channels));
}

// A call that must be refused, and a part of the error it must give.
struct Refusal {
  const char* command;
  core::Json args;
  const char* text;
};

// Whether the call was refused with an error whose text contains `part`.
inline ::testing::AssertionResult refused_with(const Answer& a, std::string_view part) {
  if (!a.err) return ::testing::AssertionFailure() << "answered " << (a.ok ? a.ok->dump() : "nothing");
  if (!a.err->is_string() || a.err->get<std::string>().find(part) == std::string::npos) {
    return ::testing::AssertionFailure() << "refused with " << a.err->dump();
  }
  return ::testing::AssertionSuccess();
}

// The tests of a facility that hands targets to the desktop's handler (`F`,
// made from a UriLauncher) under its group's commands: the shell with it, a
// launcher that records each target and fails while `launch_error_` holds a
// text, and the facility's calls.
template <class F>
class LaunchingFacilityTest : public ::testing::Test {
 protected:
  explicit LaunchingFacilityTest(std::string group) : group_(std::move(group)) {}

  void SetUp() override {
    app_ = build_app(dir_.path() / "EBWebView", [this](shell::AppBuilder& builder) {
      builder.facility(std::make_unique<F>([this](const std::string& uri, shell::LaunchDone done) {
        launched_.push_back(uri);
        if (launch_error_) {
          done(std::unexpected(*launch_error_));
        } else {
          done({});
        }
      }));
    });
    ASSERT_NE(app_, nullptr);
  }

  std::shared_ptr<Answer> call(const std::string& command, core::Json args) {
    return call_facility(*app_, group_, command, std::move(args));
  }

  // Each call refused with its text, and nothing handed to the desktop.
  void expect_refused_unlaunched(std::span<const Refusal> cases) {
    for (const auto& c : cases) {
      EXPECT_TRUE(refused_with(*call(c.command, c.args), c.text)) << c.command << " " << c.args.dump();
    }
    EXPECT_TRUE(launched_.empty());
  }

  std::string group_;
  TempDir dir_;
  std::unique_ptr<shell::App> app_;
  std::vector<std::string> launched_;
  std::optional<std::string> launch_error_;
};

}  // namespace heathstall::test
