// The AI proxy's reply as the write-back reads it, for both providers.
#include "commands/reply.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view body = fuzz::as_text(data, size);
  (void)commands::parse_ai_reply("anthropic", body);
  (void)commands::parse_ai_reply("openai", body);
  return 0;
}
