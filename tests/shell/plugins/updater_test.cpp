#include "shell/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace heathstall::shell {
namespace {

using core::Json;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct KeyPair {
  std::string id = std::string("\x97\x29\x16\xb1\x41\x31\x9d\x68", 8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    const std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: 689D3141B1162997\n" + b64(line) + "\n");
  }
  std::string sign(std::string_view file, std::string_view key_id) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), sk);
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
  EXPECT_FALSE(parse_update_public_key(b64("untrusted comment: x\n" + b64("Ed short") + "\n")));
}

// A release feed on loopback: the manifest and the download.
class UpdaterFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_.dump(), "application/json");
    });
    server_.Get("/heathstall.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      res.set_content(file_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(test::wait_until([&] { return server_.is_running(); }));
    test::write_file(target_, "old program");
    ::chmod(target_.c_str(), 0755);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    runtime_.shutdown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void offer(const std::string& version, const std::optional<std::string>& signature, std::string url = {}) {
    std::lock_guard lock(mu_);
    Json platform = {{"url", url.empty() ? base() + "/heathstall.AppImage" : url}};
    if (signature) platform["signature"] = *signature;
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{update_target(), platform}}}};
  }
  UpdaterConfig config(bool loopback = true) const {
    return UpdaterConfig{{base() + "/latest.json"}, keys_.pubkey(), "1.9.7", target_, loopback};
  }
  std::expected<std::optional<Release>, std::string> check(Updater& u) { return runtime_.block_on(u.check()); }
  std::expected<std::filesystem::path, std::string> install(Updater& u) {
    return runtime_.block_on(u.download_and_install());
  }

  core::Runtime runtime_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Json manifest_;
  std::string file_ = std::string(200'000, 'N') + "new program";
  int downloads_ = 0;
  KeyPair keys_;
  test::TempDir dir_;
  std::filesystem::path target_ = dir_ / "heathstall.AppImage";
};

TEST_F(UpdaterFeedTest, ANewerSignedReleaseIsFoundAndReplacesTheProgram) {
  offer("1.9.8", keys_.sign(file_));
  Updater u(runtime_, config());
  auto found = check(u);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(release_json(**found), Json({{"version", "1.9.8"}, {"date", "2026-12-01T00:00:00Z"}, {"body", "Fixes"}}));
  auto installed = install(u);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(target_), file_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new program keeps the old one's mode";
}

TEST_F(UpdaterFeedTest, NoUpdateForTheSameOrAnOlderVersion) {
  for (const char* version : {"1.9.7", "1.9.6", "1.9.7-rc.2"}) {
    offer(version, keys_.sign(file_));
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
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
    c.install_target = "/usr/bin/heathstall-desktop";
    Updater u(runtime_, c);
    ASSERT_TRUE(check(u));
    auto installed = install(u);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kManagedInstall);
  }
}

TEST_F(UpdaterFeedTest, PlainHttpOnlyForALoopbackFeedAndOnlyWhenAllowed) {
  offer("1.9.8", keys_.sign(file_));
  const std::string port = std::to_string(port_);
  const struct {
    std::string feed;
    bool allowed;
    const char* outcome;  // "found", "unreachable" or "https"
  } cases[] = {
      {base() + "/latest.json", true, "found"},
      {"http://localhost:" + port + "/latest.json", true, "found"},
      {"http://[::1]:1/latest.json", true, "unreachable"},
      {"http://localhost/latest.json", true, "unreachable"},
      {base() + "/latest.json", false, "https"},
      {"http://127.0.0.1.example.invalid:" + port + "/latest.json", true, "https"},
      {"http://127.0.0.1:" + port + "@example.invalid/latest.json", true, "https"},
      {"http://localhostx:" + port + "/latest.json", true, "https"},
      {"http://127.0.0.1:x/latest.json", true, "https"},
      {"http://example.invalid/latest.json", true, "https"},
      {"ftp://127.0.0.1:" + port + "/latest.json", true, "https"},
  };
  for (const auto& c : cases) {
    UpdaterConfig conf = config(c.allowed);
    conf.endpoints = {c.feed};
    Updater u(runtime_, conf);
    auto found = check(u);
    const std::string outcome = found                                                          ? "found"
                                : found.error().find("must use https") != std::string::npos    ? "https"
                                : found.error().find("cannot be reached") != std::string::npos ? "unreachable"
                                                                                               : found.error();
    EXPECT_EQ(outcome, c.outcome) << c.feed << " allowed=" << c.allowed;
  }
}

