// The program's own commands: the table of the 28 names the page may call
// and, for each, how its parameters are obtained and which command it runs.
// The machinery (parameters, answers, the task per call) is
// shell/command_router.hpp.
//
// Threading: the table is built once, at its first use, and immutable after.
#pragma once

#include "shell/command_router.hpp"

namespace heathstall::lib {

// The native side's commands.
const shell::CommandTable& command_table();

}  // namespace heathstall::lib
