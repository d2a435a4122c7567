// The model-list command: the AI proxy's list of one provider, normalised and
// sorted, or a built-in list when the proxy gives nothing usable.
//
// Threading: each call is one task on the runtime, asking through the model
// list's HTTP client (lib/setup owns it); the helpers are pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_error.hpp"
#include "commands/settings.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace heathstall::commands {

struct ModelEntry {
  std::string id;
  std::string display_name;
  std::string type;

  // {"id", "display_name", "type"} in this order.
  core::OrderedJson to_ordered_json() const;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
void to_json(core::Json& out, const ModelEntry& entry);

// The built-in list of a provider ("openai" or any other), in its fixed order.
std::vector<ModelEntry> fallback_models(std::string_view provider);

// Reads the proxy's answer ({"data": [ModelEntry...]}); fails on anything else.
std::expected<std::vector<ModelEntry>, std::string> read_models_response(std::string_view body);

// Keeps the entries of type "model" (every entry for "openai"), fills empty
// display names and types, and sorts stably by display name (byte order).
std::vector<ModelEntry> normalize_models(std::vector<ModelEntry> entries, std::string_view provider);

core::HttpRequest build_models_request(const std::string& api_key, const std::optional<std::string>& anthropic_token,
                                       std::string_view provider, const Settings& settings);

// Asks the proxy through `client`, which must outlive the task.
core::Task<std::expected<std::vector<ModelEntry>, AppError>> list_models(core::HttpClient& client, std::string api_key,
                                                                         std::optional<std::string> anthropic_token,
                                                                         std::optional<std::string> provider);
core::Task<std::expected<std::vector<ModelEntry>, AppError>> list_models(core::HttpClient& client, std::string api_key,
                                                                         std::optional<std::string> anthropic_token,
                                                                         std::optional<std::string> provider,
                                                                         Settings settings);

}  // namespace heathstall::commands
