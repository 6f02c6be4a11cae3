// `kovrin lint` and `kovrin migrate`: collect question files under the given paths, lint each,
// report the findings as coloured text or one JSON line, and on request write the safe fixes
// (byte order mark, line ends) and source migrations back. With "--check-shared" or
// "--migrate-media" the paths are library roots and the shared-media reports run instead.
//
//   int status = kovrin::cli::run_lint_cli({"--json", "题库/数学"});
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovrin::cli {

struct LintOptions {
  bool help = false;  // "-h" or "--help" anywhere: print the help only
  bool fix = false;
  bool write = false;
  bool json = false;
  bool check_assets = false;
  bool check_shared = false;
  bool migrate_media = false;
  bool legacy_tex = false;
  std::vector<std::string> paths;  // in the order given; "." when none was given
};

// Reads the arguments: the option names switch flags, every other text (also "" and "-x") is
// a path.
LintOptions parse_lint_options(const std::vector<std::string>& args);

// The help text, 15 lines each ended by a line feed.
std::string_view lint_help_text();

// The entries of `dir` (without "." and ".."), joined onto it, in listing order; entries that
// cannot be read are skipped. Fails when the folder cannot be opened.
std::expected<std::vector<std::filesystem::path>, std::error_code> read_dir_paths(
    const std::filesystem::path& dir);

// Stable sort by path, component by component (bytes of each component; empty components
// and inner "." components count for nothing), then removal of adjacent equal paths.
void sort_and_dedup_paths(std::vector<std::filesystem::path>& paths);

// Three-way component-wise comparison used by sort_and_dedup_paths.
int compare_path_components(std::string_view a, std::string_view b);

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string display_name(const std::filesystem::path& path);

// The whole subcommand. Returns the exit status: 1 when any finding is an error (lint mode) or
// any root is not a folder or has a shared-media integrity issue (library mode), else 0.
int run_lint_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
