// The whole command-line program: every subcommand, those that need the HTTP client, PDF and
// credential-store libraries included. `kovrin` becomes this program for those.
#include "app/bin/kovrin/cli.hpp"
#include "app/bin/kovrin/cmd_compose.hpp"
#include "app/bin/kovrin/cmd_import_ocr.hpp"

int main(int argc, char** argv) {
  return kovrin::cli::run_main(
      argc, argv,
      {.compose = &kovrin::cli::run_compose_cli, .import_ocr = &kovrin::cli::run_import_ocr_cli});
}
