/*
 * Converts an old library into a staging directory, checks the result there and only then swaps it
 * in with two renames, the old library going to a backup. The steps before the swap write to the
 * staging copy, so a failure there leaves the old library's content alone. The migration lock
 * covers recovery, conversion and swap together. Descriptor and folders.json access goes through
 * the operations passed in.
 */
#include "app/library/library_migrate.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "app/library/migration_lock.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"
#include "src/lint.hpp"
#include "src/question_files.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Process-wide and atomic, so installing a hook does not race with a migration running on another
// thread.
std::atomic<MigrationFaultHook> g_fault_hook{nullptr};

void fault_point(MigrationFaultPoint point, const fs::path& library) {
  // Loaded once, so the pointer tested is the pointer called even if the hook is removed in
  // between.
  if (MigrationFaultHook hook = g_fault_hook.load()) hook(point, library);
}

// Errors are dropped because the callers are already returning an outcome of their own; a later
// run clears old staging directories.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Looks at the entry itself, so a dangling link counts as present. A lookup that fails counts as
// absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Works on the path text alone, without touching the disk. A file outside `base` gives a leading
// ".." and is shown with its full path instead.
std::string relative_text(const fs::path& file, const fs::path& base) {
  fs::path rel = file.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return path_text(file);
  return path_text(rel);
}

// Gives, for example, "items/a.q/source.kvq:0 [V-ID/charset] message"; 0 stands in when the
// finding has no line.
std::string finding_text(const fs::path& file, const fs::path& tmp_dest, const LintIssue& issue) {
  std::string rule = issue.rule;
  if (issue.detail_code) rule += "/" + *issue.detail_code;
  return fmt::format("{}:{} [{}] {}", relative_text(file, tmp_dest), issue.line.value_or(0), rule,
                     issue.message);
}

// A V-ID finding blocks unless its sub-code is one of the three tolerated ones, so "dup", an
// unknown sub-code and a missing one all block.
bool blocks_migration(const LintIssue& issue) {
  if (issue.rule == "V-META" || issue.rule == "V-SCHEMA") return true;
  if (issue.rule != "V-ID") return false;
  const std::optional<std::string>& code = issue.detail_code;
  return !(code && (*code == "len" || *code == "charset" || *code == "reserved"));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr std::string_view kMigrateFailed = "E-LIB-MIGRATE-FAILED";

AppError migrate_error(std::string detail) {
  return known_code_error(kMigrateFailed, std::move(detail));
}

MigrationOutcome failed(AppError error) { return MigrationFailed{std::move(error)}; }
MigrationOutcome migrate_failed(std::string detail) {
  return failed(migrate_error(std::move(detail)));
}
// The descriptor reader's and the path split's messages carry no code.
MigrationOutcome failed_plain(std::string message) {
  return failed(plain_io_error(std::move(message)));
}

}  // namespace

void set_migration_fault_hook(MigrationFaultHook hook) noexcept { g_fault_hook.store(hook); }

AppError migration_staging_dir_error(const std::string& error) {
  return migrate_error("创建迁移临时目录失败：" + error);
}

// A walk that fails yields an empty list, which the count check then refuses whenever at least one
// question is expected.
std::vector<fs::path> migrated_question_files(const fs::path& items) {
  return walk_question_files(items, {.max_depth = kMaxQuestionDepth + 1, .judge_start_name = false})
      .value_or(std::vector<fs::path>{});
}

std::expected<void, LibraryError> derive_folders_json_from_chapters(
    const fs::path& tmp_dest, const std::vector<MigratedQuestion>& converted,
    const LibraryFileOps& ops) {
  // std::string orders by unsigned bytes, which is the order the folders get.
  std::map<std::string, std::vector<std::string>> groups;
  // The map sorts the chapters while each id list keeps input order: q-1 数学, q-2 物理, q-3 数学 gives
  // 数学 [q-1, q-3], then 物理 [q-2].
  for (const MigratedQuestion& q : converted) {
    if (q.subject) groups[*q.subject].push_back(q.id);
  }
  if (groups.empty()) return {};
  FolderTree tree;
  tree.schema = "0.2";
  tree.modification_time = format_rfc3339_utc(static_cast<std::uint64_t>(clock_now_unix_seconds()));
  for (auto& [chapter, ids] : groups) {
    FolderNode node;
    node.id = new_question_id(false);
    node.name = chapter;
    node.items = std::move(ids);
    tree.folders.push_back(std::move(node));
  }
  return ops.write_folders_json(tmp_dest, tree);
}

