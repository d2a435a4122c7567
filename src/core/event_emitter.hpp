// Emits a named event with a JSON payload to every web view of the program.
// Implemented by the shell's event bus.
//
// Threading: `emit` may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace heathstall::core {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Fails (nothing sent) when the name has characters other than letters,
  // digits, '-', '/', ':' and '_'.
  virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
};

bool is_valid_event_name(std::string_view name);

}  // namespace heathstall::core
