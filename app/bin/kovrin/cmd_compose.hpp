// `kovrin compose --lib <路径> --plan <file.json> [--out <pdf>]`: turns an exam plan stored as a
// JSON file into a new exam record of the library and, with "--out", renders that exam and
// copies the PDF to the given path.
//
//   int status = kovrin::cli::run_compose_cli({"--lib", "题库", "--plan", "期中.json"});
//   // 已生成：exams/<exam id>.json
//
// Prints the record path (and the exported PDF path) on standard output, one message per
// failure on standard error. The record stays when a later render or copy fails.
#pragma once

#include <string>
#include <vector>

namespace kovrin::cli {

// Runs the subcommand on the arguments after "compose". Returns 0 or 1.
int run_compose_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
