// Reading a non-streamed reply of the AI proxy (Anthropic or OpenAI format)
// after an outbox delivery.
//
// Threading: pure functions (no I/O, no logging, no state); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace heathstall::commands {

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct AiReply {
  std::string text;
  std::string model;
  TokenUsage usage;
  friend bool operator==(const AiReply&, const AiReply&) = default;
};

struct AnthropicContentBlock {
  std::string type;
  std::optional<std::string> text;
};
struct AnthropicUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
struct AnthropicResponse {
  std::vector<AnthropicContentBlock> content;
  std::string model;
  AnthropicUsage usage;
};

struct OpenAiMessage {
  std::optional<std::string> content;
};
struct OpenAiChoice {
  OpenAiMessage message;
};
struct OpenAiUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
struct OpenAiResponse {
  std::vector<OpenAiChoice> choices;
  std::string model;
  OpenAiUsage usage;
};

// Strict readers of one JSON document (nothing but white space after it,
// no duplicate keys, no null where a default applies). The error names the
// place and the expected record.
std::expected<AnthropicResponse, std::string> read_anthropic_response(std::string_view body);
std::expected<OpenAiResponse, std::string> read_openai_response(std::string_view body);

// The format is OpenAI when `provider` is exactly "openai", else Anthropic.
// The error is the full detail text: "failed to parse OpenAI response: {}" or
// "failed to parse Anthropic response: {}" (the outbox wraps it as its Io kind).
// It repeats at most an excerpt of the body: a few hundred characters whatever
// the body's length.
std::expected<AiReply, std::string> parse_ai_reply(std::string_view provider, std::string_view body);

}  // namespace heathstall::commands
