// The program's two log streams.
//
// - Structured events: a target (the module path of the writer, such as
//   "app::scheduler"), a level, a message and fields,
//   filtered by a filter string and written one line each to standard output,
//   with colour unless NO_COLOR is set to a non-empty value.
// - Plain log records: level Debug and above, to standard output and to a
//   rotating file (40,000 bytes per file) in the application's log folder once
//   `init_plain_log` has named it.
//
// The names of the logs (the default filter, its variable, the log file, the
// targets of core's own units) are the program's: core names nothing of the
// program, its start-up hands them in with `set_names` (lib/run, from the
// table in src/log_targets.hpp) before it logs.
//
// Never pass a secret, a token or a conversation id in the clear (use outbox
// telemetry's hash_id for ids).
//
// Threading: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace heathstall::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::size_t kPlainLogFileBytes = 40'000;

// The names the program gives its logs.
struct Names {
  std::string default_filter;  // the filter when the variable is unset or invalid
  std::string filter_env_var;  // the variable that may hold another filter
  std::string file_name;       // the plain log's file in the log folder
  std::string plain_target;    // the target of a plain record that names none
  // The targets of core's own units.
  std::string http_client_target;
  std::string service_profile_target;
};

// Puts `names` in place (before init_logging: the filter it installs starts
// from them). Until a first call every name is empty, and the default filter
// lets nothing pass.
void set_names(Names names);
const Names& names();

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// A comma-separated list of `target=level` directives. An event passes when the
// most specific (longest) directive whose target is a prefix of the event's
// target allows its level; an event that no directive matches is suppressed.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  // The filter of the names' default_filter (none passes when it is not valid).
  static Filter default_filter();
  // The filter from the variable's value when it is set and valid, else the default.
  static Filter from_env_value(const char* value);

  bool allows(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
};

// Colour codes are on unless NO_COLOR holds a non-empty value (`no_color` is
// that variable's value, or null when it is unset).
bool colour_enabled(const char* no_color);

// Installs the structured-event stream (filter from the names' variable, colour
// from NO_COLOR). A second call is ignored, as is a failure.
void init_logging();

// Whether a structured event of this level and target would pass the active
// filter (lets callers skip building costly fields).
bool enabled(Level level, std::string_view target);

// Structured events.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, std::move(fields));
}

// Plain log records. Before init_plain_log they go to standard output only;
// after it also to the names' file_name in `logs_dir`.
void init_plain_log(const std::filesystem::path& logs_dir);
void plain(Level level, std::string_view target, std::string_view message);
// A plain record under the names' plain_target.
void plain(Level level, std::string_view message);

// Tests: every formatted line of a stream (without colour) also goes to the
// given sink; an empty function removes it. Filtering still applies.
using Sink = std::function<void(Level level, std::string_view target, std::string_view line)>;
void set_structured_sink(Sink sink);
void set_plain_sink(Sink sink);
// Tests: replace the active filter and colour setting.
void set_filter_for_test(Filter filter, bool colour);

// Formats one structured-event line (exposed for tests of the colour rule).
std::string format_event_line(Level level, std::string_view target, std::string_view message, const Fields& fields,
                              bool colour);

}  // namespace heathstall::core::log
