// Every test executable starts with the names the program hands core at
// start-up (lib/run), so that core's logs go by them in tests too.
#include "log_targets.hpp"

namespace {

[[maybe_unused]] const bool kNamesHandedIn = [] {
  heathstall::core::log::set_names(heathstall::log_targets::core_log_names());
  return true;
}();

}  // namespace
