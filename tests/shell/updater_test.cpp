/*
 * Tests the updater's version ordering, its parsing of a minisign-style public key, and its
 * check-then-install cycle against a release feed served over loopback by httplib. KeyPair uses
 * libsodium to make a fresh Ed25519 key and writes the public key and detached signatures in the
 * double-base64 text form the updater reads. Each feed test sets the manifest with offer, builds
 * an Updater from config, runs check before install to completion on runtime_, then inspects the
 * target file. The HTTP handlers run on the server thread, so they and offer share manifest_,
 * file_ and downloads_ under mu_.
 */
#include "shell/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;

std::string b64(std::string_view bytes) {
  // The length sodium reports leaves room for a NUL: 3 input bytes give a 5-byte buffer holding 4
  // characters and the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Each instance has a fresh key but the same fixed id, so a second KeyPair can sign under our id
// with a key that is not ours.
struct KeyPair {
  std::string id = std::string("\x97\x29\x16\xb1\x41\x31\x9d\x68", 8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    // crypto_sign_keypair must not run before sodium_init succeeds.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    // The key line is "Ed", the 8-byte id and the 32-byte key, 42 bytes in all; it is
    // base64-encoded inside the text, and the whole text is encoded again.
    const std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: 689D3141B1162997\n" + b64(line) + "\n");
  }
  std::string sign(std::string_view file, std::string_view key_id) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), sk);
    // key_id may differ from this key's id, which lets the tests produce a signature that names a
    // foreign key.
    const std::string line = "Ed" + std::string(key_id) + std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) +
               "\ntrusted comment: timestamp:0\tfile:heathstall.AppImage\nAAAA\n");
  }
  std::string sign(std::string_view file) const { return sign(file, id); }
};

TEST(UpdaterVersionTest, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.9.8", "1.9.7", 1},
      {"1.9.7", "1.9.7", 0},
      {"1.9.6", "1.9.7", -1},
      {"1.10.0", "1.9.7", 1},
      {"2.0.0", "1.99.99", 1},
      {"v1.9.8", "1.9.7", 1},
      {"1.9.8-beta.1", "1.9.7", 1},
      {"1.9.7-rc.1", "1.9.7", -1},
      {"1.9.7-alpha", "1.9.7-alpha.1", -1},
      {"1.9.7-alpha.2", "1.9.7-alpha.10", -1},
      {"1.9.7-beta", "1.9.7-alpha.1", 1},
      {"1.9.7+build.5", "1.9.7", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a;
    // Only the sign of the result matters, so it is folded to -1, 0 or 1 before comparing.
    EXPECT_EQ(*r < 0 ? -1 : (*r > 0 ? 1 : 0), c.expected) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.9", "1.9.7.1", "01.9.7", "1.x.7", "1.9.7-", "latest"}) {
    EXPECT_FALSE(compare_versions(bad, "1.9.7")) << bad;
  }
}

TEST(UpdaterKeyTest, TheConfiguredKeyParses) {
  // The key in config/app.json: id 689D3141B1162997.
  auto key = parse_update_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDY4OUQzMTQxQjExNjI5OTcKUldTWEtSYXhRVEdkYUdhaHNuSmdDK0QvdkM3"
      "TVMwOW1iT0poUHppa3ZaVWJJVjdZU3FyNDRWTS8K");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id[0], 0x97);
  EXPECT_EQ(key->key_id[7], 0x68);
  EXPECT_FALSE(parse_update_public_key("not base64!"));
  // The key line here is far shorter than the 42 bytes a key needs, so the parse must fail.
  EXPECT_FALSE(parse_update_public_key(b64("untrusted comment: x\n" + b64("Ed short") + "\n")));
}

