/*
 * Tests the vault salt loader, the Argon2id wrapper and the vault password hasher. The salt tests
 * install a counting random source and fixed known folders in SetUp and reset both to null in
 * TearDown, so each test works in a private temporary tree with a call count that starts at zero.
 * These tests check when a stored salt is reused and when fresh bytes are drawn and written back.
 * The hashing tests compare raw tags with fixed hex answers, check that a library error code
 * reaches the caller as the library's own message text, and check that the hasher keeps its own
 * copy of the salt.
 */
#include "lib/vault_key.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::lib {
namespace {

// Reinterprets the bytes one for one as chars, so a salt or tag can be compared with file contents
// or hex-encoded; zero bytes are kept because the length is passed explicitly.
std::string as_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Hands out 0x80, 0x81, ... so that fresh salts are recognisable, and counts calls.
class CountingRandom final : public platform::RandomSource {
 public:
  // Writes consecutive values from `next` into the span and always succeeds; `next` is a uint8_t,
  // so it wraps from 0xFF to 0x00, and a 16-byte salt advances it by 16, so two salts drawn in a
  // row differ.
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    ++calls;
    for (auto& b : out) b = static_cast<std::byte>(next++);
    return {};
  }
  int calls = 0;
  std::uint8_t next = 0x80;
};

class VaultSaltTest : public ::testing::Test {
 protected:
  // The random source and known folders are process-wide, so each test installs its own; local
  // data then resolves to dir_/local, which salt_file() builds on.
  void SetUp() override {
    random_ = std::make_shared<CountingRandom>();
    platform::set_random_source(random_);
    platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>(dir_ / "roaming", dir_ / "local"));
  }
  // Resets both globals so that later tests cannot reach this temporary folder, which is removed
  // together with dir_.
  void TearDown() override {
    platform::set_random_source(nullptr);
    platform::set_known_folders(nullptr);
  }
  std::filesystem::path salt_file() const { return dir_ / "local" / "uk.heathstall.desktop" / "stronghold_salt"; }

  test::TempDir dir_;
  std::shared_ptr<CountingRandom> random_;
};

TEST_F(VaultSaltTest, MissingOrWronglySizedFileIsReplacedByFreshBytes) {
  // nullopt: no file at all.
  const std::vector<std::optional<std::string>> contents = {std::nullopt, std::string(15, 'a'), std::string(17, 'b'),
                                                            std::string()};
  // Each case starts from an empty local folder; the empty, 15-byte and 17-byte files show that
  // only exactly 16 bytes count as a stored salt, and every case must cost one draw and leave the
  // fresh salt on disk.
  for (const auto& content : contents) {
    std::filesystem::remove_all(dir_ / "local");
    if (content) {
      std::filesystem::create_directories(salt_file().parent_path());
      test::write_file(salt_file(), *content);
    }
    // The count is read before the call because `calls` accumulates across the loop's cases.
    const int calls_before = random_->calls;
    const auto salt = load_or_create_vault_salt();
    ASSERT_TRUE(salt.has_value()) << salt.error();
    EXPECT_EQ(random_->calls, calls_before + 1);
    EXPECT_EQ(vault_salt_path(), salt_file());
    EXPECT_EQ(test::read_file(salt_file()), as_string(*salt)) << (content ? content->size() : 0);
    // The stored bytes are used from then on.
    EXPECT_EQ(load_or_create_vault_salt().value(), *salt);
    // Still one draw after the second load, so that load read the file instead of drawing again.
    EXPECT_EQ(random_->calls, calls_before + 1);
  }
}

TEST_F(VaultSaltTest, ExactlySixteenBytesAreUsedUnchanged) {
  std::string bytes(16, '\0');
  // The bytes run from 0xF0 upward, with a newline at index 3, so any trimming or text handling of
  // the file would change the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xF0 + i);  // any bytes at all
  bytes[3] = '\n';
  std::filesystem::create_directories(salt_file().parent_path());
  test::write_file(salt_file(), bytes);
  // The random source is never asked, so its failure does not matter.
  platform::set_random_source(std::make_shared<platform::FailingRandom>("unused"));
  const auto salt = load_or_create_vault_salt();
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(as_string(*salt), bytes);
  // The file is left byte for byte as it was; a valid salt is not rewritten.
  EXPECT_EQ(test::read_file(salt_file()), bytes);
}

