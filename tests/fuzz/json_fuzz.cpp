// The JSON readers: never a crash; anything after one document (also after a
// NUL byte) makes the text unreadable; a document read back reads the same.
#include "core/json.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view text = fuzz::as_text(data, size);
  auto strict = core::parse_strict(text);
  auto lenient = core::parse(text);
  if (text.find('\0') != std::string_view::npos) fuzz::require(!strict && !lenient);
  if (strict) fuzz::require(lenient.has_value());
  if (lenient) {
    const std::string again = core::dump_compact(*lenient);
    auto reread = core::parse(again);
    fuzz::require(reread.has_value() && core::dump_compact(*reread) == again);
  } else {
    (void)core::error_without_input(lenient.error());
  }
  return 0;
}
