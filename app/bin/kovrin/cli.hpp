// Entry of the command-line program: argument dispatch to the subcommands.
#pragma once

namespace kovrin::cli {

// Runs the program with the process arguments and returns its exit status.
int run_main(int argc, char** argv);

}  // namespace kovrin::cli
