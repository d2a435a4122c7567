#include "support/private_secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace heathstall::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a daemon may take to start: a hang guard, not a speed check.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Our environment without the session's bus, keyring and folders, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (std::string_view drop : {"DBUS_SESSION_BUS_ADDRESS=", "DBUS_SESSION_BUS_PID=", "GNOME_KEYRING_CONTROL=",
                                  "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="}) {
      keep = keep && !entry.starts_with(drop);
    }
    if (keep) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

enum class Input { None, Pipe };

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the child's standard input (write end), or -1
  int out = -1;  // the child's standard output (read end)
};

// Starts `args` with `env`; its standard output comes back through a pipe, its
// standard error goes to `error_file`. The child gets SIGTERM when this
// process ends, so that a crashed test leaves no daemon behind.
std::optional<Spawned> spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, Input input,
                             const fs::path& error_file) {
  const bool with_input = input == Input::Pipe;
  std::vector<std::string> a = args;
  std::vector<std::string> e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  const std::string errors = error_file.string();

  std::array<int, 2> out{-1, -1}, in{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::nullopt;
  if (with_input && ::pipe2(in.data(), O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (with_input) ::dup2(in[0], STDIN_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (with_input) ::close(in[0]);
  if (pid < 0) {
    ::close(out[0]);
    if (with_input) ::close(in[1]);
    return std::nullopt;
  }
  return Spawned{pid, with_input ? in[1] : -1, out[0]};
}

// Reads `fd` until a newline (`line`) or its end, or until `deadline`. False
// when the deadline passed first.
bool read_from(int fd, bool line, std::string& text, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // the end
    text.append(buf, static_cast<std::size_t>(n));
    if (line && text.find('\n') != std::string::npos) return true;
  }
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The bus's GUID, from its address ("...,guid=..."): a connection names it too.
std::string guid_of(std::string_view address) {
  const auto at = address.find("guid=");
  if (at == std::string_view::npos) return {};
  const auto rest = address.substr(at + 5);
  return std::string(rest.substr(0, rest.find(',')));
}

class Service {
 public:
  ~Service() {
    if (connection_ != nullptr) g_object_unref(connection_);
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  std::expected<void, std::string> start() {
    for (const char* d : {"data", "config", "cache", "runtime"}) {
      std::error_code ec;
      fs::create_directories(home_ / d, ec);
      fs::permissions(home_ / d, fs::perms::owner_all, ec);
    }
    const std::vector<std::string> folders = {
        "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_RUNTIME_DIR=" + (home_ / "runtime").string()};
    const auto deadline = Clock::now() + kStartLimit;

    auto bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, environment(folders), Input::None,
                     home_ / "bus.log");
    if (!bus) return std::unexpected("dbus-daemon could not be started");
    bus_pid_ = bus->pid;
    std::string printed;
    const bool got_line = read_from(bus->out, true, printed, deadline);
    ::close(bus->out);
    address_ = printed.substr(0, printed.find('\n'));
    if (!got_line || address_.empty()) return std::unexpected("dbus-daemon printed no address: " + log("bus.log"));

    // Run in the foreground, the daemon closes its standard output once it
    // owns its names on the bus; a store sent before would make the bus start
    // a second daemon that prompts for a new keyring (see scripts/with-keyring).
    std::vector<std::string> extra = folders;
    extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    auto keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         environment(extra), Input::Pipe, home_ / "keyring.log");
    if (!keyring) return std::unexpected("gnome-keyring-daemon could not be started");
    keyring_pid_ = keyring->pid;
    // The newline is the empty password: without it the keyring would prompt.
    const bool wrote = ::write(keyring->in, "\n", 1) == 1;
    ::close(keyring->in);
    std::string ignored;
    const bool ended = read_from(keyring->out, false, ignored, deadline);
    ::close(keyring->out);
    if (!wrote || !ended || ::waitpid(keyring_pid_, nullptr, WNOHANG) != 0) {
      return std::unexpected("gnome-keyring-daemon did not get ready: " + log("keyring.log"));
    }

    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> previous_address =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    auto restore = [&] {
      if (previous_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    };
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      restore();
      return std::unexpected("the private bus cannot be reached: " + text);
    }
    if (guid_of(address_) != g_dbus_connection_get_guid(connection_)) {
      restore();
      return std::unexpected(
          "this process was connected to another session bus before the private secret service started");
    }
    // The bus ends before this process's connection to it: that must not end
    // the process (GLib's default for the session bus).
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return {};
  }

 private:
  std::string log(const char* name) const { return read_file(home_ / name); }

  TempDir home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;  // keeps the process on this bus
};

}  // namespace

std::expected<void, std::string> use_private_secret_service() {
  static std::mutex mu;
  static std::optional<Service> service;
  static std::optional<std::string> failure;
  std::lock_guard lock(mu);
  if (failure) return std::unexpected(*failure);
  if (service) return {};
  service.emplace();
  if (auto started = service->start(); !started) {
    failure = started.error();
    service.reset();
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace heathstall::test
