/*
 * Runs the migration as a chain of steps in which the first failure prints its error and ends the
 * run. The arguments are checked, a half-finished migration is restored, the path is made
 * canonical, and a library whose schema reads as something other than "0.1" is reported as needing
 * nothing. What remains goes to the structure migration, whose outcome decides the exit status.
 * The restore has to come before the canonical path, because an interrupted run can leave no
 * folder at the typed path.
 */
#include "app/bin/kovrin/cmd_migrate_library.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <variant>

#include "app/index/build.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/migration_lock.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"

namespace kovrin::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "用法：kovrin migrate-library <路径> [--json]";

void print_line(std::FILE* stream, std::string_view text) { fmt::print(stream, "{}\n", text); }

// Compact JSON of an object whose members the caller lists in ascending key order.
std::string json_text(json::Object members) {
  // If the value cannot be written as text, an empty object is printed, so a JSON run still gets a
  // line it can parse.
  return json::to_text(json::Value(std::move(members))).value_or("{}");
}

void print_not_needed(bool json, const std::string& library) {
  if (json)
    print_line(stdout, json_text({{"migrated", false}}));
  else
    print_line(stdout, fmt::format("{} 已是 0.2 原生库，无需迁移", library));
}

}  // namespace

void print_migrate_error(bool json, std::string_view message) {
  if (json)
    print_line(stderr, json_text({{"error", message}}));
  else
    print_line(stderr, message);
}

void print_migrate_result(const app::MigrateLibraryResult& outcome, bool json) {
  const std::string new_root = path_text(outcome.new_lib_root);
  const std::string backup = path_text(outcome.backup_path);
  if (json) {
    json::Array warnings;
    for (const std::string& w : outcome.warnings) warnings.emplace_back(w);
    print_line(stdout, json_text({{"backupPath", backup},
                                  {"migrated", true},
                                  {"newLibRoot", new_root},
                                  {"questionsProcessed", outcome.questions_processed},
                                  {"warnings", std::move(warnings)}}));
  } else {
    print_line(stdout, fmt::format("迁移完成：{} 道题，新路径 {}，备份在 {}",
                                   outcome.questions_processed, new_root, backup));
    print_line(stdout,
               "提示：如果你用 `kovrin config` 设置过默认库路径，记得更新为新路径（`kovrin "
               "config set default_lib <新路径>`）");
    for (const std::string& w : outcome.warnings) print_line(stdout, "警告：" + w);
  }
  // Pushes the report out before the index build, so that it does not sit in the buffer during
  // that work and comes ahead of a warning on standard error.
  std::fflush(stdout);
  if (auto built = app::build_index(new_root); !built) {
    print_line(stderr,
               fmt::format("警告：迁移后重建索引失败（不影响已完成的库迁移；如果重新打开该库仍然报"
                           "错，删除 `{}/.index/lib.db` 后重新扫描）：{}",
                           new_root, built.error().message));
  }
}

int run_migrate_library_cli(const std::vector<std::string>& args) {
  // The flag is looked for in a pass of its own, so an error about an earlier argument is already
  // JSON: "--force --json" reports --force as an object.
  bool json = false;
  for (const std::string& a : args)
    if (a == "--json") json = true;
  std::optional<std::string> typed;
  for (const std::string& a : args) {
    if (a == "--json") continue;
    if (a.size() >= 2 && a.starts_with("--")) {
      print_migrate_error(json, fmt::format("未知参数：--{}", a.substr(2)));
      return 1;
    }
    if (typed) {
      print_migrate_error(json, fmt::format("只能指定一个库路径，收到多个：{}", a));
      return 1;
    }
    typed = a;
  }
  if (!typed) {
    print_migrate_error(json, kUsage);
    return 1;
  }

  const app::LibraryFileOps ops = app::default_library_file_ops();
  if (auto r = app::resume_interrupted_migration(*typed, ops); !r) {
    print_migrate_error(json, app::coded_error_text(r.error()));
    return 1;
  }

  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(*typed), ec);
  if (ec) {
    print_migrate_error(json, fmt::format("目录不存在或无法访问：{}（{}）", *typed, ec.message()));
    return 1;
  }
  std::string library = path_text(canonical);
  // Cuts the four characters of the Windows verbatim prefix: \\?\C:\lib becomes C:\lib.
  if (library.starts_with("\\\\?\\")) library.erase(0, 4);

  // A descriptor that cannot be read does not end the run here: the folder goes on to the
  // migration, which reports the error.
  if (auto meta = app::library::read_library(library); meta && meta->schema != "0.1") {
    print_not_needed(json, library);
    return 0;
  }

  app::MigrationOutcome outcome = app::migrate_library_structure(library, ops);
  if (std::holds_alternative<app::MigrationNotNeeded>(outcome)) {
    print_not_needed(json, library);
    return 0;
  }
  if (const auto* failed = std::get_if<app::MigrationFailed>(&outcome)) {
    const bool recovery_required = failed->kind == app::MigrationFailed::Kind::RollbackFailed;
    const std::string message = app::coded_error_text(failed->error);
    if (json)
      print_line(stderr, json_text({{"error", message}, {"recoveryRequired", recovery_required}}));
    else
      print_line(stderr, message);
    // The text form prints no recoveryRequired flag, so there status 2 carries that information.
    return recovery_required ? 2 : 1;
  }
  print_migrate_result(std::get<app::MigrateLibraryResult>(outcome), json);
  return 0;
}

}  // namespace kovrin::cli
