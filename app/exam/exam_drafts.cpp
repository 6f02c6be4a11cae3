/*
 * Stores exam plans as draft records and reads records back as plans or list entries. Saving
 * settles the id first, then the directory, the creation time and the text, and writes the file
 * last, so an earlier failure leaves an existing record untouched. Both listings read the same set
 * of records and filter it by status. The archive listing also compares the hashes stored in each
 * record with those in the library index, and still succeeds when the index is of no use.
 */
#include "app/exam/exam_drafts.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/os.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// The last field, the drifted questions, starts out empty; only the archive listing fills it in.
ExamListItem list_item_of(const std::string& id, const ExamManifest& record) {
  return ExamListItem{id,
                      record.plan.name,
                      record.plan.subject,
                      record.plan.total_score,
                      exam_plan_item_count(record.plan),
                      record.status,
                      record.updated_at,
                      std::nullopt};
}

// The current content hashes of `qids`, or none when the index cannot tell: it does not open,
// lists no file at all, or a query fails. The connection is closed before returning.
std::optional<std::map<std::string, std::string>> current_hashes(
    const fs::path& root, const std::vector<std::string>& qids) {
  auto index = open_library_index(root);
  if (!index) return std::nullopt;
  auto any = index_lists_files(*index);
  // An index without files would make every recorded question look missing and so drifted; giving
  // no answer avoids that false report.
  if (!any || !*any) return std::nullopt;
  auto hashes = fetch_content_hashes(*index, qids);
  if (!hashes) return std::nullopt;
  return std::move(*hashes);
}

}  // namespace

std::expected<ExamSaveResult, AppError> save_exam_draft(const std::string& library_root,
                                                        ExamPlanWire plan) {
  const auto fail = [](AppError error) { return std::unexpected(std::move(error)); };
  const std::int64_t now_ms = clock_now_unix_ms();
  if (now_ms < 0) return fail(exam_error("E-CMD-IO", "时钟读取失败: 系统时钟早于 1970-01-01"));
  // Whole seconds, rounded down: 1999 ms becomes 1. The check above has ruled out negative times,
  // so the unsigned cast below keeps the value.
  const std::int64_t now = now_ms / 1000;

  if (!plan.exam_id) {
    plan.exam_id = derive_exam_id(plan.name, plan.subject, static_cast<std::uint64_t>(now));
  }
  // Copied because the plan is moved into the record further down, while the id is still needed
  // for the path and the reply.
  const std::string id = *plan.exam_id;
  // The id becomes part of a file name, so it is checked before any path is built from it or any
  // directory is created.
  if (auto ok = validate_exam_id(id); !ok)
    return fail(exam_error("E-CMD-PARSE", "草稿 id 不合法: " + ok.error()));

  const fs::path root(library_root);
  const fs::path dir = root / "exams";
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated saves pass.
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(exam_error(
        "E-CMD-IO", fmt::format("创建 exams 目录 {} 失败: {}", path_text(dir), ec.message())));
  }
  const fs::path path = exam_record_path(root, id);

  std::int64_t created_at = now;
  // With an old record created at 100, a save at 500 stores 100 as the creation time and 500 as
  // the update time. If there is no old record, or it cannot be read or parsed, both are 500 and
  // the save goes on.
  if (auto old = read_file_bytes(path)) {
    if (auto record = parse_exam_manifest(*old)) created_at = record->created_at;
  }
  const ExamManifest record{ExamStatus::Draft, std::move(plan), created_at, now, {}};
  auto bytes = exam_manifest_to_pretty_json(record);
  if (!bytes)
    return fail(
        exam_error("E-CMD-PARSE", fmt::format("序列化试卷记录失败: {}", bytes.error().message)));
  if (auto written = write_file_atomic(path, *bytes); !written) {
    return fail(exam_error("E-CMD-IO", fmt::format("写试卷记录 {} 失败: {}", path_text(path),
                                                   written.error().message())));
  }
  return ExamSaveResult{id, "exams/" + id + ".json", ExamStatus::Draft, now};
}

std::expected<json::Value, AppError> load_exam_draft(const std::string& library_root,
                                                     const std::string& draft_id) {
  auto record = load_exam_manifest(fs::path(library_root), draft_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return exam_plan_wire_value(record->plan);
}

std::expected<std::vector<ExamListItem>, AppError> exam_draft_items(
    const std::string& library_root) {
  auto records = list_exam_records(fs::path(library_root));
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<ExamListItem> out;
  for (const auto& [id, record] : *records) {
    if (record.status == ExamStatus::Draft) out.push_back(list_item_of(id, record));
  }
  return out;
}

std::expected<std::vector<ExamListItem>, AppError> exam_archive_items(
    const std::string& library_root) {
  const fs::path root(library_root);
  auto records = list_exam_records(root);
  if (!records) return std::unexpected(std::move(records.error()));
  // These pointers refer to elements of the list in records, which must stay alive and unchanged
  // until the last loop is done.
  std::vector<const std::pair<std::string, ExamManifest>*> kept;
  std::set<std::string> recorded;
  for (const auto& entry : *records) {
    if (entry.second.status != ExamStatus::Archived) continue;
    kept.push_back(&entry);
    // The set merges questions shared by several exams, so one index lookup serves all the
    // archives.
    for (const auto& [qid, hash] : entry.second.item_hashes) recorded.insert(qid);
  }
  const auto hashes =
      current_hashes(root, std::vector<std::string>(recorded.begin(), recorded.end()));

  std::vector<ExamListItem> out;
  for (const auto* entry : kept) {
    ExamListItem item = list_item_of(entry->first, entry->second);
    // Without hashes on either side the field stays empty, meaning unknown; an empty list means
    // that the questions were compared and none changed.
    if (hashes && !entry->second.item_hashes.empty()) {
      std::vector<std::string> drifted;
      for (const auto& [qid, hash] : entry->second.item_hashes) {
        const auto now = hashes->find(qid);
        // With q1=a, q2=b and q3=c recorded and q1=a and q2=x in the index, the result is q2,
        // which differs, and q3, which is missing.
        if (now == hashes->end() || now->second != hash) drifted.push_back(qid);
      }
      item.drifted_qids = std::move(drifted);
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<json::Value, AppError> list_exam_drafts(const std::string& library_root) {
  auto items = exam_draft_items(library_root);
  if (!items) return std::unexpected(std::move(items.error()));
  json::Array out;
  for (const auto& item : *items) out.push_back(exam_list_item_value(item));
  return out;
}

std::expected<json::Value, AppError> list_exam_archives(const std::string& library_root) {
  auto items = exam_archive_items(library_root);
  if (!items) return std::unexpected(std::move(items.error()));
  json::Array out;
  // Archive entries have their own encoder, because their reply carries the drift field even when
  // it is null, while draft entries leave it out.
  for (const auto& item : *items) out.push_back(exam_archive_list_item_value(item));
  return out;
}

}  // namespace kovrin::app
