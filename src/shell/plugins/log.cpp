/*
 * Turns a page's "log" call into a plain log record under the webview target. parse_page_log reads
 * the level and the message; answer_page_log checks the command, writes the record and resolves
 * with null; LogFacility::handle only asserts the main thread before passing the call on. Any bad
 * argument rejects the call before anything is written.
 */
#include "shell/plugins/log.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"
#include "core/try.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

using core::log::Level;

// Order matters: a numeric level n picks entry n-1, so 1 is trace and 5 is error.
constexpr std::array<std::pair<std::string_view, Level>, 5> kLevels{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
}};

// Takes an integer 1-5, or a name compared after ASCII lowering: "WARNING" becomes "warning", then
// "warn", then Level::Warn. Any float, 0, 6, or other JSON type reaches the error.
std::expected<Level, std::string> parse_level(const core::Json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 1 && n <= 5) return kLevels[static_cast<std::size_t>(n - 1)].second;
  } else if (v.is_string()) {
    std::string name = v.get<std::string>();
    // Only A-Z are lowered, so a name with other bytes never matches an entry.
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == "warning") name = "warn";
    for (const auto& [n, level] : kLevels) {
      if (n == name) return level;
    }
  }
  return std::unexpected("invalid args `level`: expected 1-5 or trace, debug, info, warn, error");
}

}  // namespace

std::expected<PageLogLine, std::string> parse_page_log(const core::Json& args) {
  PageLogLine line;
  // A missing level keeps the default Info; a present but invalid one rejects the whole line.
  if (auto l = args.find("level"); l != args.end()) {
    HS_TRY(level, parse_level(*l));
    line.level = *level;
  }
  auto m = args.find("message");
  if (m == args.end() || !m->is_string()) return std::unexpected("invalid args `message`: expected a string");
  line.message = core::utf8_lossy(m->get<std::string>());
  return line;
}

void LogFacility::handle(App& /*app*/, Call call) {
  HS_ASSERT_MAIN_THREAD();
  answer_page_log(call);
}

void answer_page_log(const Call& call) {
  if (call.group_command() != "log") return call.responder->reject(quoted_command(call.command) + " is not supported");
  auto line = parse_page_log(call.args);
  if (!line) return call.responder->reject(line.error());
  // The record is written before the call resolves, so a page awaiting the call knows its line is
  // logged.
  core::log::plain(line->level, kWebViewLogTarget, line->message);
  call.responder->resolve(nullptr);
}

}  // namespace heathstall::shell
