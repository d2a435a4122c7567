// The credential commands: allow-listed items for the sign-in and vault code
// of the page (account "supabase_" + key) and three fixed items (the service
// API key and two provider tokens), all under the service
// "uk.heathstall.desktop" of the platform credential store.
//
// Threading: each command is a task of the runtime; every store call runs on
// the blocking pool; the commands keep no state.
// Plain log records begin "[keychain] " and never carry a value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_error.hpp"
#include "core/runtime.hpp"
#include "identity.hpp"
#include "log_targets.hpp"

namespace heathstall::commands {

inline constexpr std::string_view kKeychainService = identity::kIdentifier;
inline constexpr std::string_view kAllowListedAccountPrefix = "supabase_";
inline constexpr std::string_view kKeychainLogTarget = log_targets::kKeychain;
inline constexpr std::string_view kApiKeyAccount = "api_key";
inline constexpr std::string_view kAnthropicTokenAccount = "anthropic_token";
inline constexpr std::string_view kOpenAiTokenAccount = "openai_token";

// Whether `key` is one of the ten allow-listed item names (exact bytes).
bool check_keychain_key(std::string_view key);

// The store label of an item: "{account}.{service}".
std::string credential_label(std::string_view account);

// The three store operations behind every command (blocking pool).
core::Task<std::expected<std::optional<std::string>, AppError>> get_credential(std::string account);
core::Task<std::expected<void, AppError>> set_credential(std::string account, std::string value);
core::Task<std::expected<void, AppError>> delete_credential(std::string account);

core::Task<std::expected<std::optional<std::string>, AppError>> keychain_get_item(std::string key);
core::Task<std::expected<void, AppError>> keychain_set_item(std::string key, std::string value);
core::Task<std::expected<void, AppError>> keychain_remove_item(std::string key);

core::Task<std::expected<std::optional<std::string>, AppError>> get_api_key();
core::Task<std::expected<void, AppError>> set_api_key(std::string key);
core::Task<std::expected<void, AppError>> delete_api_key();

core::Task<std::expected<std::optional<std::string>, AppError>> get_anthropic_token();
core::Task<std::expected<void, AppError>> set_anthropic_token(std::string token);
core::Task<std::expected<void, AppError>> delete_anthropic_token();

core::Task<std::expected<std::optional<std::string>, AppError>> get_openai_token();
core::Task<std::expected<void, AppError>> set_openai_token(std::string token);
core::Task<std::expected<void, AppError>> delete_openai_token();

}  // namespace heathstall::commands
