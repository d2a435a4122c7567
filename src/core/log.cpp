/*
 * Implements the two log streams on shared state guarded by mutexes. Structured events are checked
 * against the filter under `StructuredState`'s lock, then formatted and written after it is
 * released. Plain records go through an spdlog logger in `PlainState`, built on first use. The
 * program's `Names` sit in a replaceable slot that starts with every name empty; until
 * `init_logging` (or the test setter) has run, `set_names` also rebuilds the filter from the new
 * default.
 */
#include "core/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/replaceable.hpp"

namespace heathstall::core::log {
namespace {

// Built on first use with empty `Names`, so `names()` works before `set_names` has run.
Replaceable<const Names>& names_slot() {
  static Replaceable<const Names> slot(std::make_shared<const Names>());
  return slot;
}

// Matching ignores case: "WARN" and "Warn" both give `Warn`. Any other word, "warning" included,
// gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

// Each name is padded to five characters, so the columns after the level line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

// ANSI foreground colour codes; `format_event_line` resets them with `\x1b[0m`.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Whole seconds go through `strftime` in UTC, and the remainder is appended as six zero-padded
// digits and a Z; 5 µs past the second prints ".000005Z".
std::string timestamp_utc() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros);
}

struct StructuredState {
  std::mutex mu;
  // Set by `init_logging` or `set_filter_for_test`; once it is true, `set_names` no longer
  // replaces the filter.
  bool installed = false;
  Filter filter = Filter::default_filter();
  bool colour = true;
  Sink sink;
};

StructuredState& structured() {
  static StructuredState s;
  return s;
}

struct PlainState {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  Sink sink;
};

PlainState& plain_state() {
  static PlainState s;
  return s;
}

// Standard output is always a target; the file is added only when a folder is given. It rotates at
// `kPlainLogFileBytes` and keeps 3 files. Flushing on Debug means every record is flushed, since
// `plain` drops Trace.
std::shared_ptr<spdlog::logger> make_plain_logger(const std::filesystem::path* logs_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (logs_dir != nullptr) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((*logs_dir / names().file_name).string(),
                                                                             kPlainLogFileBytes, 3));
    } catch (const spdlog::spdlog_ex&) {
      // An unwritable log folder leaves standard output as the only target.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("plain", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->set_pattern("[%Y-%m-%d][%H:%M:%S][%^%l%$] %v");
  logger->flush_on(spdlog::level::debug);
  return logger;
}

}  // namespace

// Space and tab are trimmed at each part's ends, but not around '='. Example: "app=debug,
// app::net=warn" gives two directives. An empty string fails because its single part has no '='.
std::optional<Filter> Filter::parse(std::string_view text) {
  // Every comma-separated part must be one `target=level` directive; an empty
  // part, a bare level, an empty target or an unknown level makes the whole
  // string invalid.
  Filter f;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view target = part.substr(0, eq);
    const auto lvl = parse_level(part.substr(eq + 1));
    if (target.empty() || !lvl) return std::nullopt;
    for (const char c : target) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return std::nullopt;
    }
    f.directives_.push_back({std::string(target), *lvl});
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

// An invalid default gives an empty `Filter`, which passes nothing.
Filter Filter::default_filter() { return parse(names().default_filter).value_or(Filter()); }

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  auto parsed = parse(value);
  return parsed ? *parsed : default_filter();
}

// Matching is a plain string prefix, so "app" also matches "application". On equal lengths the
// later directive wins because of `>=`. Example: with app=info and app::net=debug, target
// app::net::tls at Debug picks app::net, and Debug >= Debug passes.
bool Filter::allows(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level >= best->level;
}

// With colour on, the level is coloured, the target dimmed and field keys italic. Field values are
// written as they are, with no quoting.
std::string format_event_line(Level level, std::string_view target, std::string_view message, const Fields& fields,
                              bool colour) {
  std::string line = timestamp_utc();
  line += ' ';
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m";
  } else {
    line += level_name(level);
  }
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.key;
    if (colour) line += "\x1b[0m";
    line += '=';
    line += f.value;
  }
  return line;
}

// A set but empty NO_COLOR counts as unset.
bool colour_enabled(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

// `installed` is set before the variables are read, so a later call returns at once whatever the
// outcome.
void init_logging() {
  auto& s = structured();
  std::lock_guard lock(s.mu);
  if (s.installed) return;
  s.installed = true;
  const std::string& variable = names().filter_env_var;
  // An empty variable name skips `getenv`, and the default filter applies.
  s.filter = Filter::from_env_value(variable.empty() ? nullptr : std::getenv(variable.c_str()));
  s.colour = colour_enabled(std::getenv("NO_COLOR"));
}

bool enabled(Level level, std::string_view target) {
  auto& s = structured();
  std::lock_guard lock(s.mu);
  return s.filter.allows(target, level);
}

// The colour flag and sink are copied under the lock and used after it is released, so a sink that
// logs does not lock `s.mu` twice.
void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& s = structured();
  std::unique_lock lock(s.mu);
  if (!s.filter.allows(target, level)) return;
  const bool colour = s.colour;
  Sink sink = s.sink;
  lock.unlock();
  // One write per line keeps lines of concurrent writers whole without holding
  // our lock across the I/O.
  std::string line = format_event_line(level, target, message, fields, colour);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The sink gets a second, colourless formatting without the newline, and its timestamp is read
  // again.
  if (sink) sink(level, target, format_event_line(level, target, message, fields, false));
}

void set_structured_sink(Sink sink) {
  auto& s = structured();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void set_filter_for_test(Filter filter, bool colour) {
  auto& s = structured();
  std::lock_guard lock(s.mu);
  s.installed = true;
  s.filter = std::move(filter);
  s.colour = colour;
}

// The names are replaced before the lock is taken, because `default_filter` reads `names()`.
void set_names(Names names) {
  names_slot().set(std::make_shared<const Names>(std::move(names)));
  auto& s = structured();
  std::lock_guard lock(s.mu);
  if (!s.installed) s.filter = Filter::default_filter();
}

const Names& names() { return names_slot().get(); }

void init_plain_log(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  // A failure here is ignored; if the file then cannot be opened, `make_plain_logger` falls back
  // to standard output only.
  std::filesystem::create_directories(logs_dir, ec);
  auto logger = make_plain_logger(&logs_dir);
  auto& p = plain_state();
  std::lock_guard lock(p.mu);
  p.logger = std::move(logger);
}

void plain(Level level, std::string_view target, std::string_view message) {
  // Trace records are dropped.
  if (level < Level::Debug) return;
  auto& p = plain_state();
  std::unique_lock lock(p.mu);
  // Before `init_plain_log`, a logger writing to standard output only is built on first use.
  if (!p.logger) p.logger = make_plain_logger(nullptr);
  auto logger = p.logger;
  Sink sink = p.sink;
  lock.unlock();
  // The sink receives the bare message, not spdlog's formatted line.
  logger->log(to_spd(level), "[{}] {}", target, message);
  if (sink) sink(level, target, message);
}

void plain(Level level, std::string_view message) { plain(level, names().plain_target, message); }

void set_plain_sink(Sink sink) {
  auto& p = plain_state();
  std::lock_guard lock(p.mu);
  p.sink = std::move(sink);
}

}  // namespace heathstall::core::log
