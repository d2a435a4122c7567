// A launch argument as a deep link: a link taken is the argument itself.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "shell/plugins/deep_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string arg(fuzz::as_text(data, size));
  auto link = shell::deep_link_in_args({"program", arg}, {"uk.heathstall.desktop", "https"});
  if (link) fuzz::require(*link == arg);
  return 0;
}
