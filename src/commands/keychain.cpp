/*
 * Backs the keychain commands. Each public task checks its input first, then runs one
 * credential-store read, write or remove through run_blocking under the shared service name. Items
 * named by the page must use a key from a fixed allow-list and are stored under an account made of
 * a fixed prefix and that key. The API key and the two provider tokens use their own fixed
 * accounts. Store failures and a job that fails to join both become keychain errors.
 */
#include "commands/keychain.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "platform/credential_store.hpp"

namespace heathstall::commands {
namespace {

// check_keychain_key matches keys against this list by exact, case-sensitive comparison; the item
// commands reach only these keys.
constexpr std::array<std::string_view, 10> kAllowList = {
    "id_token",
    "expires_at",
    "access_token",
    "refresh_token",
    "token_response",
    "client_registration",
    "heathstall_oauth_state",
    "heathstall_oauth_tokens",
    "stronghold_vault_password",
    "heathstall_oauth_code_verifier",
};

void log_record(core::log::Level level, const std::string& message) {
  core::log::plain(level, kKeychainLogTarget, message);
}

AppError task_failed(const core::JoinError& error) {
  return AppError::keychain("Keychain task failed: " + error.message);
}

std::expected<void, AppError> check_item_key(const std::string& key) {
  if (check_keychain_key(key)) return {};
  // The key comes from the page: the text repeats a bounded part of it.
  return std::unexpected(
      AppError::keychain("key '" + core::excerpt(key) + "' is not in the permitted keychain key allowlist"));
}

// The key "id_token", for example, becomes kAllowListedAccountPrefix followed by "id_token".
std::string item_account(const std::string& key) { return std::string(kAllowListedAccountPrefix) + key; }

std::expected<void, AppError> check_token(const std::string& token) {
  // Any token that core::is_blank accepts is rejected before the store is touched.
  if (core::is_blank(token)) return std::unexpected(AppError::validation("Token cannot be empty"));
  return {};
}

}  // namespace

bool check_keychain_key(std::string_view key) {
  for (auto allowed : kAllowList) {
    if (allowed == key) return true;
  }
  return false;
}

// Each written item is labelled with its account, a dot, then the service name.
std::string credential_label(std::string_view account) {
  return std::string(account) + "." + std::string(kKeychainService);
}

core::Task<std::expected<std::optional<std::string>, AppError>> get_credential(std::string account) {
  auto job = [account]() -> std::expected<std::optional<std::string>, AppError> {
    // NotFound is not an error here: it gives an empty optional, so the page sees the item as
    // absent. Any other store error becomes a keychain error with the store's text.
    auto value = platform::credential_store()->read(std::string(kKeychainService), account);
    if (value) {
      log_record(core::log::Level::Debug, "[keychain] Read credential for '" + account + "': present");
      return std::optional<std::string>(std::move(*value));
    }
    if (value.error().kind == platform::CredentialErrorKind::NotFound) {
      log_record(core::log::Level::Debug, "[keychain] Read credential for '" + account + "': not found");
      return std::optional<std::string>();
    }
    const std::string text = credential_error_text(value.error());
    log_record(core::log::Level::Warn, "[keychain] Read credential for '" + account + "' failed: " + text);
    return std::unexpected(AppError::keychain(text));
  };
  // The store call runs through run_blocking; if the job fails to join, the result is "Keychain
  // task failed: ..." instead.
  HS_CO_TRY(outcome, co_await core::run_blocking(std::move(job)), task_failed);
  co_return std::move(*outcome);
}

core::Task<std::expected<void, AppError>> set_credential(std::string account, std::string value) {
  auto job = [account, value = std::move(value)]() -> std::expected<void, AppError> {
    log_record(core::log::Level::Debug, "[keychain] Writing credential for '" + account + "'");
    auto written =
        platform::credential_store()->write(std::string(kKeychainService), account, value, credential_label(account));
    if (written) return {};
    const std::string text = credential_error_text(written.error());
    log_record(core::log::Level::Warn, "[keychain] Write credential for '" + account + "' failed: " + text);
    return std::unexpected(AppError::keychain(text));
  };
  HS_CO_TRY(outcome, co_await core::run_blocking(std::move(job)), task_failed);
  co_return std::move(*outcome);
}

core::Task<std::expected<void, AppError>> delete_credential(std::string account) {
  auto job = [account]() -> std::expected<void, AppError> {
    auto removed = platform::credential_store()->remove(std::string(kKeychainService), account);
    // Removing an absent item succeeds, so a repeated delete is not an error. Unlike read and
    // write, this path logs nothing.
    if (removed || removed.error().kind == platform::CredentialErrorKind::NotFound) return {};
    return std::unexpected(AppError::from(removed.error()));
  };
  HS_CO_TRY(outcome, co_await core::run_blocking(std::move(job)), task_failed);
  co_return std::move(*outcome);
}

core::Task<std::expected<std::optional<std::string>, AppError>> keychain_get_item(std::string key) {
  // The key is checked before any store access; a key outside the allow-list is rejected with an
  // excerpt of it.
  if (auto ok = check_item_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  co_return co_await get_credential(item_account(key));
}

core::Task<std::expected<void, AppError>> keychain_set_item(std::string key, std::string value) {
  if (auto ok = check_item_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  std::string account = item_account(key);
  co_return co_await set_credential(std::move(account), std::move(value));
}

core::Task<std::expected<void, AppError>> keychain_remove_item(std::string key) {
  if (auto ok = check_item_key(key); !ok) co_return std::unexpected(std::move(ok).error());
  std::string account = item_account(key);
  co_return co_await delete_credential(std::move(account));
}

core::Task<std::expected<std::optional<std::string>, AppError>> get_api_key() {
  std::string account(kApiKeyAccount);
  co_return co_await get_credential(std::move(account));
}

core::Task<std::expected<void, AppError>> set_api_key(std::string key) {
  // substr(0, 8) returns the whole key when it is shorter than 8, and the size check then rejects
  // it: "hs_live" (7 bytes) fails. "hs_test_x" passes, since nothing after the prefix is checked.
  const std::string_view prefix = std::string_view(key).substr(0, 8);
  if (key.size() < 8 || (prefix != "hs_live_" && prefix != "hs_test_")) {
    co_return std::unexpected(AppError::validation("API key must start with 'hs_live_' or 'hs_test_'"));
  }
  std::string account(kApiKeyAccount);
  co_return co_await set_credential(std::move(account), std::move(key));
}

core::Task<std::expected<void, AppError>> delete_api_key() {
  std::string account(kApiKeyAccount);
  co_return co_await delete_credential(std::move(account));
}

core::Task<std::expected<std::optional<std::string>, AppError>> get_anthropic_token() {
  std::string account(kAnthropicTokenAccount);
  co_return co_await get_credential(std::move(account));
}

core::Task<std::expected<void, AppError>> set_anthropic_token(std::string token) {
  // Provider tokens only need to be non-blank; no prefix is required, unlike for the API key.
  if (auto ok = check_token(token); !ok) co_return std::unexpected(std::move(ok).error());
  std::string account(kAnthropicTokenAccount);
  co_return co_await set_credential(std::move(account), std::move(token));
}

core::Task<std::expected<void, AppError>> delete_anthropic_token() {
  std::string account(kAnthropicTokenAccount);
  co_return co_await delete_credential(std::move(account));
}

core::Task<std::expected<std::optional<std::string>, AppError>> get_openai_token() {
  std::string account(kOpenAiTokenAccount);
  co_return co_await get_credential(std::move(account));
}

core::Task<std::expected<void, AppError>> set_openai_token(std::string token) {
  if (auto ok = check_token(token); !ok) co_return std::unexpected(std::move(ok).error());
  std::string account(kOpenAiTokenAccount);
  co_return co_await set_credential(std::move(account), std::move(token));
}

core::Task<std::expected<void, AppError>> delete_openai_token() {
  std::string account(kOpenAiTokenAccount);
  co_return co_await delete_credential(std::move(account));
}

}  // namespace heathstall::commands
