// The log facility: the page's log lines become plain log records (standard
// output and the log file) under the target "webview".
//
// Command of the "log" group: log {level, message} -> null, where
// level is a number 1-5 (trace, debug, info, warn, error) or one of those
// names. Threading: any thread; nothing blocks beyond the logger's own write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

inline constexpr std::string_view kWebViewLogTarget = log_targets::kWebView;

struct PageLogLine {
  core::log::Level level = core::log::Level::Info;
  std::string message;
};

// Reads the arguments of one "log" call.
std::expected<PageLogLine, std::string> parse_page_log(const core::Json& args);

// Answers one call of the "log" group (writes the record, then resolves).
void answer_page_log(const Call& call);

class LogFacility final : public Facility {
 public:
  std::string_view name() const override { return "log"; }
  std::vector<std::string> groups() const override { return {"log"}; }
  void handle(App& app, Call call) override;
};

}  // namespace heathstall::shell