std::expected<std::vector<std::string>, AppError> verify_migrated_library(
    const fs::path& tmp_dest, std::uint64_t expected,
    const std::vector<std::string>& conversion_warnings) {
  // This has to be asked separately, since an expected count of 0 can never fail the comparison
  // below.
  if (expected == 0 && !conversion_warnings.empty()) {
    return std::unexpected(migrate_error(fmt::format(
        "迁移后题目数为 0，但迁移过程中产生了 {} "
        "条警告（可能是符号链接/嵌套过深/META锚点缺失导致题目被跳过）——为避免静默丢失整库内容，"
        "拒绝迁移。警告详情：{}",
        conversion_warnings.size(), join(conversion_warnings, "；"))));
  }
  const std::vector<fs::path> files = migrated_question_files(questions_dir(tmp_dest));
  // Only a shortfall is refused; extra files pass and are linted like the others.
  if (files.size() < expected) {
    return std::unexpected(migrate_error(
        fmt::format("迁移后题目数对不上——预期 {} 道，实际只找到 {} 道，可能有题目在迁移过程中丢失",
                    expected, files.size())));
  }
  std::vector<std::string> warnings;
  // Shared by the whole loop, because an id repeated in another file shows only if earlier files'
  // ids are remembered.
  SeenIds seen;
  for (const fs::path& file : files) {
    auto bytes = read_file_bytes(file);
    if (!bytes || !is_valid_utf8(*bytes)) {
      std::string e = bytes ? "文件内容不是有效的 UTF-8" : bytes.error().message();
      return std::unexpected(migrate_error("校验读取失败 " + path_text(file) + "：" + e));
    }
    LintOutcome lint = lint_question_source(path_text(file), *bytes, seen, true, false);
    for (const LintIssue& issue : lint.issues) {
      // Findings below error severity are neither reported nor counted.
      if (issue.severity != Severity::Error) continue;
      if (blocks_migration(issue)) {
        return std::unexpected(
            migrate_error("迁移后校验失败 " + finding_text(file, tmp_dest, issue)));
      }
      warnings.push_back("内容质量警告（不阻塞迁移）" + finding_text(file, tmp_dest, issue));
    }
  }
  return warnings;
}

