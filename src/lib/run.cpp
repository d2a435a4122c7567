#include "lib/run.hpp"

#include "core/log.hpp"

namespace heathstall::lib {

int run(int /*argc*/, char** /*argv*/) {
  core::log::init_logging();
  return 0;
}

}  // namespace heathstall::lib
