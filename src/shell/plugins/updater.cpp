#include "shell/plugins/updater.hpp"

#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/store.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kUpdater;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("not valid base64"));
  }
  out.resize(len);
  return out;
}

// The first line of a minisign-style text that is not a comment, decoded.
std::expected<std::vector<std::uint8_t>, std::string> payload_line(std::string_view base64_text,
                                                                   std::string_view what) {
  HS_TRY(text, base64_decode(base64_text), core::prefix_error(std::string(what) + " is "));
  std::string_view rest(reinterpret_cast<const char*>(text->data()), text->size());
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    HS_TRY(decoded, base64_decode(line), core::prefix_error(std::string(what) + " line is "));
    return decoded;
  }
  return std::unexpected(std::string(what) + " has no key line");
}

std::string hex_id(std::span<const std::uint8_t> id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    s.push_back(kDigits[*it >> 4]);
    s.push_back(kDigits[*it & 15]);
  }
  return s;
}

struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

std::expected<Version, std::string> parse_version(std::string_view text) {
  const std::string bad = "not a version: " + core::utf8_lossy(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  Version v;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::unexpected(bad);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::unexpected(bad);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::unexpected(bad);
    if ((i < 2) != (dot != std::string_view::npos)) return std::unexpected(bad);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::unexpected(bad);
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
    if (dot != std::string_view::npos && pre.empty()) return std::unexpected(bad);
  }
  return v;
}

bool is_numeric(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Plain http to a loopback host: "http://" then 127.0.0.1, localhost or [::1],
// then ":port", "/", "?", "#" or the end. No user part: in
// "http://127.0.0.1:1@example.com/" the host is example.com.
bool is_loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  const std::string_view rest = url.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    const std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    return port.size() > 1 && port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }
  return false;
}

std::expected<std::filesystem::path, std::string> install_file(const UpdaterConfig& config, const std::string& bytes) {
  std::filesystem::path target;
  if (config.install_target) {
    target = *config.install_target;
  } else if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage == '/') {
    target = appimage;
  } else {
    std::error_code ec;
    target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(std::string(kManagedInstall));
  }
  const std::string t = target.string();
  const bool system_prefix = t.starts_with("/usr/") || t.starts_with("/bin/") || t.starts_with("/sbin/") ||
                             t.starts_with("/lib") || t.starts_with("/snap/");
  struct stat st {};
  if (system_prefix || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(target.c_str(), W_OK) != 0 || ::access(target.parent_path().c_str(), W_OK) != 0) {
    return std::unexpected(std::string(kManagedInstall));
  }
  if (auto written = write_file_atomically(target, bytes, st.st_mode & 07777); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

}  // namespace

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  HS_TRY(va, parse_version(a));
  HS_TRY(vb, parse_version(b));
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  HS_TRY(line, payload_line(base64_text, "the updater public key"));
  if (line->size() != 42 || (*line)[0] != 'E' || (*line)[1] != 'd') {
    return std::unexpected(std::string("the updater public key is not an Ed25519 key"));
  }
  UpdatePublicKey key;
  std::copy(line->begin() + 2, line->begin() + 10, key.key_id.begin());
  std::copy(line->begin() + 10, line->end(), key.public_key.begin());
  return key;
}

std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> file) {
  if (core::is_blank(signature_base64)) return std::unexpected(std::string("the update has no signature"));
  HS_TRY(line, payload_line(signature_base64, "the update signature"));
  if (line->size() != 74 || (*line)[0] != 'E' || (*line)[1] != 'd') {
    return std::unexpected(std::string("the update signature is not an Ed25519 signature"));
  }
  const std::span<const std::uint8_t> id(line->data() + 2, 8);
  if (!std::equal(id.begin(), id.end(), key.key_id.begin())) {
    return std::unexpected("the update is signed with another key (key id " + hex_id(id) + ", expected " +
                           hex_id(key.key_id) + ")");
  }
  if (crypto_sign_verify_detached(line->data() + 10, file.data(), file.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string("the update's signature does not verify with the configured key"));
  }
  return {};
}

std::string update_target() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (arch == "arm64") arch = "aarch64";
  return "linux-" + arch;
}

core::Json release_json(const Release& r) {
  core::Json out{{"version", r.version}};
  if (r.date) out["date"] = *r.date;
  if (r.body) out["body"] = *r.body;
  return out;
}

// ---- Updater

Updater::Updater(core::Runtime& runtime, UpdaterConfig config)
    : config_(std::move(config)), http_(runtime, core::HttpClientOptions{}) {}

std::expected<void, std::string> Updater::allowed_url(std::string_view url, std::string_view what) const {
  if (url.starts_with("https://")) return {};
  if (config_.allow_loopback_http && is_loopback_http(url)) return {};
  return std::unexpected("the " + std::string(what) + " address must use https: " + core::utf8_lossy(url));
}

