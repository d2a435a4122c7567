/*
 * Tests the updater: version precedence, parsing of the public key, and the
 * check-then-download_and_install path against a release feed served by httplib on loopback.
 * KeyPair and Signing build signature files in the format the updater verifies. Each case changes
 * one part of the signing, so every refusal can be matched to its log reason. UpdaterFeedTest
 * serves the manifest, the release file and misbehaving answers, counts requests under a mutex,
 * and keeps the program to be replaced in a temporary folder. A final test runs a real app through
 * the facility and then starts the installed program.
 */
#include "shell/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace heathstall::shell {
namespace {

using core::Json;

// Encodes with libsodium's original, padded base64 variant. The same helper encodes both the inner
// lines and the whole signature file.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The machine part of a release file's name, e.g. "x86_64".
std::string machine() { return update_target().substr(std::string("linux-").size()); }

std::string trusted_comment(const std::string& version) {
  // This is the signed comment the updater expects: a file name made of the package name, the
  // version and this machine. Building it from update_target() lets the same test pass on any
  // architecture.
  return "timestamp:1764547200\tfile:heathstall-desktop_" + version + "_" + machine() + ".AppImage";
}

// How a test release is signed; the defaults give a sound signature.
struct Signing {
  // config() runs 1.9.7, so this default version is a newer release.
  std::string version = "1.9.8";
  std::optional<std::string> key_id;   // the key's own by default
  std::string tag = "Ed";              // "ED": prehashed
  std::optional<std::string> trusted;  // the trusted comment, else trusted_comment(version)
  // Changes the trusted comment after the global signature was made.
  std::optional<std::string> trusted_after_signing;
  bool flip_global = false;

  // Each with_ method returns a changed copy, so one default Signing can be varied per case
  // without any shared state.
  Signing with_version(std::string v) const { return set(&Signing::version, std::move(v)); }
  Signing with_key_id(std::string id) const { return set(&Signing::key_id, std::optional(std::move(id))); }
  Signing with_tag(std::string t) const { return set(&Signing::tag, std::move(t)); }
  Signing with_comment(std::string c) const { return set(&Signing::trusted, std::optional(std::move(c))); }
  Signing with_comment_after_signing(std::string c) const {
    return set(&Signing::trusted_after_signing, std::optional(std::move(c)));
  }
  Signing with_global_flipped() const { return set(&Signing::flip_global, true); }

