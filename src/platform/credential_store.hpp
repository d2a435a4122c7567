// The operating system's credential store: generic items addressed by
// (service, account). The real store is the Secret Service (libsecret); the
// in-memory one serves tests.
//
// Threading: every call blocks (D-Bus round trips): call it through
// core::run_blocking, never on a runtime worker or the GTK thread. The stores
// may be called from several threads at once; `credential_store()` and
// `set_credential_store()` from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace heathstall::platform {

enum class CredentialErrorKind {
  NotFound,     // no item for (service, account)
  Unavailable,  // the store cannot be reached (no secret service, no bus)
  Failure,      // the store answered with an error
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::string, CredentialError> read(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item. `label` is what the store shows a person.
  virtual std::expected<void, CredentialError> write(const std::string& service, const std::string& account,
                                                     const std::string& value, const std::string& label) = 0;
  // Deleting an item that does not exist fails with NotFound.
  virtual std::expected<void, CredentialError> remove(const std::string& service, const std::string& account) = 0;
};

// How long a Secret Service call may take: long enough for a person to answer
// an unlock prompt.
inline constexpr std::chrono::milliseconds kSecretServiceTimeLimit{120'000};

// Secret Service items with the attributes "service" and "account", stored in
// the default collection. A call that gets no answer within the time limit (a
// prompt nobody answers, a stalled service) is cancelled and fails as
// Unavailable: "the secret service did not answer within {n} s".
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds time_limit = kSecretServiceTimeLimit)
      : time_limit_(time_limit) {}
  std::expected<std::string, CredentialError> read(const std::string& service, const std::string& account) override;
  std::expected<void, CredentialError> write(const std::string& service, const std::string& account,
                                             const std::string& value, const std::string& label) override;
  std::expected<void, CredentialError> remove(const std::string& service, const std::string& account) override;

 private:
  std::chrono::milliseconds time_limit_;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(const std::string& service, const std::string& account) override;
  std::expected<void, CredentialError> write(const std::string& service, const std::string& account,
                                             const std::string& value, const std::string& label) override;
  std::expected<void, CredentialError> remove(const std::string& service, const std::string& account) override;

  // Tests: make every following call fail with this error (nullopt: work again).
  void fail_with(std::optional<CredentialError> error);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<CredentialError> failure_;
};

// The name of the schema the Secret Service items are written under: the
// program's own, handed in by its start-up (lib/run) before the first store
// call ("Credential" until then). Items are found by their attributes,
// whatever the name.
void set_credential_schema_name(std::string name);

// The process-wide store (SecretServiceStore unless replaced).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace heathstall::platform
