/*
 * Tests VaultSet, a command-driven store of byte records sealed in a file under a temporary
 * folder. Each test can build several VaultSets over the same folder, so a later one sees only
 * what an earlier one saved to disk. The usual order is initialize with a password, then
 * create_client or load_client, then record reads or writes, then save, which writes the file. The
 * tests check that the file holds no clear text, that wrong passwords and damaged files are
 * refused without changing it, that a failed write keeps the old file, and which commands, paths
 * and values are refused.
 */
#include "shell/plugins/vault.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/quick_hasher.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;

// Records travel as arrays of byte numbers, one per char; reading through unsigned char keeps
// bytes above 127 in 0..255 instead of making them negative.
Json bytes_json(std::string_view text) {
  Json a = Json::array();
  for (unsigned char c : text) a.push_back(c);
  return a;
}

class VaultTest : public ::testing::Test {
 protected:
  // Each call makes a new VaultSet over the same folder with the quick hasher, so a reopened vault
  // knows only what an earlier instance saved; `fault` becomes the write hook.
  std::unique_ptr<VaultSet> vaults(WriteFaultHook fault = {}) {
    return std::make_unique<VaultSet>(test::quick_hasher(),
                                      VaultOptions{.folder = dir_.path(), .write_fault = std::move(fault)});
  }
  // Adds the test's snapshot path and records a failure naming the command and its error when
  // refused, answering null Json then so the test can go on.
  Json ok(VaultSet& v, std::string_view cmd, Json args) {
    args["snapshotPath"] = path_;
    auto r = v.call(cmd, args);
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::expected<Json, std::string> call(VaultSet& v, std::string_view cmd, Json args) {
    args["snapshotPath"] = path_;
    return v.call(cmd, args);
  }
  // The vault of the device key, as the page provisions and reads it.
  void write_device_key(VaultSet& v, const std::string& password) {
    // Only the final save puts the client and record into the file; the steps before it change the
    // open vault alone.
    ok(v, "initialize", {{"password", password}});
    ok(v, "create_client", {{"client", "heathstall-desktop"}});
    ok(v, "save_store_record",
       {{"client", "heathstall-desktop"}, {"key", "device_private_key"}, {"value", bytes_json(kJwk)}});
    ok(v, "save", Json::object());
  }

  static constexpr std::string_view kJwk = R"({"kty":"EC","crv":"P-256","d":"secret"})";
  test::TempDir dir_;
  // Declared after dir_ so the folder exists when this initializer reads its path.
  std::string path_ = (dir_.path() / "keys.stronghold").string();
};

TEST_F(VaultTest, ReopensWithItsPasswordAndKeepsRecordsSealed) {
  write_device_key(*vaults(), "pw-1");
  const std::string file = test::read_file(dir_ / "keys.stronghold");
  ASSERT_FALSE(file.empty());
  // The searched text is a field value inside kJwk, so finding it would mean the record is stored
  // in the clear.
  EXPECT_EQ(file.find("secret"), std::string::npos) << "records are not in the clear";
  EXPECT_EQ(file.find("heathstall-desktop"), std::string::npos) << "client names are not in the clear";

  auto v = vaults();
  ok(*v, "initialize", {{"password", "pw-1"}});
  ok(*v, "load_client", {{"client", "heathstall-desktop"}});
  EXPECT_EQ(ok(*v, "get_store_record", {{"client", "heathstall-desktop"}, {"key", "device_private_key"}}),
            bytes_json(kJwk));
  // A missing key answers null rather than an error.
  EXPECT_EQ(ok(*v, "get_store_record", {{"client", "heathstall-desktop"}, {"key", "absent"}}), Json(nullptr));
  // Opening again with the same password keeps the open vault.
  ok(*v, "initialize", {{"password", "pw-1"}});
}

TEST_F(VaultTest, AnotherPasswordOrADamagedFileIsRefusedAndTheFileIsUntouched) {
  write_device_key(*vaults(), "pw-1");
  const std::string before = test::read_file(dir_ / "keys.stronghold");

  auto v = vaults();
  auto wrong = call(*v, "initialize", {{"password", "pw-2"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kVaultWrongPassword);
  // load_client failing shows the refused initialize left the vault closed.
  EXPECT_FALSE(call(*v, "load_client", {{"client", "heathstall-desktop"}})) << "the vault did not open";
  EXPECT_EQ(test::read_file(dir_ / "keys.stronghold"), before);

  // Open with the right one, then the wrong one again: still refused.
  ok(*v, "initialize", {{"password", "pw-1"}});
  auto again = call(*v, "initialize", {{"password", "pw-2"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kVaultWrongPassword);

  std::string damaged = before;
  // Flipping the lowest bit of the middle byte damages the file but keeps its size; the vault
  // reports this with the same wrong-password error.
  damaged[damaged.size() / 2] ^= 0x01;
  test::write_file(dir_ / "keys.stronghold", damaged);
  auto broken = call(*vaults(), "initialize", {{"password", "pw-1"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kVaultWrongPassword);
  EXPECT_EQ(test::read_file(dir_ / "keys.stronghold"), damaged);
}

TEST_F(VaultTest, AnInterruptedSaveLeavesTheOldVault) {
  bool fail = false;
  // Every write stage fails while `fail` is set; the lambda captures it by reference, so setting
  // it later takes effect.
  auto v = vaults([&](WriteStage) -> std::expected<void, std::string> {
    if (fail) return std::unexpected(std::string("power lost"));
    return {};
  });
  write_device_key(*v, "pw-1");
  const std::string before = test::read_file(dir_ / "keys.stronghold");
  fail = true;
  // This still succeeds while writes fail, since only save touches the file.
  ok(*v, "save_store_record",
     {{"client", "heathstall-desktop"}, {"key", "device_private_key"}, {"value", bytes_json("new")}});
  EXPECT_FALSE(call(*v, "save", Json::object()));
  EXPECT_EQ(test::read_file(dir_ / "keys.stronghold"), before);
}

TEST_F(VaultTest, RefusalsOfCommandsPathsAndArguments) {
  auto v = vaults();
  EXPECT_FALSE(call(*v, "load_client", {{"client", "c"}})) << "not open yet";
  ok(*v, "initialize", {{"password", "pw"}});
  struct Case {
    const char* command;
    Json args;
    const char* error_part;
  } cases[] = {
      {"execute_procedure", Json::object(), "not supported"},
      {"save_secret", Json::object(), "not supported"},
      {"destroy", Json::object(), "not supported"},
      {"load_client", {{"client", "nobody"}}, "client not found"},
      {"get_store_record", {{"client", "nobody"}, {"key", "k"}}, "client not found"},
      {"initialize", {{"password", "pw"}, {"snapshotPath", "../keys.stronghold"}}, "not allowed"},
      {"initialize", {{"password", "pw"}, {"snapshotPath", "/tmp/keys.stronghold"}}, "not allowed"},
      {"initialize", {{"snapshotPath", "x.stronghold"}}, "password"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    // Cases about the path bring their own snapshotPath; the others get the test's.
    if (!args.contains("snapshotPath")) args["snapshotPath"] = path_;
    auto r = v->call(c.command, args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  ok(*v, "create_client", {{"client", "c"}});
  // 256 and -1 fall outside a byte and a string is not an array, so each value is refused.
  for (const Json& bad : {Json::array({256}), Json::array({-1}), Json("text")}) {
    EXPECT_FALSE(call(*v, "save_store_record", {{"client", "c"}, {"key", "k"}, {"value", bad}})) << bad;
  }
  // A plain name resolves to the same file as the absolute path.
  auto by_name = v->call("load_client", {{"snapshotPath", "keys.stronghold"}, {"client", "c"}});
  EXPECT_TRUE(by_name) << (by_name ? "" : by_name.error());
}

}  // namespace
}  // namespace heathstall::shell