// The facility's configuration: https only in production, loopback http in dev.
TEST(UpdaterConfigTest, TheDevProfileAloneAllowsLoopbackHttp) {
  for (auto p : {core::ServiceProfile::Production, core::ServiceProfile::Dev}) {
    ConfigSources sources = compiled_config();
    sources.service = core::parse_service_profile(core::compiled_profile_text(p));
    ASSERT_TRUE(sources.service);
    auto ctx = generated_context(sources, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    const UpdaterConfig c = updater_config(*ctx);
    EXPECT_EQ(c.allow_loopback_http, p == core::ServiceProfile::Dev) << core::profile_name(p);
    EXPECT_EQ(c.endpoints, std::vector<std::string>{sources.service->updater_endpoint});
    EXPECT_EQ(c.pubkey, sources.service->updater_pubkey);
    EXPECT_EQ(c.current_version, "1.9.7");
    EXPECT_FALSE(c.install_target);
  }
}

// The development service signs its release with the test key kept as its
// fixture; what it signs verifies with the dev profile's key.
TEST(UpdaterKeyTest, TheDevServicesTestKeySignsWhatTheDevProfileVerifies) {
  std::ifstream in(std::string(HS_SOURCE_DIR) + "/tools/devservice/fixtures/release-test-key.json");
  ASSERT_TRUE(in) << "tools/devservice/fixtures/release-test-key.json";
  const Json fixture = Json::parse(in);
  auto dev = core::parse_service_profile(core::compiled_profile_text(core::ServiceProfile::Dev));
  ASSERT_TRUE(dev);
  EXPECT_EQ(fixture["publicKeyText"], dev->updater_pubkey);
  auto key = parse_update_public_key(dev->updater_pubkey);
  ASSERT_TRUE(key) << key.error();

  // keyId: the id's 8 bytes as hex, in the order they stand in the key line.
  const std::string id_hex = fixture["keyId"].get<std::string>();
  ASSERT_EQ(id_hex.size(), 16u);
  std::string id;
  for (std::size_t i = 0; i < 16; i += 2) id.push_back(static_cast<char>(std::stoi(id_hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(id, std::string(key->key_id.begin(), key->key_id.end()));

  // secretKey: libsodium's 64-byte Ed25519 secret key, base64.
  const std::string sk_b64 = fixture["secretKey"].get<std::string>();
  std::vector<unsigned char> sk(crypto_sign_SECRETKEYBYTES);
  std::size_t sk_len = 0;
  ASSERT_EQ(sodium_base642bin(sk.data(), sk.size(), sk_b64.data(), sk_b64.size(), nullptr, &sk_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(sk_len, sk.size());

  const std::string file = "a release of the development service";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), sk.data());
  const std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  const std::string signature = b64("untrusted comment: signature from the development service\n" + b64(line) + "\n");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  EXPECT_TRUE(verify_update_signature(*key, signature, bytes));
}

// "Download & restart" with a real program: the release is the stand-in for a
// new version; the facility installs it over the program's file and ends the
// app for it; started, the new program runs from that file.
TEST_F(UpdaterFeedTest, AfterTheInstallTheAppEndsAndTheNewProgramStartsFromTheReplacedFile) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  file_ = test::read_file(HS_TEST_NEW_VERSION);
  ASSERT_FALSE(file_.empty());
  offer("1.9.8", keys_.sign(file_));

  ConfigSources sources = compiled_config();
  auto dev = core::parse_service_profile(core::compiled_profile_text(core::ServiceProfile::Dev));
  ASSERT_TRUE(dev);
  dev->updater_endpoint = base() + "/latest.json";
  dev->updater_pubkey = keys_.pubkey();
  sources.service = *dev;
  auto ctx = generated_context(sources, nullptr);
  ASSERT_TRUE(ctx) << ctx.error();

  struct Answer final : Responder {
    std::function<void(bool, Json)> done;
    void resolve(const Json& v) override { done(true, v); }
    void reject(const Json& e) override { done(false, e); }
  };
  std::vector<std::pair<bool, Json>> answers;  // GTK thread only
  AppOptions options;
  options.asset_server = [](std::string_view) {
    return ProtocolResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>update</p>"};
  };
  options.opener = [](const std::string&) {};
  options.web_data_dir = dir_ / "EBWebView";
  core::Runtime runtime;  // outlives the app and the facility's tasks
  AppBuilder builder;
  builder.options(std::move(options))
      .facility(std::make_unique<UpdaterFacility>(runtime, UpdaterFacilityOptions{.install_target = target_}))
      .setup([&answers](App& app) -> std::expected<void, std::string> {
        auto call = [&app, &answers](const std::string& command, std::function<void()> then) {
          auto answer = std::make_shared<Answer>();
          answer->done = [&answers, then = std::move(then)](bool ok, Json v) {
            post_to_main([&answers, ok, v, then] {
              answers.emplace_back(ok, v);
              if (ok && then) then();
            });
          };
          app.facility("updater")->handle(app, Call{"plugin:updater|" + command, Json::object(), answer, {}, "main"});
        };
        call("check", [call] { call("download_and_install", {}); });
        // A guard against a hang, not a speed check.
        g_timeout_add_seconds(
            60, [](gpointer a) { return static_cast<App*>(a)->exit(99), G_SOURCE_REMOVE; }, &app);
        return {};
      });
  auto app = builder.build(std::move(*ctx));
  ASSERT_TRUE(app) << app.error();
  auto status = (*app)->run();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << "the app ended for the new program";
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            std::make_pair(true, Json({{"version", "1.9.8"}, {"date", "2026-12-01T00:00:00Z"}, {"body", "Fixes"}})));
  EXPECT_EQ(answers[1], std::make_pair(true, Json(nullptr)));
  EXPECT_EQ((*app)->restart_program(), std::optional<std::filesystem::path>(target_));
  EXPECT_EQ(test::read_file(target_), file_);
  app->reset();

  // What start-up does once the app is gone: the new program runs.
  const auto mark = dir_ / "new-version.mark";
  ::setenv("HS_NEW_VERSION_MARK", mark.c_str(), 1);
  auto pid = start_installed_program(target_);
  ::unsetenv("HS_NEW_VERSION_MARK");
  ASSERT_TRUE(pid) << pid.error();
  int wstatus = 0;
  ASSERT_EQ(::waitpid(*pid, &wstatus, 0), *pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(test::read_file(mark), "started " + target_.string() + " args=0\n");

  EXPECT_FALSE(start_installed_program(dir_ / "missing"));
}

}  // namespace
}  // namespace heathstall::shell
