// The stored token record: never a crash, and an error never quotes the
// record. A fixed error text never holds "SECRET", so a record that does
// shows a quotation at once.
#include <string>

#include "fuzz_input.hpp"
#include "scheduler/jobs/token_refresh_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall::scheduler::jobs::token_refresh_check;
  const std::string_view text = heathstall::fuzz::as_text(data, size);
  auto parsed = parse_stored_tokens(text);
  if (!parsed) heathstall::fuzz::require(parsed.error().find("SECRET") == std::string::npos);
  return 0;
}
