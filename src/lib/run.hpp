// The program's start-up sequence.
#pragma once

namespace heathstall::lib {

// Runs the program; returns the process exit status.
int run(int argc, char** argv);

}  // namespace heathstall::lib
