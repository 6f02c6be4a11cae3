/*
 * Runs the command line without handing `run_main` any subcommand handlers.
 */
#include "app/bin/kovrin/cli.hpp"

int main(int argc, char** argv) { return kovrin::cli::run_main(argc, argv); }
