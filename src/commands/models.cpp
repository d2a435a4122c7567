/*
 * Fetches one provider's model list from the AI proxy. list_models builds the GET with
 * build_models_request and streams it through the caller's client, while handlers record the
 * status and collect a bounded body. read_models_response then parses the body strictly, and
 * normalize_models filters, fills and sorts the entries. fallback_models supplies a built-in list
 * when the answer is not 2xx or leaves no entries. The first list_models overload only reads
 * current_settings at call time and hands it to the second.
 */
#include "commands/models.hpp"

#include <algorithm>
#include <utility>

#include "core/try.hpp"

namespace heathstall::commands {
namespace {

using core::Json;

// Caps the collected body of a 2xx answer at 8 MiB (8,388,608 bytes). Exactly that size still
// passes; one byte more ends in a parse error.
constexpr std::size_t kMaxModelsBodyBytes = 8 * 1024 * 1024;

bool is_openai(std::string_view provider) { return provider == "openai"; }

}  // namespace

core::OrderedJson ModelEntry::to_ordered_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["display_name"] = display_name;
  out["type"] = type;
  return out;
}

void to_json(Json& out, const ModelEntry& entry) { out = Json(entry.to_ordered_json()); }

// Any provider other than exactly "openai" gets the Anthropic list, including unknown names and
// "OpenAI" spelled with capitals.
std::vector<ModelEntry> fallback_models(std::string_view provider) {
  if (is_openai(provider)) {
    return {{"gpt-4o", "GPT-4o", "model"},
            {"gpt-4o-mini", "GPT-4o Mini", "model"},
            {"gpt-4-turbo", "GPT-4 Turbo", "model"}};
  }
  return {{"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "model"},
          {"claude-opus-4-5-20250929", "Claude Opus 4.5", "model"},
          {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "model"}};
}

// Only `data` is required at the top and only `id` in each entry. `display_name` and `type` stay
// empty when absent, other keys are ignored, and one bad entry fails the whole answer.
std::expected<std::vector<ModelEntry>, std::string> read_models_response(std::string_view body) {
  HS_TRY(doc, core::parse_strict(body));
  if (!doc->is_object()) return std::unexpected("expected struct ModelsResponse");
  auto data = doc->find("data");
  if (data == doc->end()) return std::unexpected("missing field `data`");
  if (!data->is_array()) return std::unexpected("`data`: expected a sequence");
  std::vector<ModelEntry> out;
  out.reserve(data->size());
  for (const Json& entry : *data) {
    if (!entry.is_object()) return std::unexpected("expected struct ModelEntry");
    ModelEntry m;
    auto id = entry.find("id");
    if (id == entry.end()) return std::unexpected("missing field `id`");
    if (!id->is_string()) return std::unexpected("`id`: expected a string");
    m.id = id->get<std::string>();
    for (auto [key, field] : {std::pair{"display_name", &m.display_name}, std::pair{"type", &m.type}}) {
      auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (!it->is_string()) return std::unexpected(std::string("`") + key + "`: expected a string");
      *field = it->get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The filter runs before the fill, so for Anthropic an entry without `type` (still empty) is
// dropped, while for OpenAI it is kept and becomes "model". Example: {id "a"} with no name shows
// as "a". Entries with equal display names keep their answer order.
std::vector<ModelEntry> normalize_models(std::vector<ModelEntry> entries, std::string_view provider) {
  std::vector<ModelEntry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (!is_openai(provider) && entry.type != "model") continue;
    if (entry.display_name.empty()) entry.display_name = entry.id;
    if (entry.type.empty()) entry.type = "model";
    kept.push_back(std::move(entry));
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.display_name < b.display_name; });
  return kept;
}

// The URL path follows is_openai, but the anthropic-version header needs provider exactly
// "anthropic", so provider "x" gets the Anthropic path without that header. With a token, the key
// moves to x-api-key and the token becomes the bearer.
core::HttpRequest build_models_request(const std::string& api_key, const std::optional<std::string>& anthropic_token,
                                       std::string_view provider, const Settings& settings) {
  core::HttpRequest out;
  out.method = "GET";
  out.url = settings.ai_proxy_base_url + (is_openai(provider) ? "/openai/v1/models" : "/anthropic/v1/models");
  out.headers.emplace_back("X-Desktop-Version", std::string(kDesktopVersion));
  if (provider == "anthropic") out.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  if (anthropic_token) {
    out.headers.emplace_back("x-api-key", api_key);
    out.headers.emplace_back("Authorization", "Bearer " + *anthropic_token);
  } else {
    out.headers.emplace_back("Authorization", "Bearer " + api_key);
  }
  return out;
}

core::Task<std::expected<std::vector<ModelEntry>, AppError>> list_models(core::HttpClient& client, std::string api_key,
                                                                         std::optional<std::string> anthropic_token,
                                                                         std::optional<std::string> provider) {
  Settings settings = current_settings();
  co_return co_await list_models(client, std::move(api_key), std::move(anthropic_token), std::move(provider),
                                 std::move(settings));
}

core::Task<std::expected<std::vector<ModelEntry>, AppError>> list_models(core::HttpClient& client, std::string api_key,
                                                                         std::optional<std::string> anthropic_token,
                                                                         std::optional<std::string> provider,
                                                                         Settings settings) {
  // An absent provider means "anthropic"; this one value picks the URL, headers, filter and
  // fallback.
  const std::string chosen = provider.value_or("anthropic");

  // The handlers write this by reference and it is read after the stream ends, so it must live
  // until client.stream returns.
  struct CallState {
    bool have_head = false;
    int status = 0;
    std::string body;
    bool too_large = false;
  } state;
  core::StreamHandlers handlers;
  handlers.on_head = [&state](const core::HttpResponseHead& head) {
    state.have_head = true;
    state.status = head.status;
    // Only a successful answer's body is read.
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_chunk = [&state](std::string_view chunk) {
    if (state.body.size() + chunk.size() > kMaxModelsBodyBytes) {
      state.too_large = true;
      return false;
    }
    state.body.append(chunk);
    return true;
  };

  core::HttpRequest request = build_models_request(api_key, anthropic_token, chosen, settings);
  auto outcome = co_await client.stream(std::move(request), std::move(handlers));

  // Outcome order: no status gives a network error, with its own text for a clean end without a
  // head. A non-2xx status gives the built-in list even if the transport later failed. A 2xx with
  // a failed transfer, an over-size body or an unreadable body gives a parse error. No usable
  // entries gives the built-in list.
  if (!state.have_head) {
    if (outcome) co_return std::unexpected(AppError::network("response ended without a status line"));
    co_return std::unexpected(AppError::from(outcome.error()));
  }
  if (state.status < 200 || state.status > 299) co_return fallback_models(chosen);
  if (!outcome || state.too_large) co_return std::unexpected(AppError::network("Failed to parse models response"));
  auto entries = read_models_response(state.body);
  if (!entries) co_return std::unexpected(AppError::network("Failed to parse models response"));
  auto normalized = normalize_models(std::move(*entries), chosen);
  if (normalized.empty()) co_return fallback_models(chosen);
  co_return normalized;
}

}  // namespace heathstall::commands
