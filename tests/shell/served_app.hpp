// The program's shell with its main window's pages served by a test's own
// asset server (given the compiled context's content policy), started and
// shown; its web data lives in a folder the test owns.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace heathstall::test {

// Fails the current test (and answers null) when the shell cannot start.
inline std::unique_ptr<shell::App> start_served_app(const std::function<shell::AssetServer(std::string csp)>& server,
                                                    const std::filesystem::path& web_data_dir) {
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
  auto app = builder.build(std::move(*ctx));
  if (!app) {
    ADD_FAILURE() << app.error();
    return nullptr;
  }
  if (!(*app)->start()) {
    ADD_FAILURE() << "the shell did not start";
    return nullptr;
  }
  (*app)->window("main")->show();
  return std::move(*app);
}

}  // namespace heathstall::test
