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

using Handler = int (*)(const std::vector<std::string>&);

// The subcommands that need the HTTP client, PDF and credential-store libraries. `kovrin` is
// linked without them: loading those libraries (some seventy shared objects behind libcurl,
// poppler and libsecret) took most of the start of every other command. It runs them by
// becoming the whole program, `kovrin_full` in its own folder, whose main passes these.
struct WholeProgramCommands {
  Handler compose = nullptr;
  Handler import_ocr = nullptr;
};

// The file of the whole program: `kovrin_full` in the folder of the running program.
std::filesystem::path whole_program_path();

// Runs one subcommand for `args` (the process arguments without the program name): usage for
// none or help, the version line, the handler of a known name, or the unknown-subcommand
// message with status 1. A subcommand of `whole` that has no handler there replaces this
// process by the whole program with the same arguments (`argv`). Returns the exit status.
int dispatch(const std::vector<std::string>& args, char** argv = nullptr,
             const WholeProgramCommands& whole = {});

// The program: fills the process-wide configuration folder records, then dispatch().
int run_main(int argc, char** argv, const WholeProgramCommands& whole = {});

}  // namespace kovrin::cli