 private:
  template <class T>
  Signing set(T Signing::*field, T value) const {
    // Copies the whole struct and then sets one member through the pointer-to-member.
    Signing s = *this;
    s.*field = std::move(value);
    return s;
  }
};

struct KeyPair {
  // An 8-byte key id. The same bytes go into the public key and into every signature line unless a
  // Signing overrides them.
  std::string id = std::string("\x97\x29\x16\xb1\x41\x31\x9d\x68", 8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    // libsodium must be initialised before any key is made; if that fails, the process stops.
    if (sodium_init() < 0) std::abort();
    // Each KeyPair gets a fresh random Ed25519 pair, so a second KeyPair that borrows this id
    // still fails verification.
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey() const {
    // The key line is the tag, the id and the 32-byte public key. It is base64-encoded under a
    // comment line, and the whole text is encoded again, the form UpdaterConfig::pubkey takes.
    const std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: 689D3141B1162997\n" + b64(line) + "\n");
  }
  std::string raw_sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    // A detached Ed25519 signature, always crypto_sign_BYTES (64) bytes long.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The manifest's "signature": base64 of a minisign signature file.
  std::string sign(std::string_view file, const Signing& how = {}) const {
    std::string message(file);
    // For "ED", the file is first hashed with libsodium's generic hash at its longest output (64
    // bytes), and the signature covers that hash instead of the file.
    if (how.tag == "ED") {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                         0);
      message = std::string(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    const std::string sig = raw_sign(message);
    std::string trusted = how.trusted.value_or(trusted_comment(how.version));
    // The global signature covers the file signature followed by the signed comment, which binds
    // the comment to this signature.
    std::string global = raw_sign(sig + trusted);
    // Flipping one bit of byte 5 breaks the global signature but keeps its length and encoding
    // valid.
    if (how.flip_global) global[5] = static_cast<char>(global[5] ^ 1);
    // The comment is replaced after signing, so the global signature still covers the old text and
    // verification must fail.
    if (how.trusted_after_signing) trusted = *how.trusted_after_signing;
    // The signature line is tag, key id and the 64-byte signature. A changed tag or key id lands
    // here without touching the signature bytes.
    const std::string line = how.tag + how.key_id.value_or(id) + sig;
    // The file has four lines: comment, signature line, signed comment and global signature. The
    // whole file is base64-encoded again to become the manifest's "signature".
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " + trusted +
               "\n" + b64(global) + "\n");
  }
};

// The structured log lines of the updater while it lives.
class UpdaterLog {
 public:
  UpdaterLog() {
    // Trace level for the updater's target, so every "not offered", "refused" and "not installed"
    // line reaches the sink.
    core::log::set_filter_for_test(*core::log::Filter::parse("heathstall_desktop=trace"), false);
    // Lines can arrive from threads other than the test's, so each append takes mu_.
    core::log::set_structured_sink([this](core::log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink on destruction keeps the captured this from being used after the object is
  // gone.
  ~UpdaterLog() { core::log::set_structured_sink({}); }
  // Whether a line holds every part.
  bool has(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    // Returns true as soon as one line holds all parts, so a reason must stand on the same line as
    // its label.
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(UpdaterVersionTest, SemanticVersionPrecedence) {
  // The cases follow semantic-version precedence. Numeric parts compare as numbers (10 > 9), and a
  // leading v is accepted. A pre-release ranks below its release, and a shorter pre-release below
  // a longer one with the same start. Numeric identifiers compare as numbers (2 < 10), word
  // identifiers as text (beta > alpha), and build metadata after + is ignored.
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
    // Only the sign of the result is checked, folded to -1, 0 or 1.
    EXPECT_EQ(*r < 0 ? -1 : (*r > 0 ? 1 : 0), c.expected) << c.a << " vs " << c.b;
  }
  // Rejected inputs: empty, two or four parts, a leading zero, a non-numeric part, an empty
  // pre-release and a plain word.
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
  // The id bytes come out in the order they stand in the key line; only the first and last are
  // checked.
  EXPECT_EQ(key->key_id[0], 0x97);
  EXPECT_EQ(key->key_id[7], 0x68);
  // Text that is not base64 fails, and so does a key line too short to hold the tag, id and key.
  EXPECT_FALSE(parse_update_public_key("not base64!"));
  EXPECT_FALSE(parse_update_public_key(b64("untrusted comment: x\n" + b64("Ed short") + "\n")));
}

// A release feed on loopback: the manifest and the download, and answers that
// are too large, cut or never end.
class UpdaterFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers read test state under mu_, because the server answers on its own thread while
    // tests change the manifest.
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++manifests_;
      res.set_content(manifest_.dump(), "application/json");
    });
    server_.Get("/heathstall.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      res.set_content(file_, "application/octet-stream");
    });
    // `bytes` bytes of spaces (JSON's white space), with a Content-Length or chunked.
    server_.Get(R"(/sized/(\d+)(/chunked)?)", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t bytes = std::stoul(req.matches[1]);
      // Without the /chunked suffix, the whole body is sent at once with a Content-Length header.
      if (req.matches[2].length() == 0) return res.set_content(std::string(bytes, ' '), "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream",
                                       [bytes](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= bytes) {
                                           sink.done();
                                           return true;
                                         }
                                         // Chunks of at most 64 KiB, sent with no length up front,
                                         // so the reader learns the size only as the bytes
                                         // accumulate.
                                         const std::string block(std::min<std::size_t>(bytes - offset, 64 * 1024), ' ');
                                         return sink.write(block.data(), block.size());
                                       });
    });
    // One byte every 50 ms, for 20 s: far past the tests' time limits (a
    // client without one would read it whole, and fail otherwise).
    server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      res.set_chunked_content_provider("application/octet-stream", [this, end](std::size_t, httplib::DataSink& sink) {
        // stopping_ lets TearDown end the drip at once instead of waiting out the 20 s.
        if (stopping_) return false;
        if (std::chrono::steady_clock::now() > end) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.write(" ", 1);
      });
    });
    // Says 200,000 bytes, sends 1,000 and closes the connection.
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(200'000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Only the first call writes; any later call fails, which ends
                                 // the response far short of the promised 200,000 bytes.
                                 if (offset > 0) return false;
                                 const std::string part(1000, 'N');
                                 // The 1,000 bytes are written first, and && false then makes the
                                 // call report failure, so the connection closes after them.
                                 return sink.write(part.data(), part.size()) && false;
                               });
    });
    // Binding to a free port before listening makes port_ known before the server thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server is listening, so the first request is not refused.
    ASSERT_TRUE(test::wait_until([&] { return server_.is_running(); }));
    // The program starts as known text with mode 0755, so an install can be checked for both its
    // content and its mode.
    test::write_file(target_, "old program");
    ::chmod(target_.c_str(), 0755);
  }
  void TearDown() override {
    // stopping_ is set before stop(), so a running drip provider returns and the server thread can
    // be joined.
    stopping_ = true;
    server_.stop();
    thread_.join();
    runtime_.shutdown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void offer(const std::string& version, const std::optional<std::string>& signature, std::string url = {}) {
    std::lock_guard lock(mu_);
    // An empty url points the download at the fixture's own release route.
    Json platform = {{"url", url.empty() ? base() + "/heathstall.AppImage" : url}};
    // A nullopt signature leaves the key out of the manifest; an empty string still puts one in,
    // and both must count as no signature.
    if (signature) platform["signature"] = *signature;
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{update_target(), platform}}}};
  }
  UpdaterConfig config(bool loopback = true) const {
    UpdaterConfig c;
    c.endpoints = {base() + "/latest.json"};
    c.pubkey = keys_.pubkey();
    // The running version that every offer is compared against.
    c.current_version = "1.9.7";
    c.install_target = target_;
    c.allow_loopback_http = loopback;
    return c;
  }
  // Runs the coroutine on runtime_ and waits for its result.
  std::expected<std::optional<Release>, std::string> check(Updater& u) { return runtime_.block_on(u.check()); }
  std::expected<std::filesystem::path, std::string> install(Updater& u) {
    return runtime_.block_on(u.download_and_install());
  }
  // The program is still the old one and the folder holds nothing else.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(test::read_file(target_), "old program") << what;
    std::vector<std::string> names;
    // Lists every name in the folder, so a leftover temporary or backup file fails the comparison.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"heathstall.AppImage"}) << what;
  }
  int downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

  core::Runtime runtime_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Json manifest_;
  // 200,000 'N' bytes plus a text tail. The /cut route sends only the first 1,000 'N's, so only a
  // whole download equals file_.
  std::string file_ = std::string(200'000, 'N') + "new program";
  int manifests_ = 0;
  int downloads_ = 0;
  KeyPair keys_;
  test::TempDir dir_;
  // dir_ is declared before target_, so it is already constructed when target_ is built from it.
  std::filesystem::path target_ = dir_ / "heathstall.AppImage";
};

