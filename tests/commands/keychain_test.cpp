/*
 * Tests the keychain commands: the allow-listed item calls, the fixed API-key and provider-token
 * commands, and their log records. The KeychainLogic fixture swaps the process-wide credential
 * store for a memory-backed CountingStore and collects the log lines of the keychain target, and
 * TearDown restores both. Each test therefore sees only its own call counts, values and records.
 * KeychainSecretService repeats round trips against a real Secret Service on a private bus. The
 * KeychainUnreachable pair re-runs this binary with a bus address that leads nowhere.
 */
#include "commands/keychain.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/credential_store.hpp"
#include "support/child_process.hpp"
#include "support/private_secret_service.hpp"

// The process environment, copied by the Parent test to build the child's environment.
extern char** environ;

namespace heathstall::commands {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

// Counts store calls and keeps them in memory; can fail or throw on demand.
class CountingStore final : public platform::CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(const std::string& service, const std::string& account) override {
    // Counted before the throw check, so a call that throws still shows in calls.
    ++calls;
    if (throw_) throw std::runtime_error("store exploded");
    return inner.read(service, account);
  }
  std::expected<void, CredentialError> write(const std::string& service, const std::string& account,
                                             const std::string& value, const std::string& label) override {
    ++calls;
    // Kept before the throw check, so tests can read the label the command chose for each write.
    last_label = label;
    if (throw_) throw std::runtime_error("store exploded");
    return inner.write(service, account, value, label);
  }
  std::expected<void, CredentialError> remove(const std::string& service, const std::string& account) override {
    ++calls;
    if (throw_) throw std::runtime_error("store exploded");
    return inner.remove(service, account);
  }
  // Does the real storing. Tests also use it directly to check accounts and to inject errors with
  // fail_with.
  platform::MemoryCredentialStore inner;
  std::atomic<int> calls{0};
  std::string last_label;
  // When set, each call throws after counting. This reaches the 'Keychain task failed' path.
  bool throw_ = false;
};

// Unwraps a get result for comparison. A failure is reported non-fatally with its message and
// becomes the marker '<error>', so the caller's EXPECT_EQ fails readably instead of calling value
// on an error.
std::optional<std::string> got(const std::expected<std::optional<std::string>, AppError>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message);
  return r ? *r : std::optional<std::string>("<error>");
}

