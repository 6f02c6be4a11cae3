// `kovrin-lint [args...]` is `kovrin lint [args...]`, kept for scripts written against the
// older stand-alone checker.
#include <string>
#include <vector>

#include "app/bin/kovrin/cmd_lint.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  kovrin::set_log_sink([](const kovrin::LogRecord&) {});  // as `kovrin`: no log output
  std::vector<std::string> args(argv + 1, argv + argc);
  return kovrin::cli::run_lint_cli(args);
}