TEST_F(UpdaterFeedTest, ANewerSignedReleaseIsFoundAndReplacesTheProgramInEitherForm) {
  // The same file is signed once over its raw bytes (Ed) and once over its hash (ED), and both
  // forms must install.
  for (const char* tag : {"Ed", "ED"}) {
    // Each round starts from the old program again, because the previous round replaced it.
    test::write_file(target_, "old program");
    offer("1.9.8", keys_.sign(file_, Signing().with_tag(tag)));
    // A new Updater each round. download_and_install installs what this Updater's check found, so
    // check must come first.
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value()) << tag;
    // release_json presents notes as body and pub_date as date.
    EXPECT_EQ(release_json(**found), Json({{"version", "1.9.8"}, {"date", "2026-12-01T00:00:00Z"}, {"body", "Fixes"}}));
    auto installed = install(u);
    ASSERT_TRUE(installed) << tag << ": " << installed.error();
    EXPECT_EQ(test::read_file(target_), file_) << tag;
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    // The mask keeps only the permission bits, which must be the 0755 of the program that was
    // replaced.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the new program keeps the old one's mode";
  }
}

TEST_F(UpdaterFeedTest, NoUpdateForTheSameOrAnOlderVersion) {
  // The same version, an older one, and a pre-release of 1.9.7, which ranks below 1.9.7.
  for (const char* version : {"1.9.7", "1.9.6", "1.9.7-rc.2"}) {
    offer(version, keys_.sign(file_, Signing().with_version(version)));
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
    // With no update found, install fails instead of downloading.
    EXPECT_FALSE(install(u)) << "nothing to install after " << version;
  }
  EXPECT_EQ(test::read_file(target_), "old program");
}

