/*
 * Checks the logging layer: a target-and-level filter read from an environment value, the colour
 * switch, the structured event stream and the rotating plain log file. A Filter is built by parse,
 * default_filter or from_env_value and is then asked allows(target, level). Events pass that same
 * filter before they reach a structured sink. Plain records are written at Debug and above into a
 * directory set by init_plain_log. The sinks are process-wide, so each test that installs one
 * resets it with {} before it ends.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace heathstall::core::log {
namespace {

// One expectation: whether the filter should allow this target at this level.
struct FilterCase {
  std::string target;
  Level level;
  bool allowed;
};

// Checks every row with EXPECT rather than ASSERT, so all mismatches in a set are reported, not
// only the first. The label names the set, and the level is printed as its integer value.
void expect_cases(const Filter& filter, const std::vector<FilterCase>& cases, const std::string& label) {
  for (const auto& c : cases) {
    EXPECT_EQ(filter.allows(c.target, c.level), c.allowed)
        << label << ": " << c.target << " at level " << static_cast<int>(c.level);
  }
}

// By these rows a directive matches a target that starts with the directive's text. A target that
// matches no directive is dropped even at Error, and so are the empty target and a target shorter
// than every directive.
const std::vector<FilterCase> kDefaultCases = {
    {"heathstall_desktop_lib::scheduler", Level::Info, true},
    {"heathstall_desktop_lib::scheduler", Level::Error, true},
    {"heathstall_desktop_lib::scheduler", Level::Debug, false},
    {"heathstall_desktop", Level::Warn, true},
    {"outbox", Level::Debug, true},
    {"outbox::drain", Level::Debug, true},
    {"outbox::drain", Level::Trace, false},
    {"hyper::client", Level::Error, false},  // no directive matches: suppressed
    {"heathstall", Level::Error, false},     // shorter than every directive
    {"", Level::Error, false},
};

TEST(LogFilter, DefaultFilter) { expect_cases(Filter::default_filter(), kDefaultCases, "default"); }

TEST(LogFilter, FromEnvironmentValue) {
  // A null value stands for an unset variable and gives exactly the default filter.
  expect_cases(Filter::from_env_value(nullptr), kDefaultCases, "unset");

  // Level names are matched without regard to case, and a space after a comma is accepted. The
  // expected rows show that an explicit value replaces the default directives rather than adding
  // to them.
  const Filter valid = Filter::from_env_value("other=trace, outbox=WARN");
  expect_cases(valid,
               {{"other::x", Level::Trace, true},
                {"outbox::drain", Level::Info, false},
                {"outbox::drain", Level::Warn, true},
                {"heathstall_desktop_lib", Level::Error, false}},
               "valid");

  // Any invalid value falls back to the whole default, silently.
  const std::vector<const char*> invalid = {"",        "info",          "a=loud",    "=info",
                                            "a=info,", ",a=info",       "a b=info",  "a=info,,b=debug",
                                            "a==info", "a=info;b=info", "heathstall"};
  // parse refuses each bad form: a nullopt here means from_env_value uses the whole default filter
  // and keeps no part of the bad value.
  for (const char* value : invalid) {
    EXPECT_FALSE(Filter::parse(value).has_value()) << value;
    expect_cases(Filter::from_env_value(value), kDefaultCases, std::string("invalid '") + value + "'");
  }
}

// The longest matching directive decides, whatever its position in the value. For example,
// ...scheduler::jobs at Warn is refused because the scheduler=error directive is longer than
// lib=debug. A target that only extends a directive's text, like the ...X rows, still matches by
// plain string prefix and takes the info level.
TEST(LogFilter, MostSpecificPrefixWinsWhateverTheOrder) {
  const std::vector<FilterCase> cases = {
      {"heathstall_desktop_lib::scheduler::jobs", Level::Warn, false},
      {"heathstall_desktop_lib::scheduler", Level::Error, true},
      {"heathstall_desktop_lib::outbox", Level::Debug, true},
      {"heathstall_desktop_lib::outbox", Level::Trace, false},
      {"heathstall_desktopX", Level::Debug, false},
      {"heathstall_desktopX", Level::Info, true},
  };
  expect_cases(*Filter::parse("heathstall_desktop=info,heathstall_desktop_lib::scheduler=error,"
                              "heathstall_desktop_lib=debug"),
               cases, "forward");
  expect_cases(*Filter::parse("heathstall_desktop_lib=debug,heathstall_desktop_lib::scheduler=error,"
                              "heathstall_desktop=info"),
               cases, "reversed");
}

// Only a non-empty value turns colour off, so "0" counts as off too. Coloured output carries an
// ESC-[ sequence, while plain output has no ESC byte at all. Both forms keep the level name,
// target, message and key=value fields.
TEST(LogColour, NoColorMustBeNonEmptyToTurnColourOff) {
  EXPECT_TRUE(colour_enabled(nullptr));
  EXPECT_TRUE(colour_enabled(""));
  EXPECT_FALSE(colour_enabled("1"));
  EXPECT_FALSE(colour_enabled("0"));

  const Fields fields = {{"job", "reaper"}, {"rows", "3"}};
  const std::string coloured = format_event_line(Level::Info, "heathstall_desktop_lib::scheduler", "ran", fields, true);
  const std::string plain = format_event_line(Level::Info, "heathstall_desktop_lib::scheduler", "ran", fields, false);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  for (const char* part : {"INFO", "heathstall_desktop_lib::scheduler", "ran", "job=reaper", "rows=3"}) {
    EXPECT_NE(plain.find(part), std::string::npos) << part << " in " << plain;
  }
}

TEST(StructuredEvents, OnlyFilteredEventsReachTheStream) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The mutex guards lines in case the sink is called from a thread other than the test's.
  set_structured_sink([&](Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Uses the default filter, so of the four events only the scheduler Info and the outbox Debug
  // pass.
  set_filter_for_test(Filter::default_filter(), false);
  info("heathstall_desktop_lib::scheduler", "shown", {{"k", "v"}});
  debug("heathstall_desktop_lib::scheduler", "hidden");
  debug("outbox::drain", "shown too");
  error("somebody_else", "hidden too");
  // Removes the sink before checking, so no later event can write into this test's local vector.
  set_structured_sink({});
  ASSERT_EQ(lines.size(), 2u);
  // The message is followed by its fields as key=value after a space.
  EXPECT_NE(lines[0].find("shown k=v"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("shown too"), std::string::npos) << lines[1];
}

TEST(PlainLog, DebugAndAboveToARotatingFileOfAtMost40000Bytes) {
  test::TempDir dir;
  const auto logs = dir / "uk.heathstall.desktop" / "logs";
  // The log directory is created under a temporary root, so the files counted below are only this
  // test's.
  init_plain_log(logs);

  std::vector<Level> seen;
  set_plain_sink([&](Level level, std::string_view, std::string_view) { seen.push_back(level); });
  // Trace is below the plain log's level, so this record reaches neither the sink nor the file.
  // That leaves 1 Debug plus 300 Info records, 301 in all.
  plain(Level::Trace, "heathstall_desktop_lib", "never written");
  plain(Level::Debug, "heathstall_desktop_lib", "first record");
  const std::string filler(200, 'x');
  // 300 records of 200 filler bytes are 60,000 bytes before any prefix, which is more than one
  // file may hold.
  for (int i = 0; i < 300; ++i) plain(Level::Info, "heathstall_desktop_lib::outbox::drain", filler);
  set_plain_sink({});
  ASSERT_EQ(seen.size(), 301u);
  EXPECT_EQ(seen.front(), Level::Debug);

  std::size_t files = 0;
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    ++files;
    const auto size = std::filesystem::file_size(entry.path());
    total += size;
    EXPECT_LE(size, kPlainLogFileBytes) << entry.path();
  }
  EXPECT_GE(files, 2u);  // more than 40,000 bytes were written, so the file rotated
  EXPECT_GT(total, kPlainLogFileBytes);
  // The Trace text must not appear in the active log file.
  EXPECT_EQ(test::read_file(logs / "heathstall-desktop.log").find("never written"), std::string::npos);
}

}  // namespace
}  // namespace heathstall::core::log
