/*
 * Lists unfinished import batches, dismisses one, and reports which files of an OCR batch could be
 * imported again. Each call opens its own connection and keeps nothing for the next. Listing and
 * dismissing go through open_import_batches_db and report OCR failures. The preview instead checks
 * the index folder and the database file itself, opens read-only, loads the batch and its files,
 * and then goes over the files twice: first to collect the finished ones, then to put each
 * remaining one through file_rule.
 */
#include "app/import_review/import_batch_commands.hpp"

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/db/sqlite.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/ocr_jobs/import_batch_store.hpp"
#include "app/ocr_jobs/ocr_clock.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Shared by the list and the preview, so both row readers get the same columns in the same order.
// The trailing space matters: callers append their WHERE clause directly.
constexpr std::string_view kBatchColumns =
    "SELECT batch_id, source_type, total_files, status, created_at, updated_at, dismissed_at "
    "FROM import_batches ";

constexpr std::string_view kRecoveryCode = "E-CMD-OCR-RECOVERY";

// For failures of a step, such as a database error; the detail is only the message, without the
// code.
AppError recovery_error(std::string detail) {
  return command_error(kRecoveryCode, "errors.ocr.recovery", std::move(detail));
}

// A refusal of the check itself: its detail begins with the code as well, as it always has.
AppError recovery_refusal(std::string_view detail) {
  // Once formatted, the code therefore shows twice: "E-CMD-OCR-RECOVERY: E-CMD-OCR-RECOVERY: …".
  // The tests compare this text exactly.
  std::string text(kRecoveryCode);
  text += ": ";
  text += detail;
  return recovery_error(std::move(text));
}

// Gives one answer for three cases: no index folder, no database file, and no row with this id.
AppError not_found(const std::string& batch_id) {
  return recovery_refusal("未找到导入批次 " + batch_id);
}

// Where an entry of the store stands, looked at without following links.
enum class Entry { Missing, Link, Directory, Regular, Other };

std::expected<Entry, std::error_code> look_at(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // Tested before ec, because a missing path may also set ec; in the other order a missing store
  // could be reported as a read failure.
  if (st.type() == fs::file_type::not_found) return Entry::Missing;
  if (ec) return std::unexpected(ec);
  switch (st.type()) {
    case fs::file_type::symlink:
      return Entry::Link;
    case fs::file_type::directory:
      return Entry::Directory;
    case fs::file_type::regular:
      return Entry::Regular;
    default:
      return Entry::Other;
  }
}

// Judges by the text after the last dot: "c.PNG" gives "png" and passes, "noext" has no dot, and
// ".pdf" is a bare name whose only dot is at position 0, so both are refused.
bool recoverable_extension(const fs::path& canonical) {
  const std::string name = canonical.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // Lowers ASCII letters only, so the result doesn't depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pdf";
}

// Returns the canonical path of a file that can be imported again, or the reason it is skipped.
// The first rule that fails decides the reason, so the order of the checks is visible to the user.
// The sets are only read here; the caller fills them.
std::expected<std::string, std::string> file_rule(const ImportBatchFile& file,
                                                  const std::set<std::string>& done_texts,
                                                  const std::set<std::string>& done_canonical,
                                                  const std::set<std::string>& seen) {
  const fs::path path(file.file_path);
  // A relative path would be resolved against the process's current folder, which need not be the
  // one the import used.
  if (!path.is_absolute()) return std::unexpected("原始路径不是绝对路径，无法安全恢复");
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // Makes sure the reason has a system message even when the missing file was reported without
    // an error code.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected("原始文件不存在或不可访问：" + ec.message());
  }
  // Has to come before canonical, which would follow the link and hide it.
  if (st.type() == fs::file_type::symlink)
    return std::unexpected("原始路径是符号链接，拒绝自动重用");
  if (st.type() != fs::file_type::regular) return std::unexpected("原始路径不是普通文件");
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected("无法解析原始文件路径：" + ec.message());
  // This rule and the extension rule look at the resolved path, so a linked parent folder is
  // judged by where it leads.
  if (is_sensitive_source_path(canonical))
    return std::unexpected("原始路径位于敏感文件位置，拒绝重新导入");
  if (!recoverable_extension(canonical))
    return std::unexpected("仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入");
  const std::string text = canonical.string();
  // Either match is enough: with /in/a.pdf done, a second /in/a.pdf matches by its stored text and
  // /in/./a.pdf by its canonical path.
  if (done_texts.contains(file.file_path) || done_canonical.contains(text))
    return std::unexpected("同一原始文件已完成，避免重复调用 OCR 或 AI");
  if (seen.contains(text)) return std::unexpected("与本批未完成文件重复，避免重复调用 OCR 或 AI");
  return text;
}

}  // namespace

std::expected<std::vector<ImportBatch>, AppError> import_batch_list_unfinished(
    const std::string& lib_path) {
  auto db = open_import_batches_db(fs::path(lib_path));
  if (!db) return std::unexpected(ocr_failed_app_error(std::move(db.error())));
  // The status is compared exactly, so "completed_with_errors" still counts as unfinished.
  auto st = db->prepare(std::string(kBatchColumns) +
                        "WHERE status != 'completed' AND dismissed_at IS NULL "
                        "ORDER BY created_at");
  if (!st) return std::unexpected(ocr_failed_app_error(batch_db_error(st.error())));
  auto rows = collect_import_batch_rows(*st);
  if (!rows) return std::unexpected(ocr_failed_app_error(batch_db_error(rows.error())));
  return std::move(*rows);
}

