/*
 * Implements the credential stores: the Secret Service one through libsecret's blocking calls, and
 * an in-memory map guarded by a mutex. Each Secret Service call first checks that a session bus
 * exists, then runs under a CallTimeLimit whose watcher thread cancels the call once the limit
 * passes. The call's GError, or the limit's own message, becomes a CredentialError whose kind is
 * NotFound, Unavailable or Failure. The schema and the store each live in a replaceable slot that
 * start-up or tests can swap.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/replaceable.hpp"
#include "core/text.hpp"

namespace heathstall::platform {
namespace {

// A schema and the name it points to.
struct NamedSchema {
  // Both attributes are plain strings, and every call below passes exactly these two in this
  // order.
  explicit NamedSchema(std::string schema_name) : name(std::move(schema_name)) {
    // Matched by attributes only, so items written under an older schema name
    // with the same attributes are still found.
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // libsecret reads the attribute array up to the entry with a null name, so this entry ends the
    // list.
    schema.attributes[2] = {nullptr, static_cast<SecretSchemaAttributeType>(0)};
  }
  // A copy's schema.name would still point into the source's string and dangle once the source is
  // gone, so copying is disabled.
  NamedSchema(const NamedSchema&) = delete;
  NamedSchema& operator=(const NamedSchema&) = delete;
  std::string name;
  SecretSchema schema{};  // its name points into `name`
};

core::Replaceable<const NamedSchema>& schema_slot() {
  static core::Replaceable<const NamedSchema> slot(std::make_shared<const NamedSchema>("Credential"));
  return slot;
}

const SecretSchema* credential_schema() { return &schema_slot().get().schema; }

// Frees the GError when the scope ends, so every early return frees it; from_gerror has already
// copied the message into a std::string by then.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

bool is_unreachable_dbus_error(const GError* error) {
  // Only D-Bus codes meaning the bus or the service could not be reached or started count here;
  // any other D-Bus code, such as access denied, takes the default branch and becomes Failure.
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

CredentialError from_gerror(const GError* error) {
  // Every GIO-domain error also counts as Unavailable; a null message is replaced by a fixed text.
  const bool unavailable = error->domain == G_IO_ERROR || is_unreachable_dbus_error(error);
  return {unavailable ? CredentialErrorKind::Unavailable : CredentialErrorKind::Failure,
          error->message != nullptr ? error->message : "unknown credential store error"};
}

// Without a session bus GLib would try to autolaunch one (which can stall and
// leaves helper processes behind); answer at once instead.
std::optional<CredentialError> session_bus_missing() {
  // A non-empty bus address is enough. Otherwise the standard socket must exist: with
  // XDG_RUNTIME_DIR=/run/user/1000, /run/user/1000/bus must be a socket.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return std::nullopt;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    std::error_code ec;
    // The error_code overload never throws; a missing path simply reads as "not a socket".
    if (std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec)) return std::nullopt;
  }
  return CredentialError{CredentialErrorKind::Unavailable, "no D-Bus session bus is available"};
}

CredentialError not_found() { return {CredentialErrorKind::NotFound, "no matching entry found in secure storage"}; }

// Cancels its cancellable when the call it guards outlasts the time limit. A
// watcher thread waits for the end of the call or the limit, whichever comes
// first; libsecret's blocking calls give up when their cancellable fires
// (a pending prompt is dismissed).
class CallTimeLimit {
 public:
  explicit CallTimeLimit(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), watcher_([this] { watch(); }) {}
  // done_ is set under the lock before the notify, so the watcher sees it even if it has not
  // started waiting yet. The join comes before the unref, so the cancellable is never cancelled
  // after it is freed.
  ~CallTimeLimit() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  CallTimeLimit(const CallTimeLimit&) = delete;
  CallTimeLimit& operator=(const CallTimeLimit&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The error of a call that failed because the limit passed.
  CredentialError expired_error() const {
    // duration_cast truncates: a 1500 ms limit reads "1 s", and the default 120000 ms limit reads
    // "120 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    return {CredentialErrorKind::Unavailable,
            "the secret service did not answer within " + std::to_string(seconds) + " s"};
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    // The predicate form returns true as soon as done_ is set, and it ignores spurious wake-ups.
    // Only when the full limit passes with done_ still false is the call marked expired and
    // cancelled.
    if (cv_.wait_for(lock, limit_, [this] { return done_; })) return;
    expired_ = true;
    g_cancellable_cancel(cancellable_);
  }

  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // guarded by mu_
  bool expired_ = false;  // guarded by mu_
  std::thread watcher_;   // last: started once the rest is set up
};

}  // namespace

std::expected<std::string, CredentialError> SecretServiceStore::read(const std::string& service,
                                                                     const std::string& account) {
  // The check runs before any thread or cancellable is made, so a machine without a bus fails at
  // once.
  if (auto missing = session_bus_missing()) return std::unexpected(std::move(*missing));
  ErrorGuard guard;
  // Each call gets its own cancellable and its own full time limit.
  CallTimeLimit limit(time_limit_);
  SecretValue* value =
      secret_password_lookup_binary_sync(credential_schema(), limit.cancellable(), &guard.error, "service",
                                         service.c_str(), "account", account.c_str(), nullptr);
  // An error takes precedence over any value that came back; the value is released before
  // returning.
  if (guard.error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    // expired is checked first, so a call cut off by the limit reports the time-limit text as
    // Unavailable rather than the cancel error.
    return std::unexpected(limit.expired() ? limit.expired_error() : from_gerror(guard.error));
  }
  // No error and no value means no item matches the attributes.
  if (value == nullptr) return std::unexpected(not_found());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The string is built from the length, so embedded NUL bytes are kept; null bytes give an empty
  // string.
  std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  // Any value that utf8_lossy would change is refused as Failure instead of being returned
  // altered.
  if (core::utf8_lossy(text) != text) {
    return std::unexpected(CredentialError{CredentialErrorKind::Failure, "the stored value is not UTF-8 text"});
  }
  return text;
}

std::expected<void, CredentialError> SecretServiceStore::write(const std::string& service, const std::string& account,
                                                               const std::string& value, const std::string& label) {
  if (auto missing = session_bus_missing()) return std::unexpected(std::move(*missing));
  ErrorGuard guard;
  CallTimeLimit limit(time_limit_);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        secret, limit.cancellable(), &guard.error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
  // The secret is released before the error check, so every path releases it exactly once.
  secret_value_unref(secret);
  if (guard.error != nullptr) {
    return std::unexpected(limit.expired() ? limit.expired_error() : from_gerror(guard.error));
  }
  // A false result with no GError still fails, with a generic Failure.
  if (!ok) return std::unexpected(CredentialError{CredentialErrorKind::Failure, "the item could not be stored"});
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::remove(const std::string& service,
                                                                const std::string& account) {
  if (auto missing = session_bus_missing()) return std::unexpected(std::move(*missing));
  ErrorGuard guard;
  CallTimeLimit limit(time_limit_);
  const gboolean removed = secret_password_clear_sync(credential_schema(), limit.cancellable(), &guard.error, "service",
                                                      service.c_str(), "account", account.c_str(), nullptr);
  if (guard.error != nullptr) {
    return std::unexpected(limit.expired() ? limit.expired_error() : from_gerror(guard.error));
  }
  // No error but nothing removed means no item matched, which gives the NotFound that the
  // interface requires.
  if (!removed) return std::unexpected(not_found());
  return {};
}

std::expected<std::string, CredentialError> MemoryCredentialStore::read(const std::string& service,
                                                                        const std::string& account) {
  std::lock_guard lock(mu_);
  // A failure set by fail_with answers every call before the map is touched.
  if (failure_) return std::unexpected(*failure_);
  const auto it = items_.find({service, account});
  if (it == items_.end()) return std::unexpected(not_found());
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::write(const std::string& service,
                                                                  const std::string& account, const std::string& value,
                                                                  const std::string& /*label*/) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  // An existing value is overwritten, and the label is ignored.
  items_[{service, account}] = value;
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(const std::string& service,
                                                                   const std::string& account) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  // erase returns 0 when no item exists, which gives NotFound, the same as the Secret Service
  // store.
  if (items_.erase({service, account}) == 0) return std::unexpected(not_found());
  return {};
}

void MemoryCredentialStore::fail_with(std::optional<CredentialError> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

namespace {

core::Replaceable<CredentialStore>& store_slot() {
  // The default store uses kSecretServiceTimeLimit.
  static core::Replaceable<CredentialStore> s(std::make_shared<SecretServiceStore>());
  return s;
}

}  // namespace

void set_credential_schema_name(std::string name) {
  schema_slot().set(std::make_shared<const NamedSchema>(std::move(name)));
}

// Unlike clock() and known_folders(), which return references, this hands the caller a shared_ptr.
std::shared_ptr<CredentialStore> credential_store() { return store_slot().shared(); }

void set_credential_store(std::shared_ptr<CredentialStore> store) { store_slot().set(std::move(store)); }

}  // namespace heathstall::platform
