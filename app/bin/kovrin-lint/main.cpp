// `kovrin-lint [args...]` is `kovrin lint [args...]`, kept for scripts written against the
// older stand-alone checker.
#include <string>
#include <vector>

#include "app/bin/kovrin/cmd_lint.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kovrin::cli::run_lint_cli(args);
}