// Installs a store for one test and the plain-log sink; restores both after.
class KeychainLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can put back whatever store was installed before this test.
    previous_ = platform::credential_store();
    store_ = std::make_shared<CountingStore>();
    platform::set_credential_store(store_);
    // The mutex guards lines_ against concurrent sink calls. Records of other targets are dropped.
    core::log::set_plain_sink([this](core::log::Level level, std::string_view target, std::string_view line) {
      if (target != kKeychainLogTarget) return;
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(line)});
    });
  }
  void TearDown() override {
    // The sink captures this, so it is replaced by an empty function before the fixture goes away.
    core::log::set_plain_sink({});
    platform::set_credential_store(previous_);
  }
  template <class T>
  T run(core::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  std::vector<std::pair<core::log::Level, std::string>> lines() {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers iterate while the sink may still append.
    return lines_;
  }
  bool logged(core::log::Level level, std::string_view text) {
    for (const auto& [l, line] : lines()) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  core::Runtime rt_;
  std::shared_ptr<platform::CredentialStore> previous_;
  std::shared_ptr<CountingStore> store_;
  std::mutex mu_;
  std::vector<std::pair<core::log::Level, std::string>> lines_;
};

TEST_F(KeychainLogic, AllowListRefusalsLeaveTheStoreUntouched) {
  // Only the exact names pass. Changed case, a leading or trailing space, an already prefixed
  // account name, the empty string, a trailing newline and api_key (the account of the fixed
  // API-key commands) are all refused.
  for (const std::string key : {"HEATHSTALL_OAUTH_TOKENS", " heathstall_oauth_tokens", "heathstall_oauth_tokens ",
                                "supabase_heathstall_oauth_tokens", "", "api_key", "id_token\n"}) {
    const AppError expected = AppError::keychain("key '" + key + "' is not in the permitted keychain key allowlist");
    auto get = run(keychain_get_item(key));
    auto set = run(keychain_set_item(key, "v"));
    auto remove = run(keychain_remove_item(key));
    ASSERT_FALSE(get.has_value());
    ASSERT_FALSE(set.has_value());
    ASSERT_FALSE(remove.has_value());
    EXPECT_EQ(get.error(), expected);
    EXPECT_EQ(set.error(), expected);
    EXPECT_EQ(remove.error(), expected);
  }
  // Refusal happens before any store call and before any log record.
  EXPECT_EQ(store_->calls.load(), 0);
  EXPECT_TRUE(lines().empty());
}

// A refused key from the page is repeated only in part: a long one is cut,
// and its text stays valid UTF-8.
TEST_F(KeychainLogic, ARefusedKeyIsRepeatedOnlyInPart) {
  // A 100000-byte key is quoted as its first 200 bytes plus one appended character. A key of
  // exactly 200 bytes is quoted whole.
  const std::string long_key(100'000, 'k');
  const std::string cut = std::string(200, 'k') + "\u2026";
  const std::string accents(300, '\xe9');  // not UTF-8
  for (const auto& [key, shown] : {std::pair{long_key, cut}, std::pair{std::string(200, 'k'), std::string(200, 'k')}}) {
    auto get = run(keychain_get_item(key));
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error(), AppError::keychain("key '" + shown + "' is not in the permitted keychain key allowlist"));
  }
  auto odd = run(keychain_set_item(accents, "v"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_LT(odd.error().message.size(), 1'000u);
  // The message equals its own utf8_lossy form, so the invalid bytes of the key did not survive
  // into it.
  EXPECT_EQ(core::utf8_lossy(odd.error().message), odd.error().message);
  EXPECT_EQ(store_->calls.load(), 0);
}

TEST_F(KeychainLogic, EveryAllowListedKeyUsesThePrefixedAccount) {
  for (const std::string key : {"id_token", "expires_at", "access_token", "refresh_token", "token_response",
                                "client_registration", "heathstall_oauth_state", "heathstall_oauth_tokens",
                                "stronghold_vault_password", "heathstall_oauth_code_verifier"}) {
    // Each key is stored under account "supabase_" + key with label account + "." + service. For
    // id_token that gives supabase_id_token and supabase_id_token.uk.heathstall.desktop.
    ASSERT_TRUE(run(keychain_set_item(key, "value of " + key)).has_value()) << key;
    EXPECT_EQ(store_->inner.read("uk.heathstall.desktop", "supabase_" + key), "value of " + key);
    EXPECT_EQ(store_->last_label, "supabase_" + key + ".uk.heathstall.desktop");
    EXPECT_EQ(got(run(keychain_get_item(key))), std::optional<std::string>("value of " + key));
    EXPECT_TRUE(run(keychain_remove_item(key)).has_value());
    // After removal, a get succeeds with an empty optional rather than failing.
    EXPECT_EQ(got(run(keychain_get_item(key))), std::optional<std::string>());
  }
}

TEST_F(KeychainLogic, SetterChecks) {
  struct Case {
    const char* name;
    std::function<core::Task<std::expected<void, AppError>>()> call;
    std::optional<AppError> error;
  };
  const AppError bad_key = AppError::validation("API key must start with 'hs_live_' or 'hs_test_'");
  const AppError empty = AppError::validation("Token cannot be empty");
  // An API key must begin with the exact lowercase prefix; the bare prefix is enough. A provider
  // token made only of whitespace is refused with the same error as an empty one.
  const Case cases[] = {
      {"exact live prefix", [] { return set_api_key("hs_live_"); }, std::nullopt},
      {"test prefix", [] { return set_api_key("hs_test_abc"); }, std::nullopt},
      {"leading space", [] { return set_api_key(" hs_live_abc"); }, bad_key},
      {"capitals", [] { return set_api_key("HS_LIVE_abc"); }, bad_key},
      {"too short", [] { return set_api_key("hs_live"); }, bad_key},
      {"empty", [] { return set_api_key(""); }, bad_key},
      {"blank openai token", [] { return set_openai_token(" \t\r\n"); }, empty},
      {"empty anthropic token", [] { return set_anthropic_token(""); }, empty},
      {"no-break space only", [] { return set_anthropic_token("\xC2\xA0\xE2\x80\x83"); }, empty},
  };
  for (const auto& c : cases) {
    const int before = store_->calls.load();
    auto result = run(c.call());
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      // A rejected value must not reach the store: the count is unchanged across the call.
      EXPECT_EQ(store_->calls.load(), before) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST_F(KeychainLogic, FixedItemsStoreValuesUnchanged) {
  // Tokens are stored as given; the surrounding spaces are not trimmed.
  ASSERT_TRUE(run(set_openai_token(" abc ")).has_value());
  EXPECT_EQ(got(run(get_openai_token())), std::optional<std::string>(" abc "));
  ASSERT_TRUE(run(set_anthropic_token("t")).has_value());
  EXPECT_EQ(store_->inner.read("uk.heathstall.desktop", "anthropic_token"), "t");
  // A stored API key is answered without a prefix check.
  ASSERT_TRUE(store_->inner.write("uk.heathstall.desktop", "api_key", "legacy", "x").has_value());
  EXPECT_EQ(got(run(get_api_key())), std::optional<std::string>("legacy"));
  // Each delete runs twice; removing an absent item still succeeds.
  for (auto del : {&delete_api_key, &delete_anthropic_token, &delete_openai_token}) {
    EXPECT_TRUE(run(del()).has_value());
    EXPECT_TRUE(run(del()).has_value());
  }
  EXPECT_EQ(got(run(get_api_key())), std::optional<std::string>());
  EXPECT_EQ(got(run(get_openai_token())), std::optional<std::string>());
}

TEST_F(KeychainLogic, LogRecordsNameTheAccountAndNeverTheValue) {
  ASSERT_TRUE(run(keychain_set_item("heathstall_oauth_tokens", "SECRET-VALUE")).has_value());
  ASSERT_TRUE(run(keychain_get_item("heathstall_oauth_tokens")).has_value());
  ASSERT_TRUE(run(keychain_get_item("access_token")).has_value());
  EXPECT_TRUE(logged(core::log::Level::Debug, "[keychain] Writing credential for 'supabase_heathstall_oauth_tokens'"));
  EXPECT_TRUE(
      logged(core::log::Level::Debug, "[keychain] Read credential for 'supabase_heathstall_oauth_tokens': present"));
  EXPECT_TRUE(logged(core::log::Level::Debug, "[keychain] Read credential for 'supabase_access_token': not found"));

  // fail_with makes the memory store return this error from then on. A Failure kind is reported as
  // "Platform secure storage failure: " plus its text, for set, get and delete alike.
  store_->inner.fail_with(CredentialError{CredentialErrorKind::Failure, "denied"});
  auto set = run(set_api_key("hs_live_SECRET-VALUE"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), AppError::keychain("Platform secure storage failure: denied"));
  auto get = run(get_api_key());
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error(), AppError::keychain("Platform secure storage failure: denied"));
  auto del = run(delete_api_key());
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error(), AppError::keychain("Platform secure storage failure: denied"));

  const auto all = lines();
  // Both indices start at size(), meaning not found, so the ASSERT_LT checks fail if either record
  // is missing.
  std::size_t writing = all.size(), warning = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // No record at any level may contain the value, whether it came from a set, a get or a
    // failure.
    EXPECT_EQ(all[i].second.find("SECRET-VALUE"), std::string::npos) << all[i].second;
    if (all[i].second.find("[keychain] Writing credential for 'api_key'") != std::string::npos) writing = i;
    if (all[i].second.find(
            "[keychain] Write credential for 'api_key' failed: Platform secure storage failure: denied") !=
        std::string::npos) {
      warning = i;
      EXPECT_EQ(all[i].first, core::log::Level::Warn);
    }
  }
  ASSERT_LT(writing, all.size());
  ASSERT_LT(warning, all.size());
  // The debug record of the attempt comes before the warning about its failure.
  EXPECT_LT(writing, warning);
  EXPECT_TRUE(logged(core::log::Level::Warn,
                     "[keychain] Read credential for 'api_key' failed: Platform secure storage failure: denied"));
}

TEST_F(KeychainLogic, UnavailableStoreAndFailedJobs) {
  // Unavailable gets its own prefix, different from the one for Failure.
  store_->inner.fail_with(CredentialError{CredentialErrorKind::Unavailable, "no bus"});
  auto get = run(keychain_get_item("id_token"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error(), AppError::keychain("Couldn't access platform secure storage: no bus"));
  // Clears the injected error so that the throw, not the failure, decides the result below.
  store_->inner.fail_with(std::nullopt);
  store_->throw_ = true;
  auto set = run(set_openai_token("x"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, AppErrorKind::Keychain);
  // A store exception comes back as a Keychain error that starts "Keychain task failed: " and
  // includes the exception text.
  EXPECT_EQ(set.error().message.rfind("Keychain task failed: ", 0), 0u) << set.error().message;
  EXPECT_NE(set.error().message.find("store exploded"), std::string::npos);
}

// The real Secret Service, on a bus of this test's own: the items have the
// program's names, which other tests (and a developer's own session) use too.
class KeychainSecretService : public KeychainLogic {
 protected:
  void SetUp() override {
    // Runs before the base SetUp. A fatal failure here skips the test body.
    const auto keyring = heathstall::test::use_private_secret_service();
    ASSERT_TRUE(keyring) << keyring.error();
    KeychainLogic::SetUp();
    // Replaces the CountingStore installed by the base SetUp. previous_ still holds the store
    // saved there, so TearDown restores correctly.
    platform::set_credential_store(std::make_shared<platform::SecretServiceStore>());
  }
};

TEST_F(KeychainSecretService, ItemsRoundTripUnderTheirAccounts) {
  const std::string record = R"({"access_token":"a","refresh_token":"r","expires_at":1700000000})";
  ASSERT_TRUE(run(keychain_set_item("heathstall_oauth_tokens", record)).has_value());
  EXPECT_EQ(got(run(keychain_get_item("heathstall_oauth_tokens"))), std::optional<std::string>(record));
  // The account is shared with the token check, which reads the store directly.
  platform::SecretServiceStore direct;
  EXPECT_EQ(direct.read("uk.heathstall.desktop", "supabase_heathstall_oauth_tokens"), record);
  // Only the prefixed account exists; the bare key was never used as an account.
  EXPECT_FALSE(direct.read("uk.heathstall.desktop", "heathstall_oauth_tokens").has_value());

  // Replacing keeps one item.
  ASSERT_TRUE(run(keychain_set_item("heathstall_oauth_tokens", "second")).has_value());
  EXPECT_EQ(got(run(keychain_get_item("heathstall_oauth_tokens"))), std::optional<std::string>("second"));
  ASSERT_TRUE(run(keychain_remove_item("heathstall_oauth_tokens")).has_value());
  // The second remove finds no item and still succeeds.
  ASSERT_TRUE(run(keychain_remove_item("heathstall_oauth_tokens")).has_value());
  EXPECT_EQ(got(run(keychain_get_item("heathstall_oauth_tokens"))), std::optional<std::string>());
  EXPECT_TRUE(
      logged(core::log::Level::Debug, "[keychain] Read credential for 'supabase_heathstall_oauth_tokens': not found"));
}

TEST_F(KeychainSecretService, FixedItemsAndLargeValues) {
  std::string big;
  // Builds at least 64 KiB from a two-byte UTF-8 sequence plus a counter per step, so a large
  // non-ASCII value crosses the real store.
  for (std::size_t i = 0; big.size() < 64 * 1024; ++i) big += "\xC3\xA9" + std::to_string(i);
  ASSERT_TRUE(run(set_anthropic_token(big)).has_value());
  EXPECT_EQ(got(run(get_anthropic_token())), std::optional<std::string>(big));
  ASSERT_TRUE(run(set_api_key("hs_test_1")).has_value());
  EXPECT_EQ(got(run(get_api_key())), std::optional<std::string>("hs_test_1"));
  // The items of different accounts are kept apart.
  EXPECT_EQ(got(run(get_openai_token())), std::optional<std::string>());
  for (auto del : {&delete_api_key, &delete_anthropic_token, &delete_openai_token}) {
    EXPECT_TRUE(run(del()).has_value());
    EXPECT_TRUE(run(del()).has_value());
  }
  EXPECT_EQ(got(run(get_anthropic_token())), std::optional<std::string>());
}

// Runs in a child process whose session bus address leads nowhere.
TEST(KeychainUnreachable, Child) {
  HS_CHILD_PROCESS_ONLY("HS_KEYCHAIN_UNREACHABLE_CHILD");
  // Installed with no fixture, so the real store meets the bus address that Parent sets.
  platform::set_credential_store(std::make_shared<platform::SecretServiceStore>());
  core::Runtime rt;
  auto get = rt.block_on(keychain_get_item("id_token"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().kind, AppErrorKind::Keychain);
  // Each of get, set and delete fails with the unavailable prefix rather than hanging.
  EXPECT_EQ(get.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u) << get.error().message;
  auto set = rt.block_on(set_api_key("hs_live_x"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u) << set.error().message;
  auto del = rt.block_on(delete_openai_token());
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message.rfind("Couldn't access platform secure storage: ", 0), 0u) << del.error().message;
}

TEST(KeychainUnreachable, Parent) {
  // Inside the spawned child this test is skipped, so it does not spawn again.
  if (heathstall::test::is_child_process("HS_KEYCHAIN_UNREACHABLE_CHILD")) GTEST_SKIP();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Any inherited bus address is dropped so that the child sees only the one added below.
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
    env_strings.emplace_back(entry);
  }
  env_strings.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/heathstall-test-bus");
  env_strings.emplace_back("HS_KEYCHAIN_UNREACHABLE_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // /proc/self/exe is this same test binary. The filter runs only the Child test in it.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=KeychainUnreachable.Child";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns 0 on success. argv and envp both end with a null pointer, as it requires.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // A hang guard, not a speed goal: a child that never returns is a failure.
  const std::optional<int> ended = heathstall::test::wait_for_child(pid);
  if (!ended) FAIL() << "the credential commands hung without a secret service";
  const int status = *ended;
  // WIFEXITED is false when a signal ended the child. Exit status 0 means all of its checks
  // passed.
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

}  // namespace
}  // namespace heathstall::commands
