// `kovrin migrate-library <路径> [--json]`: converts an old flat library folder (schema "0.1")
// to the current layout, after restoring a migration that stopped half-way, and rebuilds the
// migrated library's index. Exit status 0, 1, or 2 when a failed migration's rollback failed
// too.
//
//   int status = kovrin::cli::run_migrate_library_cli({"旧题库", "--json"});
//   // {"backupPath":"…","migrated":true,"newLibRoot":"…/旧题库.library",…}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_migrate.hpp"

namespace kovrin::cli {

// Runs the subcommand on the arguments after "migrate-library". "--json" anywhere switches
// every report of the run to JSON (compact, keys in ascending order). Results go to standard
// output, failures to standard error. Returns the exit status.
int run_migrate_library_cli(const std::vector<std::string>& args);

// Writes a failure that happened before the structure migration to standard error: the
// message, or {"error": message} with `json`, and a line feed.
void print_migrate_error(bool json, std::string_view message);

// Reports a finished migration on standard output (the result line, the hint line and one
// line per warning; or one JSON object), then rebuilds the new library's index; a failed
// rebuild only writes its warning to standard error.
void print_migrate_result(const app::MigrateLibraryResult& outcome, bool json);

}  // namespace kovrin::cli