TEST_F(VaultSaltTest, UnwritableFolderStillGivesAFreshSalt) {
  // A file where the application folder should be: the folder cannot be made.
  std::filesystem::create_directories(dir_ / "local");
  // A regular file at the application folder's path makes directory creation fail, yet the loader
  // still returns a salt: the failed write is not treated as an error.
  test::write_file(dir_ / "local" / "uk.heathstall.desktop", "in the way");
  const auto first = load_or_create_vault_salt();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(std::filesystem::exists(salt_file()));
  // Nothing was stored, so the next start draws another salt.
  const auto second = load_or_create_vault_salt();
  ASSERT_TRUE(second.has_value());
  // The salts differ because CountingRandom keeps counting: the first salt is 0x80..0x8F and the
  // second is 0x90..0x9F.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(random_->calls, 2);
}

TEST_F(VaultSaltTest, UnresolvableFolderPutsTheSaltUnderTheWorkingDirectory) {
  // Empty roaming and local paths make the folder unresolvable, and the expected path is then
  // relative, starting at '.'.
  platform::set_known_folders(std::make_shared<platform::FixedKnownFolders>("", ""));
  const auto cwd = std::filesystem::current_path();
  // The working directory is process-wide, so it is switched only around the two calls and
  // restored before any ASSERT can end the test early.
  std::filesystem::current_path(dir_.path());
  const auto salt = load_or_create_vault_salt();
  const auto path = vault_salt_path();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(path, std::filesystem::path(".") / "uk.heathstall.desktop" / "stronghold_salt");
  EXPECT_EQ(test::read_file(dir_ / "uk.heathstall.desktop" / "stronghold_salt"), as_string(*salt));
}

TEST_F(VaultSaltTest, FailingRandomSourceIsTheStartUpError) {
  // The source's error text follows a fixed prefix, and no file is created when no salt could be
  // drawn.
  platform::set_random_source(std::make_shared<platform::FailingRandom>("Resource temporarily unavailable"));
  const auto salt = load_or_create_vault_salt();
  ASSERT_FALSE(salt.has_value());
  EXPECT_EQ(salt.error(), "Failed to generate random salt: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(salt_file()));
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// Every input field is set, including the secret and associated data, with 3 passes, 32 KiB, 4
// lanes and a 32-byte tag, so dropping or mixing up any field gives a different tag.
TEST(Argon2id, MatchesTheRfc9106TestVector) {
  const auto password = bytes_of(32, 0x01);
  const auto salt = bytes_of(16, 0x02);
  const auto secret = bytes_of(8, 0x03);
  const auto ad = bytes_of(12, 0x04);
  Argon2idInput input;
  input.password = password;
  input.salt = salt;
  input.secret = secret;
  input.associated_data = ad;
  input.passes = 3;
  input.memory_kib = 32;
  input.lanes = 4;
  input.output_bytes = 32;
  const auto tag = argon2id(input);
  ASSERT_TRUE(tag.has_value()) << tag.error();
  EXPECT_EQ(core::to_hex(as_string(*tag)), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, ReportsTheLibrarysErrorText) {
  const auto salt = bytes_of(16, 0x02);
  Argon2idInput input;
  input.salt = salt;
  // The library refuses zero lanes, and the wrapper returns the library's own message for that
  // code rather than a text of its own.
  input.lanes = 0;
  const auto r = argon2id(input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), argon2_error_message(ARGON2_LANES_TOO_FEW));
}

VaultSalt counting_salt() {
  VaultSalt salt{};
  // Index i holds the value i, the salt that the known answers below were computed with.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

TEST(HashVaultPassword, KnownAnswerForTheVaultParameters) {
  // Computed once with libargon2's argon2id_hash_raw(t=3, m=65536, p=4, 32 bytes)
  // for salt 00 01 ... 0f: any other memory, pass, lane or version setting
  // gives a different key.
  const auto key = hash_vault_password(counting_salt(), "correct horse battery staple");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(core::to_hex(as_string(*key)), "853b272a44db1421c02962669a55eb0994f3cab385ed1c4c79253eee19bab49e");

  // An empty password is accepted and still yields a key, not an error.
  const auto empty = hash_vault_password(counting_salt(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(core::to_hex(as_string(*empty)), "ad4a178e6b0786a48f9bb3443df83f76b822c6fdac15a80277483fd84551ac52");
}

TEST(HashVaultPassword, HasherOwnsItsSaltCopy) {
  VaultSalt salt = counting_salt();
  const VaultPasswordHasher hasher(salt);
  salt.fill(0xFF);  // the caller's array changing later does not reach the hasher
  const auto key = hasher("correct horse battery staple");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(core::to_hex(as_string(*key)), "853b272a44db1421c02962669a55eb0994f3cab385ed1c4c79253eee19bab49e");
  // The 0xFF salt gives another key, so the salt does affect the result and the equal key above
  // cannot come from the salt being ignored.
  EXPECT_NE(hash_vault_password(salt, "correct horse battery staple").value(), *key);
}

}  // namespace
}  // namespace heathstall::lib