core::Task<std::expected<std::optional<Release>, std::string>> Updater::check() {
  using Out = std::expected<std::optional<Release>, std::string>;
  if (config_.endpoints.empty()) co_return Out(std::unexpect, "no release feed is configured");
  std::string last_error;
  for (const std::string& endpoint : config_.endpoints) {
    if (auto ok = allowed_url(endpoint, "release feed"); !ok) {
      last_error = ok.error();
      continue;
    }
    core::HttpRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.idle_timeout = kIdleTimeout;
    auto answer = co_await http_.send(std::move(request));
    if (!answer) {
      last_error = "the release feed cannot be reached: " + answer.error().message;
      continue;
    }
    if (answer->status() != 200) {
      last_error = "the release feed answered HTTP " + std::to_string(answer->status());
      continue;
    }
    auto manifest = core::parse_strict(answer->body);
    if (!manifest || !manifest->is_object()) co_return Out(std::unexpect, "the release manifest is not a JSON object");
    const auto& m = *manifest;
    if (!m.contains("version") || !m["version"].is_string()) {
      co_return Out(std::unexpect, "the release manifest has no version");
    }
    Release r;
    r.version = m["version"].get<std::string>();
    if (m.contains("pub_date") && m["pub_date"].is_string()) r.date = m["pub_date"].get<std::string>();
    if (m.contains("notes") && m["notes"].is_string()) r.body = m["notes"].get<std::string>();
    auto newer = compare_versions(r.version, config_.current_version);
    if (!newer) co_return Out(std::unexpect, "the release manifest's version is " + newer.error());
    if (*newer <= 0) {
      std::lock_guard lock(mutex_);
      found_.reset();
      co_return Out(std::nullopt);
    }
    const std::string target = update_target();
    const core::Json* platform = nullptr;
    if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
      if (auto e = p->find(target); e != p->end() && e->is_object()) platform = &*e;
    }
    if (platform == nullptr) co_return Out(std::unexpect, "the release offers nothing for " + target);
    if (auto u = platform->find("url"); u != platform->end() && u->is_string()) r.url = u->get<std::string>();
    if (auto s = platform->find("signature"); s != platform->end() && s->is_string()) {
      r.signature = s->get<std::string>();
    }
    if (r.url.empty()) co_return Out(std::unexpect, "the release has no download address for " + target);
    {
      std::lock_guard lock(mutex_);
      found_ = r;
    }
    co_return Out(std::move(r));
  }
  co_return Out(std::unexpect, last_error);
}

core::Task<std::expected<std::filesystem::path, std::string>> Updater::download_and_install() {
  using Out = std::expected<std::filesystem::path, std::string>;
  std::optional<Release> release;
  {
    std::lock_guard lock(mutex_);
    release = found_;
  }
  if (!release) co_return Out(std::unexpect, "no update has been found: check for one first");
  if (auto ok = allowed_url(release->url, "update download"); !ok) co_return Out(std::unexpect, ok.error());
  // Refuse an unsigned release before downloading anything.
  if (core::is_blank(release->signature)) co_return Out(std::unexpect, "the update has no signature");
  auto key = parse_update_public_key(config_.pubkey);
  if (!key) co_return Out(std::unexpect, key.error());

  core::HttpRequest request;
  request.url = release->url;
  request.idle_timeout = kIdleTimeout;
  auto answer = co_await http_.send(std::move(request));
  if (!answer) co_return Out(std::unexpect, "the update cannot be downloaded: " + answer.error().message);
  if (answer->status() != 200) {
    co_return Out(std::unexpect, "the update download answered HTTP " + std::to_string(answer->status()));
  }
  const std::string& body = answer->body;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (auto verified = verify_update_signature(*key, release->signature, bytes); !verified) {
    core::log::warn(kTarget, "update refused", {{"version", release->version}, {"reason", verified.error()}});
    co_return Out(std::unexpect, verified.error());
  }
  std::string file = std::move(answer->body);
  auto install = [config = config_, file = std::move(file)] { return install_file(config, file); };
  auto installed = co_await core::run_blocking(std::move(install));
  if (!installed) co_return Out(std::unexpect, installed.error().message);
  if (!*installed) co_return Out(std::unexpect, installed->error());
  core::log::info(kTarget, "update installed", {{"version", release->version}});
  co_return Out(std::move(*installed));
}

UpdaterConfig updater_config(const AppContext& ctx) {
  return UpdaterConfig{ctx.updater.endpoints, ctx.updater.pubkey, ctx.package.version, std::nullopt,
                       ctx.service.profile == core::ServiceProfile::Dev};
}

std::expected<int, std::string> start_installed_program(const std::filesystem::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected("the updated program cannot be started: " + std::string(std::strerror(rc)));
  core::log::info(kTarget, "updated program started", {{"pid", std::to_string(pid)}});
  return static_cast<int>(pid);
}

// ---- UpdaterFacility

UpdaterFacility::UpdaterFacility(core::Runtime& runtime, UpdaterFacilityOptions options)
    : options_(std::move(options)), runtime_(&runtime) {}

void UpdaterFacility::handle(App& app, Call call) {
  HS_ASSERT_MAIN_THREAD();
  const std::string_view c = call.group_command();
  if (c != "check" && c != "download_and_install") {
    return call.responder->reject(quoted_command(call.command) + " is not supported");
  }
  if (updater_ == nullptr) {
    UpdaterConfig config = updater_config(app.context());
    if (options_.install_target) config.install_target = options_.install_target;
    updater_ = std::make_shared<Updater>(*runtime_, std::move(config));
  }
  auto updater = updater_;
  auto responder = call.responder;
  if (c == "check") {
    runtime_->spawn_fn([updater, responder]() -> core::Task<void> {
      auto found = co_await updater->check();
      if (!found) {
        responder->reject(found.error());
      } else if (!*found) {
        responder->resolve(nullptr);
      } else {
        responder->resolve(release_json(**found));
      }
    });
    return;
  }
  App* app_ptr = &app;
  std::weak_ptr<int> alive = alive_;
  runtime_->spawn_fn([updater, responder, app_ptr, alive]() -> core::Task<void> {
    auto installed = co_await updater->download_and_install();
    if (!installed) co_return responder->reject(installed.error());
    responder->resolve(nullptr);
    // "Download & restart": this instance ends and the new program starts in
    // its place. The App owns this facility: while the facility lives (checked
    // on the GTK thread, where both go), so does the App.
    post_to_main([app_ptr, alive, program = std::move(*installed)]() mutable {
      if (!alive.expired()) app_ptr->restart_into(std::move(program));
    });
  });
}

}  // namespace heathstall::shell
