/*
 * Turns a non-streamed proxy reply into an AiReply. parse_ai_reply picks the OpenAI reader only
 * for provider exactly "openai", else the Anthropic one, and prefixes any error with the format's
 * name. Each reader parses the whole body strictly, then walks the document with small helpers:
 * missing fields take defaults, lists may be absent, and counts must be unsigned integers. Each
 * fault names its path, such as `choices[0].message.content`, and the type it expected. The
 * readers fill response records that parse_ai_reply flattens into text, model and token counts.
 */
#include "commands/reply.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/try.hpp"

namespace heathstall::commands {
namespace {

using core::Json;

// A fault while reading a parsed document as a record: where and what.
std::string type_fault(std::string_view path, const Json& value, std::string_view expected) {
  // Example: a number at `content[2].text` yields "invalid type: …, expected a string at
  // `content[2].text`", with the middle part taken from core::type_name.
  return "invalid type: " + core::type_name(value) + ", expected " + std::string(expected) + " at `" +
         std::string(path) + "`";
}

// An empty path gives the bare key: join("", "model") is "model", and join("content[2]", "text")
// is "content[2].text".
std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}
std::string join(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The member `key` of an object, or nullptr when absent.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null also fails here, so a present null `usage` or `message` is a fault rather than a default.
std::expected<void, std::string> require_object(const Json& value, std::string_view path, std::string_view record) {
  if (!value.is_object()) return std::unexpected(type_fault(path, value, "struct " + std::string(record)));
  return {};
}

// A text with a default: missing gives the default, null is a fault.
std::expected<std::string, std::string> text_with_default(const Json& object, std::string_view key,
                                                          std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::unexpected(type_fault(join(path, key), *v, "a string"));
  return v->get<std::string>();
}

// An optional text: missing or null give none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key,
                                                                     std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(type_fault(join(path, key), *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Missing gives 0; null, negative or fractional numbers fail, since only an unsigned integer
// passes.
std::expected<std::uint64_t, std::string> count_with_default(const Json& object, std::string_view key,
                                                             std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::uint64_t{0};
  if (!v->is_number_unsigned()) return std::unexpected(type_fault(join(path, key), *v, "u64"));
  return v->get<std::uint64_t>();
}

// A list with a default of empty: missing gives empty, null is a fault.
std::expected<const Json*, std::string> list_with_default(const Json& object, std::string_view key,
                                                          std::string_view path) {
  // Returns nullptr for a missing key, which callers treat as an empty list; a returned pointer
  // points into `object`.
  const Json* v = member(object, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return std::unexpected(type_fault(join(path, key), *v, "a sequence"));
  return v;
}

// Fields are read in a fixed order (content, model, usage), so with several faults the first in
// that order is reported. An absent usage leaves both counts at 0.
std::expected<AnthropicResponse, std::string> read_anthropic(const Json& doc) {
  AnthropicResponse out;
  HS_CHECK(require_object(doc, "", "AnthropicResponse"));
  HS_TRY(content, list_with_default(doc, "content", ""));
  if (*content != nullptr) {
    for (std::size_t i = 0; i < (*content)->size(); ++i) {
      const Json& block = (**content)[i];
      // Each block's path, such as content[1], prefixes its faults.
      std::string path = join("content", i);
      HS_CHECK(require_object(block, path, "AnthropicContentBlock"));
      AnthropicContentBlock b;
      HS_TRY(type, text_with_default(block, "type", path));
      HS_TRY(text, optional_text(block, "text", path));
      b.type = std::move(*type);
      b.text = std::move(*text);
      out.content.push_back(std::move(b));
    }
  }
  HS_TRY(model, text_with_default(doc, "model", ""));
  out.model = std::move(*model);
  if (const Json* usage = member(doc, "usage"); usage != nullptr) {
    HS_CHECK(require_object(*usage, "usage", "AnthropicUsage"));
    HS_TRY(input, count_with_default(*usage, "input_tokens", "usage"));
    HS_TRY(output, count_with_default(*usage, "output_tokens", "usage"));
    out.usage = AnthropicUsage{*input, *output};
  }
  return out;
}

std::expected<OpenAiResponse, std::string> read_openai(const Json& doc) {
  OpenAiResponse out;
  HS_CHECK(require_object(doc, "", "OpenAiResponse"));
  HS_TRY(choices, list_with_default(doc, "choices", ""));
  if (*choices != nullptr) {
    for (std::size_t i = 0; i < (*choices)->size(); ++i) {
      const Json& choice = (**choices)[i];
      std::string path = join("choices", i);
      HS_CHECK(require_object(choice, path, "OpenAiChoice"));
      OpenAiChoice c;
      // An absent message leaves the choice's content empty; a present one must be an object.
      if (const Json* message = member(choice, "message"); message != nullptr) {
        std::string mpath = join(path, "message");
        HS_CHECK(require_object(*message, mpath, "OpenAiMessage"));
        HS_TRY(content, optional_text(*message, "content", mpath));
        c.message.content = std::move(*content);
      }
      out.choices.push_back(std::move(c));
    }
  }
  HS_TRY(model, text_with_default(doc, "model", ""));
  out.model = std::move(*model);
  if (const Json* usage = member(doc, "usage"); usage != nullptr) {
    HS_CHECK(require_object(*usage, "usage", "OpenAiUsage"));
    HS_TRY(prompt, count_with_default(*usage, "prompt_tokens", "usage"));
    HS_TRY(completion, count_with_default(*usage, "completion_tokens", "usage"));
    out.usage = OpenAiUsage{*prompt, *completion};
  }
  return out;
}

}  // namespace

std::expected<AnthropicResponse, std::string> read_anthropic_response(std::string_view body) {
  HS_TRY(doc, core::parse_strict(body));
  return read_anthropic(*doc);
}

std::expected<OpenAiResponse, std::string> read_openai_response(std::string_view body) {
  HS_TRY(doc, core::parse_strict(body));
  return read_openai(*doc);
}

std::expected<AiReply, std::string> parse_ai_reply(std::string_view provider, std::string_view body) {
  if (provider == "openai") {
    // The prefix goes before the reader's own text, for example "failed to parse OpenAI response:
    // invalid type: …".
    HS_TRY(reply, read_openai_response(body), core::prefix_error("failed to parse OpenAI response: "));
    AiReply out;
    // Only the first choice counts; no choices, or a null content, gives empty text.
    if (!reply->choices.empty() && reply->choices.front().message.content) {
      out.text = *reply->choices.front().message.content;
    }
    out.model = std::move(reply->model);
    out.usage = TokenUsage{reply->usage.prompt_tokens, reply->usage.completion_tokens};
    return out;
  }
  HS_TRY(reply, read_anthropic_response(body), core::prefix_error("failed to parse Anthropic response: "));
  AiReply out;
  // Joins, in order, every block whose type is exactly "text" and that has text. Blocks text "Hi",
  // tool_use, text " there" give "Hi there"; a block without a type is skipped.
  for (const auto& block : reply->content) {
    if (block.type == "text" && block.text) out.text += *block.text;
  }
  out.model = std::move(reply->model);
  out.usage = TokenUsage{reply->usage.input_tokens, reply->usage.output_tokens};
  return out;
}

}  // namespace heathstall::commands
