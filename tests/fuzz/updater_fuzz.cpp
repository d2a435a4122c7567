// The updater's texts from the release feed: versions (a comparison that
// answers is antisymmetric) and public keys.
#include "fuzz_input.hpp"
#include "shell/plugins/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t half = size / 2;
  const std::string_view a = text.substr(0, half);
  const std::string_view b = text.substr(half);
  auto ab = shell::compare_versions(a, b);
  auto ba = shell::compare_versions(b, a);
  fuzz::require(ab.has_value() == ba.has_value());
  if (ab) fuzz::require((*ab < 0) == (*ba > 0) && (*ab == 0) == (*ba == 0));
  (void)shell::parse_update_public_key(text);
  return 0;
}