// A release feed on loopback: the manifest and the download.
class UpdaterFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers run on the server thread while the test thread may call offer, so each takes
    // mu_.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_.dump(), "application/json");
    });
    server_.Get("/heathstall.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      res.set_content(file_, "application/octet-stream");
    });
    // bind_to_any_port picks a free port, which lets parallel test runs avoid clashing.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    // The old program is made mode 0755 so that the first test can check the new file keeps that
    // mode.
    test::write_file(target_, "old program");
    ::chmod(target_.c_str(), 0755);
  }
  void TearDown() override {
    // stop must come first: listen_after_bind returns only then, and join would otherwise hang.
    server_.stop();
    thread_.join();
    runtime_.shutdown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void offer(const std::string& version, const std::optional<std::string>& signature, std::string url = {}) {
    std::lock_guard lock(mu_);
    // An empty url selects the loopback download; the plain-HTTP test passes a foreign http URL
    // instead.
    Json platform = {{"url", url.empty() ? base() + "/heathstall.AppImage" : url}};
    // nullopt leaves the key out while an empty string stores it empty; the refusal test expects
    // "no signature" for both.
    if (signature) platform["signature"] = *signature;
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{update_target(), platform}}}};
  }
  UpdaterConfig config(bool loopback = true) const {
    // With the last field false, check refuses the http feed with "must use https".
    return UpdaterConfig{{base() + "/latest.json"}, keys_.pubkey(), "1.9.7", target_, loopback};
  }
  // block_on runs the updater's asynchronous call on runtime_ until it finishes.
  std::expected<std::optional<Release>, std::string> check(Updater& u) { return runtime_.block_on(u.check()); }
  std::expected<void, std::string> install(Updater& u) { return runtime_.block_on(u.download_and_install()); }

  core::Runtime runtime_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Json manifest_;
  // 200,000 bytes of 'N' plus "new program" make 200,011 bytes, unlike the target's "old program".
  std::string file_ = std::string(200'000, 'N') + "new program";
  int downloads_ = 0;
  KeyPair keys_;
  test::TempDir dir_;
  // target_ is declared after dir_ because members initialise in declaration order and the path is
  // built from dir_.
  std::filesystem::path target_ = dir_ / "heathstall.AppImage";
};

TEST_F(UpdaterFeedTest, ANewerSignedReleaseIsFoundAndReplacesTheProgram) {
  offer("1.9.8", keys_.sign(file_));
  Updater u(runtime_, config());
  auto found = check(u);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  // release_json reports pub_date as "date" and notes as "body".
  EXPECT_EQ(release_json(**found), Json({{"version", "1.9.8"}, {"date", "2026-12-01T00:00:00Z"}, {"body", "Fixes"}}));
  auto installed = install(u);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(target_), file_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new program keeps the old one's mode";
}

TEST_F(UpdaterFeedTest, NoUpdateForTheSameOrAnOlderVersion) {
  // "1.9.7-rc.2" is a prerelease of the running version, so it ranks below it and is no update.
  for (const char* version : {"1.9.7", "1.9.6", "1.9.7-rc.2"}) {
    offer(version, keys_.sign(file_));
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
    // Without a found release, install must fail.
    EXPECT_FALSE(install(u)) << "nothing to install after " << version;
  }
  EXPECT_EQ(test::read_file(target_), "old program");
}

TEST_F(UpdaterFeedTest, UnsignedBadlySignedAndForeignKeyReleasesAreRefused) {
  KeyPair other;
  struct Case {
    const char* name;
    std::optional<std::string> signature;
    const char* error_part;
  } cases[] = {
      {"no signature", std::nullopt, "no signature"},
      {"empty signature", std::string(), "no signature"},
      {"signature of other bytes", keys_.sign("something else"), "does not verify"},
      {"signed by another key with our id", other.sign(file_, keys_.id), "does not verify"},
      {"another key id", keys_.sign(file_, std::string(8, '\x01')), "another key"},
      {"not a signature", b64("untrusted comment: x\n" + b64("garbage") + "\n"), "not an Ed25519 signature"},
  };
  // Every case is found by check; the refusal must come from install, and the target must stay
  // "old program".
  for (const auto& c : cases) {
    offer("1.9.8", c.signature);
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto installed = install(u);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(test::read_file(target_), "old program") << c.name;
  }
}

TEST_F(UpdaterFeedTest, PlainHttpAndSystemInstallsAreRefused) {
  offer("1.9.8", keys_.sign(file_));
  {
    Updater u(runtime_, config(/*loopback=*/false));
    auto found = check(u);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("must use https"), std::string::npos) << found.error();
  }
  {
    offer("1.9.8", keys_.sign(file_), "http://example.invalid/heathstall.AppImage");
    Updater u(runtime_, config());
    ASSERT_TRUE(check(u));
    auto installed = install(u);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("must use https"), std::string::npos) << installed.error();
  }
  {
    offer("1.9.8", keys_.sign(file_));
    UpdaterConfig c = config();
    // A target under /usr/bin counts as a managed install, which install refuses with the exact
    // kManagedInstall text.
    c.install_target = "/usr/bin/heathstall-desktop";
    Updater u(runtime_, c);
    ASSERT_TRUE(check(u));
    auto installed = install(u);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kManagedInstall);
  }
}

}  // namespace
}  // namespace heathstall::shell