MigrationOutcome migrate_library_structure(const fs::path& library, const LibraryFileOps& ops) {
  // A first look without the lock, so a current library costs no lock file. A read error is not
  // final here: an interrupted swap may have left the library at its backup path.
  if (auto meta = ops.read_library(library); meta && meta->schema != "0.1") {
    return MigrationNotNeeded{};
  }
  // With neither a library nor an interrupted swap to recover, it ends before locking, and the
  // second read supplies the message.
  if (!exists_no_follow(library) && !find_interrupted_migration(library, ops)) {
    auto again = ops.read_library(library);
    if (again) return MigrationNotNeeded{};
    return failed_plain(std::move(again.error().message));
  }

  auto acquired = acquire_migration_lock(library);
  if (!acquired) return failed(std::move(acquired.error()));
  // Two levels of result: an error means the lock could not be tried, an empty value means that
  // another run holds it.
  if (!acquired->has_value()) {
    return migrate_failed(
        "该题库正有另一个迁移在进行（App 后台或 kovrin migrate-library），请稍后再试");
  }
  // Held until this function returns, on every path.
  MigrationLock lock = std::move(**acquired);

  // Recovery and clearing both run under the lock, so a staging directory found here cannot belong
  // to a migration still at work.
  if (auto recovered = recover_interrupted_migration(library, ops); !recovered) {
    return failed(std::move(recovered.error()));
  }
  remove_migration_leftovers(library);

  // Read again because recovery may have just put the library back, or another run may have
  // finished before the lock was obtained.
  auto meta = ops.read_library(library);
  if (!meta) return failed_plain(std::move(meta.error().message));
  if (meta->schema != "0.1") return MigrationNotNeeded{};

  // One suffix names both the staging and the backup directory, so the two can be matched after a
  // crash.
  const std::string suffix = new_migration_suffix();
  auto tmp_dest = migration_staging_dir(library, suffix);
  if (!tmp_dest) return failed_plain(std::move(tmp_dest.error().message));
  std::error_code ec;
  fs::create_directories(*tmp_dest, ec);
  if (ec) return failed(migration_staging_dir_error(ec.message()));

  auto report = migrate_library_layout(library, *tmp_dest);
  if (!report) {
    remove_tree(*tmp_dest);
    return migrate_failed("迁移失败：" + report.error());
  }
  // The layout conversion takes only questions and shared media; exam and handout records and
  // the library's own templates would otherwise stay behind in the backup and vanish from the
  // library the user goes on with.
  std::vector<std::string> kept_warnings;
  for (const char* kept : {"exams", "handouts", ".templates"}) {
    std::error_code kind_ec;
    // The entry is judged without following links, so an absent folder and a link in its place are
    // both passed over.
    if (!fs::is_directory(fs::symlink_status(library / kept, kind_ec))) continue;
    if (auto r = copy_dir_tree(library / kept, *tmp_dest / kept, library, kept_warnings); !r) {
      remove_tree(*tmp_dest);
      return migrate_failed("迁移失败：" + r.error());
    }
  }
  if (auto r = derive_folders_json_from_chapters(*tmp_dest, report->migrated_questions, ops); !r) {
    remove_tree(*tmp_dest);
    return migrate_failed("生成 folders.json 失败：" + r.error().message);
  }
  // Passes on the descriptor read under the lock, still saying "0.1"; the write operation sets the
  // new schema.
  if (auto r = ops.write_library_meta(*tmp_dest, *meta); !r) {
    remove_tree(*tmp_dest);
    return migrate_failed("写 .kovrinlib 失败：" + r.error().message);
  }
  // Questions converted now plus those carried over: 3 and 2 would require at least 5 files in the
  // staging tree.
  const std::uint64_t expected =
      report->migrated_questions.size() + report->carried_over_ids.size();
  auto quality = verify_migrated_library(*tmp_dest, expected, report->warnings);
  if (!quality) {
    remove_tree(*tmp_dest);
    return failed(std::move(quality.error()));
  }

  // Both paths are worked out before the first rename, so one that cannot be formed is reported
  // with the old library still in place.
  auto backup_path = migration_backup_dir(library, suffix);
  auto new_lib_root = migrated_library_path(library);
  if (!backup_path) return failed_plain(std::move(backup_path.error().message));
  if (!new_lib_root) return failed_plain(std::move(new_lib_root.error().message));

  // The old library must move first: when its name already ends in ".library", the new one takes
  // the very same path.
  fs::rename(library, *backup_path, ec);
  if (ec) {
    remove_tree(*tmp_dest);
    return migrate_failed("原库改名备份失败：" + ec.message());
  }
  fault_point(MigrationFaultPoint::BetweenRenames, library);
  fs::rename(*tmp_dest, *new_lib_root, ec);
  if (ec) {
    // Saved now because the rollback rename reuses `ec`.
    const std::string e1 = ec.message();
    fault_point(MigrationFaultPoint::BeforeRollback, library);
    fs::rename(*backup_path, library, ec);
    if (!ec) {
      remove_tree(*tmp_dest);
      return migrate_failed("新库换入失败，已回滚：" + e1);
    }
    // Nothing is removed here. The backup holds the library's content and the staging directory
    // the converted copy, so the message names both for a repair by hand.
    return MigrationFailed{
        known_code_error("E-LIB-MIGRATE-ROLLBACK-FAILED",
                         "新库换入失败（" + e1 + "），回滚也失败（" + ec.message() +
                             "）；库内容现位于备份目录 " + path_text(*backup_path) +
                             "，迁移好的新库仍留在临时目录 " + path_text(*tmp_dest) +
                             "，需人工恢复"),
        MigrationFailed::Kind::RollbackFailed};
  }

  MigrateLibraryResult result;
  result.new_lib_root = *new_lib_root;
  result.backup_path = *backup_path;
  result.questions_processed = expected;
  result.warnings = std::move(report->warnings);
  for (std::string& w : kept_warnings) result.warnings.push_back(std::move(w));
  for (std::string& w : *quality) result.warnings.push_back(std::move(w));
  return result;
}

}  // namespace kovrin::app
