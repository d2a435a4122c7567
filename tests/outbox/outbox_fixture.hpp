// Shared set-up of the outbox tests: a temporary roaming folder, an in-memory
// credential store, a manual clock and a capture of plain log records.
//
// Threading: set up and torn down on the test's thread; the log capture
// takes records from any thread (under its mutex).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "outbox/pool.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::outbox::test {

class OutboxEnvTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowSeconds = 1'800'000'000;

  void SetUp() override {
    platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(roaming(), tmp_.path() / "local"));
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(store_);
    clock_ = std::make_shared<platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)));
    platform::set_clock(clock_);
    core::log::set_plain_sink([this](core::log::Level level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(Line{level, std::string(target), std::string(line)});
    });
  }

  void TearDown() override {
    core::log::set_plain_sink({});
    platform::set_clock(nullptr);
    platform::set_known_folders(std::make_shared<platform::XdgKnownFolders>());
    platform::set_credential_store(std::make_shared<platform::MemoryCredentialStore>());
  }

  std::filesystem::path roaming() const { return tmp_.path() / "roaming"; }
  std::filesystem::path db_dir() const { return roaming() / "heathstall"; }
  std::filesystem::path db_path() const { return db_dir() / "outbox.sqlite"; }

  // For a pool that must not open: a failing build waits out its whole limit,
  // and a shorter one keeps those cases quick. A pool that must open keeps the
  // product's limits, which are no speed goal: on a loaded machine, opening
  // its connections takes seconds.
  static PoolSettings failing_settings() {
    PoolSettings s;
    s.build_timeout = std::chrono::milliseconds(6'000);
    s.connection_timeout = std::chrono::milliseconds(6'000);
    return s;
  }

  struct Line {
    core::log::Level level;
    std::string target;
    std::string text;
  };
  std::vector<Line> warnings() {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.level == core::log::Level::Warn) out.push_back(l);
    return out;
  }

  heathstall::test::TempDir tmp_;
  std::shared_ptr<platform::MemoryCredentialStore> store_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace heathstall::outbox::test
