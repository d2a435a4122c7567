// The server-sent-events reader, fed the input in two pieces split at its
// first byte's value: never a crash, whatever the split.
#include <vector>

#include "commands/sse.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  commands::SseReader reader;
  std::vector<commands::StreamEvent> events;
  if (reader.feed(text.substr(0, split), events)) (void)reader.feed(text.substr(split), events);
  return 0;
}
