// The server-sent-events reader, fed the input in two pieces split at its
// first byte's value: never a crash, whatever the split. Held to core/json:
// an event's text is what core::dump_compact writes for it, and a data line
// (valid UTF-8) that gives an event is a document core::parse_strict reads.
#include <vector>

#include "commands/sse.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  commands::SseReader reader;
  std::vector<commands::StreamEvent> events;
  if (reader.feed(text.substr(0, split), events)) (void)reader.feed(text.substr(split), events);
  for (const auto& event : events) fuzz::require(event.to_json_text() == core::dump_compact(event.to_ordered_json()));

  // The whole input as one data line.
  if (core::is_valid_utf8(text) && text != "[DONE]") {
    std::vector<commands::StreamEvent> line_events;
    commands::map_sse_data(text, std::nullopt, line_events);
    if (!line_events.empty()) fuzz::require(core::parse_strict(text).has_value());
  }
  return 0;
}