// A release whose signature file or signed comment fails is never offered:
// the check answers no update, the log says why, nothing is downloaded.
TEST_F(UpdaterFeedTest, AReleaseWithoutAValidSignedCommentIsNotOffered) {
  // other has its own random key. Signing with keys_.id makes the id match, yet the global
  // signature cannot verify.
  KeyPair other;
  const std::string arch = machine();
  // Every case is refused at check time, before any download. The manifest version must equal the
  // version in the signed file name, which must name this package and this machine. The key id
  // must be ours, the tag a known one, and the text must be a full signature file with the signed
  // comment and global signature lines.
  struct Case {
    const char* name;
    std::string manifest_version;
    std::optional<std::string> signature;
    std::string reason;
  } cases[] = {
      {"no signature", "1.9.8", std::nullopt, "the update has no signature"},
      {"empty signature", "1.9.8", std::string(), "the update has no signature"},
      {"trusted comment changed", "1.9.8",
       keys_.sign(file_, Signing().with_comment_after_signing(trusted_comment("1.9.9"))),
       "trusted comment does not verify"},
      {"global signature changed", "1.9.8", keys_.sign(file_, Signing().with_global_flipped()),
       "trusted comment does not verify"},
      {"signed by another key with our id", "1.9.8", other.sign(file_, Signing().with_key_id(keys_.id)),
       "trusted comment does not verify"},
      {"another key id", "1.9.8", keys_.sign(file_, Signing().with_key_id(std::string(8, '\x01'))),
       "signed with another key"},
      {"an older signed build offered as newer", "99.0.0", keys_.sign(file_, Signing().with_version("1.9.6")),
       "the manifest's version 99.0.0 is not the signed version 1.9.6"},
      {"the running version signed, offered as newer", "1.9.8", keys_.sign(file_, Signing().with_version("1.9.7")),
       "is not the signed version 1.9.7"},
      {"another product", "1.9.8",
       keys_.sign(file_, Signing().with_comment("timestamp:1\tfile:heathstall-cli_1.9.8_" + arch + ".AppImage")),
       "is not a release of heathstall-desktop"},
      {"another machine", "1.9.8",
       keys_.sign(file_, Signing().with_comment("timestamp:1\tfile:heathstall-desktop_1.9.8_riscv64.AppImage")),
       "is not for " + arch},
      {"no file named", "1.9.8", keys_.sign(file_, Signing().with_comment("timestamp:1")), "names no file"},
      {"an unknown algorithm", "1.9.8", keys_.sign(file_, Signing().with_tag("EX")), "uses the algorithm \"EX\""},
      {"the old two-line form", "1.9.8",
       b64("untrusted comment: x\n" + b64("Ed" + keys_.id + std::string(64, 'x')) + "\n"), "is not a signature file"},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, so a reason logged by an earlier case cannot match.
    UpdaterLog log;
    offer(c.manifest_version, c.signature);
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_FALSE(found->has_value()) << c.name;
    EXPECT_TRUE(log.has({"update not offered", c.reason})) << c.name << "\n" << log.text();
    auto installed = install(u);
    ASSERT_FALSE(installed) << c.name;
    // After a refused check, install reports that no update was found, not the signature reason.
    EXPECT_NE(installed.error().find("no update has been found"), std::string::npos) << installed.error();
  }
  // No case ever reached the download route.
  EXPECT_EQ(downloads(), 0);
  expect_untouched("refused releases");
}

