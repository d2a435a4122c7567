// The AI proxy's reply as the write-back reads it, for both providers: never
// a crash, and an unreadable reply of any length gives a short error.
#include <algorithm>

#include "commands/reply.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view body = fuzz::as_text(data, size);
  for (std::string_view provider : {"anthropic", "openai"}) {
    const auto reply = commands::parse_ai_reply(provider, body);
    if (reply) continue;
    const auto code_points = std::count_if(reply.error().begin(), reply.error().end(),
                                           [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
    fuzz::require(code_points <= 512);
  }
  return 0;
}
