// Entry of the command-line program: records the application configuration folder, then
// dispatches the first argument to its subcommand and returns that handler's exit status.
//
//   int status = kovrin::cli::run_main(argc, argv);   // from main()
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::cli {

// The general usage text, 24 lines each ended by a line feed.
std::string_view usage_text();

// The version line, line feed included: "kovrin " and the build version shared with the
// desktop program.
std::string version_line();

// The two records of the configuration folder made at start: `absolute` for the MCP settings
// (a relative `resolved` joined onto `cwd`, or left relative when the current folder is
// unknown) and `as_resolved` for the AI consent code (unchanged).
struct ConfigDirRecords {
  std::filesystem::path absolute;
  std::filesystem::path as_resolved;
};
ConfigDirRecords config_dir_records(const std::filesystem::path& resolved,
                                    const std::optional<std::filesystem::path>& cwd);

// Runs one subcommand for `args` (the process arguments without the program name): usage for
// none or help, the version line, the handler of a known name, or the unknown-subcommand
// message with status 1. Returns the exit status.
int dispatch(const std::vector<std::string>& args);

// The program: fills the process-wide configuration folder records, then dispatch().
int run_main(int argc, char** argv);

}  // namespace kovrin::cli