// The signed comment holds; the file's own signature is checked over the
// downloaded bytes before anything replaces the program.
TEST_F(UpdaterFeedTest, ADownloadWhoseFileSignatureFailsIsNotInstalled) {
  for (const char* tag : {"Ed", "ED"}) {
    UpdaterLog log;
    // The signature covers other bytes, so the signed comment still verifies at check time and the
    // failure shows only over the downloaded file.
    offer("1.9.8", keys_.sign("something else", Signing().with_tag(tag)));
    Updater u(runtime_, config());
    auto found = check(u);
    ASSERT_TRUE(found && found->has_value()) << tag;
    auto installed = install(u);
    ASSERT_FALSE(installed) << tag;
    EXPECT_NE(installed.error().find("signature does not verify"), std::string::npos) << installed.error();
    EXPECT_TRUE(log.has({"update refused", "signature does not verify"})) << log.text();
    expect_untouched(tag);
  }
  // One download per round: each file is fetched in full before it is refused.
  EXPECT_EQ(downloads(), 2);
}

// The manifest and the download are bounded in size and in time: an answer
// over the cap, one that never ends and one that is cut are clear errors,
// and nothing is installed.
TEST_F(UpdaterFeedTest, OversizedSlowAndCutAnswersAreClearErrors) {
  // One byte over the manifest cap, served both with a Content-Length and chunked.
  const std::string over_manifest = std::to_string(kMaxManifestBytes + 1);
  struct FeedCase {
    std::string path;
    const char* error;
  } feeds[] = {
      {"/sized/" + over_manifest, "the release manifest is larger than 1 MiB"},
      {"/sized/" + over_manifest + "/chunked", "the release manifest is larger than 1 MiB"},
      {"/drip", "the release feed did not answer in time"},
  };
  for (const auto& c : feeds) {
    UpdaterConfig conf = config();
    conf.endpoints = {base() + c.path};
    // A 1 s feed limit makes /drip, which would run for 20 s, time out.
    conf.limits.feed_time = std::chrono::seconds(1);
    Updater u(runtime_, conf);
    auto found = check(u);
    ASSERT_FALSE(found) << c.path;
    EXPECT_NE(found.error().find(c.error), std::string::npos) << c.path << ": " << found.error();
  }
  // Within the cap, the manifest is read (and found to be empty).
  {
    UpdaterConfig conf = config();
    // Exactly kMaxManifestBytes passes the size cap. The body is only white space, so the parse
    // error is what gets reported.
    conf.endpoints = {base() + "/sized/" + std::to_string(kMaxManifestBytes) + "/chunked"};
    Updater u(runtime_, conf);
    auto found = check(u);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the release manifest is not a JSON object");
  }

  // 1 << 20 is 1,048,576 bytes, which the error reports as 1 MiB; each oversized route serves
  // 1,048,577.
  constexpr std::uint64_t kCap = 1 << 20;
  struct DownloadCase {
    std::string path;
    const char* error;
  } downloads[] = {
      {"/sized/" + std::to_string(kCap + 1), "the update is larger than 1 MiB"},
      {"/sized/" + std::to_string(kCap + 1) + "/chunked", "the update is larger than 1 MiB"},
      {"/drip", "the update download did not finish in time"},
      {"/cut", "the update cannot be downloaded"},
  };
  for (const auto& c : downloads) {
    UpdaterLog log;
    // The manifest points the download at the misbehaving route. The signature covers file_, but
    // no case gets as far as checking it.
    offer("1.9.8", keys_.sign(file_), base() + c.path);
    UpdaterConfig conf = config();
    conf.limits.download_bytes = kCap;
    conf.limits.download_time = std::chrono::seconds(1);
    Updater u(runtime_, conf);
    auto found = check(u);
    ASSERT_TRUE(found && found->has_value()) << c.path;
    auto installed = install(u);
    ASSERT_FALSE(installed) << c.path;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.path << ": " << installed.error();
    // The log line carries the same text the caller gets as the error.
    EXPECT_TRUE(log.has({"update not installed", c.error})) << log.text();
    expect_untouched(c.path);
  }
  // A download of exactly the cap is read whole (and then refused by its signature).
  offer("1.9.8", keys_.sign(file_), base() + "/sized/" + std::to_string(kCap) + "/chunked");
  UpdaterConfig conf = config();
  conf.limits.download_bytes = kCap;
  Updater u(runtime_, conf);
  ASSERT_TRUE(check(u));
  auto installed = install(u);
  ASSERT_FALSE(installed);
  // A signature error rather than a size error shows that the cap admitted the full 1,048,576
  // bytes.
  EXPECT_NE(installed.error().find("signature does not verify"), std::string::npos) << installed.error();
  expect_untouched("a download of the cap's size");
}

