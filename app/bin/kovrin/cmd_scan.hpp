// `kovrin scan <路径> [--json]`: brings a library folder's index up to date and prints how many
// questions it holds, with the counts of sources without an id and of repeated ids.
//
//   int status = kovrin::cli::run_scan_cli({"题库/数学", "--json"});
//   // {"count":120,"missingId":0,"duplicateId":1}
#pragma once

#include <string>
#include <vector>

namespace kovrin::cli {

// Runs the subcommand on the arguments after "scan": "--json" switches to JSON output, every
// other argument names the folder (a later one replaces an earlier one). Prints the result on
// standard output; the usage line or "scan 失败：<error>" on standard error. Returns 0 or 1.
int run_scan_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
