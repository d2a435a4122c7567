// The page's bridge message: read or refused, never a crash; a message read
// has an object for its arguments.
#include "fuzz_input.hpp"
#include "shell/call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  auto message = shell::read_call_message(fuzz::as_text(data, size));
  if (message) {
    fuzz::require(message->args.is_object());
    (void)shell::command_not_found(message->command);
  }
  return 0;
}