TEST_F(UpdaterFeedTest, PlainHttpAndSystemInstallsAreRefused) {
  offer("1.9.8", keys_.sign(file_));
  {
    // With loopback http not allowed, the http feed is refused before any request is made.
    Updater u(runtime_, config(/*loopback=*/false));
    auto found = check(u);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("must use https"), std::string::npos) << found.error();
  }
  {
    // The feed is on loopback, but the download is http to another host, so the refusal comes at
    // install time.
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
    // A target under /usr/bin is treated as a managed install: check still succeeds, but install
    // answers kManagedInstall.
    c.install_target = "/usr/bin/heathstall-desktop";
    Updater u(runtime_, c);
    ASSERT_TRUE(check(u));
    auto installed = install(u);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kManagedInstall);
    EXPECT_EQ(downloads(), 0) << "refused before anything is downloaded";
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
    // Any other error is compared as its raw text, so an unexpected message shows in the failure
    // output.
    const std::string outcome = found                                                          ? "found"
                                : found.error().find("must use https") != std::string::npos    ? "https"
                                : found.error().find("cannot be reached") != std::string::npos ? "unreachable"
                                                                                               : found.error();
    EXPECT_EQ(outcome, c.outcome) << c.feed << " allowed=" << c.allowed;
  }
}

// The facility's configuration: https only in production, loopback http in dev.
TEST(UpdaterConfigTest, TheDevProfileAloneAllowsLoopbackHttp) {
  // Both profiles are parsed from their compiled text; only Dev may allow loopback http.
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
    EXPECT_EQ(c.package_name, "heathstall-desktop");
    // The configuration names no install target unless the caller sets one.
    EXPECT_FALSE(c.install_target);
  }
}

