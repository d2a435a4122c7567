/*
 * Passes the command line to run and exits with its status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return heathstall::lib::run(argc, argv); }