// An empty list gives "[]"; commas go only before the second and later batches.
std::string import_batch_list_text(const std::vector<ImportBatch>& batches) {
  std::string out = "[";
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_import_batch(batches[i]);
  }
  return out + "]";
}

std::expected<void, AppError> import_batch_dismiss(const std::string& lib_path,
                                                   const std::string& batch_id) {
  auto db = open_import_batches_db(fs::path(lib_path));
  if (!db) return std::unexpected(ocr_failed_app_error(std::move(db.error())));
  // Read before the statement is prepared, so a failing clock leaves the row as it was.
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto st = db->prepare(
      "UPDATE import_batches SET dismissed_at = ?1, updated_at = ?1 WHERE batch_id = ?2");
  if (!st) return std::unexpected(ocr_failed_app_error(batch_db_error(st.error())));
  // Gathers the three database steps so that the first failure ends them and is turned into an
  // AppError in one place. The time is bound once, and ?1 fills both columns with the same second.
  auto run = [&]() -> std::expected<void, DbError> {
    if (auto b = st->bind_int(1, *now); !b) return b;
    if (auto b = st->bind_text(2, batch_id); !b) return b;
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    return {};
  };
  if (auto r = run(); !r) return std::unexpected(ocr_failed_app_error(batch_db_error(r.error())));
  return {};
}

std::expected<json::Value, AppError> import_batch_recovery_preview(const std::string& lib_path,
                                                                   const std::string& batch_id) {
  // Each level is looked at before the database is opened, so a missing folder or file becomes
  // "not found" and a link is refused, not followed.
  const fs::path index = fs::path(lib_path) / ".index";
  auto index_entry = look_at(index);
  if (!index_entry)
    return std::unexpected(
        recovery_error("读取导入批次索引目录失败：" + index_entry.error().message()));
  switch (*index_entry) {
    case Entry::Missing:
      return std::unexpected(not_found(batch_id));
    case Entry::Link:
      return std::unexpected(recovery_error("导入批次索引目录不能是符号链接"));
    case Entry::Directory:
      break;
    default:
      return std::unexpected(recovery_error("导入批次索引路径不是目录"));
  }
  const fs::path db_path = index / "import-batches.sqlite3";
  auto db_entry = look_at(db_path);
  if (!db_entry)
    return std::unexpected(
        recovery_error("读取导入批次数据库路径失败：" + db_entry.error().message()));
  switch (*db_entry) {
    case Entry::Missing:
      return std::unexpected(not_found(batch_id));
    case Entry::Link:
      return std::unexpected(recovery_error("导入批次数据库不能是符号链接"));
    case Entry::Regular:
      break;
    default:
      return std::unexpected(recovery_error("导入批次数据库不是普通文件"));
  }
  auto db = Connection::open(db_path, OpenOptions{.read_only = true});
  if (!db) return std::unexpected(recovery_error(batch_db_error(db.error())));

  auto st = db->prepare(std::string(kBatchColumns) + "WHERE batch_id = ?1");
  if (!st) return std::unexpected(recovery_error(batch_db_error(st.error())));
  if (auto b = st->bind_text(1, batch_id); !b)
    return std::unexpected(recovery_error(batch_db_error(b.error())));
  auto row = st->step();
  if (!row) return std::unexpected(recovery_error(batch_db_error(row.error())));
  // A step that works but yields no row means the id is unknown; a failed step was handled just
  // above.
  if (!*row) return std::unexpected(not_found(batch_id));
  auto batch = import_batch_from_row(*st);
  if (!batch) return std::unexpected(recovery_error(batch_db_error(batch.error())));
  if (batch->source_type != "ocr")
    return std::unexpected(
        recovery_refusal("批次 " + batch_id + " 不是 OCR 来源，不能检查 OCR 恢复条件"));

  auto files = load_batch_files(*db, batch_id);
  if (!files) return std::unexpected(recovery_error(std::move(files.error())));

  // Finished files are collected in a pass of their own, because a finished row may come after an
  // unfinished row for the same file.
  std::set<std::string> done_texts;
  std::set<std::string> done_canonical;
  for (const ImportBatchFile& f : *files) {
    if (f.status != BatchFileStatus::Done) continue;
    done_texts.insert(f.file_path);
    const fs::path p(f.file_path);
    // A relative or no longer resolvable finished path still counts through its stored text.
    if (!p.is_absolute()) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (!ec) done_canonical.insert(canonical.string());
  }

  std::set<std::string> seen;
  json::Array recoverable;
  json::Array skipped;
  for (const ImportBatchFile& f : *files) {
    if (f.status == BatchFileStatus::Done) continue;
    auto decided = file_rule(f, done_texts, done_canonical, seen);
    if (!decided) {
      skipped.push_back(json::Object{{"path", f.file_path}, {"reason", decided.error()}});
      continue;
    }
    // Copied into the set before the next line moves the string away; the other order would record
    // a moved-from string. Only accepted files get here, so the first of two duplicates wins.
    seen.insert(*decided);
    recoverable.push_back(std::move(*decided));
  }
  // Recoverable entries hold canonical paths, while skipped ones hold the path as stored in the
  // batch.
  return json::Value(json::Object{{"batchId", batch_id},
                                  {"requiresExplicitStart", true},
                                  {"recoverablePaths", std::move(recoverable)},
                                  {"skippedFiles", std::move(skipped)}});
}

}  // namespace kovrin::app