// The development service signs its release with the test key kept as its
// fixture; what it signs verifies with the dev profile's key.
TEST(UpdaterKeyTest, TheDevServicesTestKeySignsWhatTheDevProfileVerifies) {
  // The fixture is read from the source tree at HS_SOURCE_DIR.
  std::ifstream in(std::string(HS_SOURCE_DIR) + "/tools/devservice/fixtures/release-test-key.json");
  ASSERT_TRUE(in) << "tools/devservice/fixtures/release-test-key.json";
  const Json fixture = Json::parse(in);
  auto dev = core::parse_service_profile(core::compiled_profile_text(core::ServiceProfile::Dev));
  ASSERT_TRUE(dev);
  // The dev profile carries the fixture's public key text unchanged.
  EXPECT_EQ(fixture["publicKeyText"], dev->updater_pubkey);
  auto key = parse_update_public_key(dev->updater_pubkey);
  ASSERT_TRUE(key) << key.error();

  // keyId: the id's 8 bytes as hex, in the order they stand in the key line.
  const std::string id_hex = fixture["keyId"].get<std::string>();
  ASSERT_EQ(id_hex.size(), 16u);
  std::string id;
  // Two hex digits per byte, read in order, give the 8 id bytes the parsed key must hold.
  for (std::size_t i = 0; i < 16; i += 2) id.push_back(static_cast<char>(std::stoi(id_hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(id, std::string(key->key_id.begin(), key->key_id.end()));

  // secretKey: libsodium's 64-byte Ed25519 secret key, base64.
  const std::string sk_b64 = fixture["secretKey"].get<std::string>();
  std::vector<unsigned char> sk(crypto_sign_SECRETKEYBYTES);
  std::size_t sk_len = 0;
  // sodium_base642bin returns 0 on success, and the decoded length must be the full secret key
  // size.
  ASSERT_EQ(sodium_base642bin(sk.data(), sk.size(), sk_b64.data(), sk_b64.size(), nullptr, &sk_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(sk_len, sk.size());

  const std::string file = "a release of the development service";
  unsigned char sig[crypto_sign_BYTES];
  // This signature is made by hand, not through KeyPair, over the raw file in the Ed form.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(), sk.data());
  const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
  const std::string trusted = "timestamp:0\tfile:heathstall-desktop_1.9.8_x86_64.AppImage";
  unsigned char global[crypto_sign_BYTES];
  // As in KeyPair::sign, the global signature covers the file signature followed by the signed
  // comment.
  const std::string signed_text = sig_bytes + trusted;
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                       sk.data());
  const std::string signature = b64("untrusted comment: signature from the development service\n" +
                                    b64("Ed" + id + sig_bytes) + "\ntrusted comment: " + trusted + "\n" +
                                    b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  // The parsed dev key must accept this signature over the file's bytes.
  auto verified = verify_update_signature(*key, signature, bytes);
  EXPECT_TRUE(verified) << verified.error();
}

// "Download & restart" with a real program: the release is the stand-in for a
// new version; the facility installs it over the program's file and ends the
// app for it; started, the new program runs from that file.
TEST_F(UpdaterFeedTest, AfterTheInstallTheAppEndsAndTheNewProgramStartsFromTheReplacedFile) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The release file is a real program built for the test, named by HS_TEST_NEW_VERSION.
  file_ = test::read_file(HS_TEST_NEW_VERSION);
  ASSERT_FALSE(file_.empty());
  offer("1.9.8", keys_.sign(file_));

  ConfigSources sources = compiled_config();
  auto dev = core::parse_service_profile(core::compiled_profile_text(core::ServiceProfile::Dev));
  ASSERT_TRUE(dev);
  // The Dev profile pointed at this fixture's feed and key, so loopback http is allowed.
  dev->updater_endpoint = base() + "/latest.json";
  dev->updater_pubkey = keys_.pubkey();
  sources.service = *dev;
  auto ctx = generated_context(sources, nullptr);
  ASSERT_TRUE(ctx) << ctx.error();

  // Answer forwards resolve and reject to done, with the bool telling which one happened.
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
  // A no-op opener, so nothing is launched outside the test.
  options.opener = [](const std::string&) {};
  options.web_data_dir = dir_ / "EBWebView";
  core::Runtime runtime;  // outlives the app and the facility's tasks
  AppBuilder builder;
  // The facility installs into target_ in the temp folder.
  builder.options(std::move(options))
      .facility(std::make_unique<UpdaterFacility>(runtime, UpdaterFacilityOptions{.install_target = target_}))
      .setup([&answers](App& app) -> std::expected<void, std::string> {
        auto call = [&app, &answers](const std::string& command, std::function<void()> then) {
          auto answer = std::make_shared<Answer>();
          answer->done = [&answers, then = std::move(then)](bool ok, Json v) {
            // post_to_main moves both the record and the next call onto the GTK thread, where
            // answers is touched.
            post_to_main([&answers, ok, v, then] {
              answers.emplace_back(ok, v);
              // The next call runs only after a successful answer, so a failed check ends the
              // chain with one answer.
              if (ok && then) then();
            });
          };
          app.facility("updater")->handle(app, Call{"plugin:updater|" + command, Json::object(), answer, {}, "main"});
        };
        // check runs first, and download_and_install is started from its answer, since it installs
        // what check found.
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
  // Status 0 shows the facility ended the app itself after installing, not the 60 s guard.
  EXPECT_EQ(*status, 0) << "the app ended for the new program";
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            std::make_pair(true, Json({{"version", "1.9.8"}, {"date", "2026-12-01T00:00:00Z"}, {"body", "Fixes"}})));
  // download_and_install resolves with null.
  EXPECT_EQ(answers[1], std::make_pair(true, Json(nullptr)));
  // restart_program names the replaced file as the program to start next.
  EXPECT_EQ((*app)->restart_program(), std::optional<std::filesystem::path>(target_));
  EXPECT_EQ(test::read_file(target_), file_);
  // The app is released before the new program is started.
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
  // The new program wrote the path it started from and zero arguments, so it ran from target_.
  EXPECT_EQ(test::read_file(mark), "started " + target_.string() + " args=0\n");

  // A file that does not exist cannot be started and gives an error.
  EXPECT_FALSE(start_installed_program(dir_ / "missing"));
}

}  // namespace
}  // namespace heathstall::shell
