// The exam record store: one JSON record per composed or drafted exam, `<library>/exams/<id>.json`
// (`ExamManifest`). Its exact pretty form, reading one record, listing all, and creating the
// archived record of a newly composed exam under a fresh id.
//
//   auto created = kovrin::app::create_exam_record(library, std::move(plan), hashes, now);
//   if (!created) return std::unexpected(created.error());  // E-CMD-CONFLICT, E-CMD-IO, …
//   auto record = kovrin::app::load_exam_manifest(library, created->exam_id);
//
// Failures are application errors made by exam_error; the details are quoted below without
// their code. All operations are blocking file operations on the calling thread and take
// no lock: a new record claims its file with exclusive creation and is then put in place by a
// rename, so a reader or a crash never meets a half-written record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_records.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"

namespace kovrin::app {

// A stored exam. Read with members in any order, unknown keys skipped, `itemHashes` optional,
// or as the array [status, plan, createdAt, updatedAt, itemHashes?]. Written pretty with every
// member in this order and `itemHashes` in ascending key order.
struct ExamManifest {
  ExamStatus status = ExamStatus::Draft;
  ExamPlanWire plan;
  std::int64_t created_at = 0;  // seconds since 1970-01-01 UTC of the first write
  std::int64_t updated_at = 0;  // seconds since 1970-01-01 UTC of the last write
  // Question id to the content hash the library index held when the exam was composed.
  std::map<std::string, std::string> item_hashes;

  friend bool operator==(const ExamManifest&, const ExamManifest&) = default;
};

extern const json::Type<ExamManifest> kExamManifestJson;

// `<library>/exams/<id>.json`; the id is not checked.
std::filesystem::path exam_record_path(const std::filesystem::path& library_root,
                                       std::string_view exam_id);

// The record as text (only white space may follow it).
std::expected<ExamManifest, json::Error> parse_exam_manifest(std::string_view text);

// The record in its stored layout: two-space indentation, ": " after keys, empty arrays as []
// and empty objects as {}, no line feed after the last "}". Fails only if the JSON writer does.
std::expected<std::string, json::WriteError> exam_manifest_to_pretty_json(
    const ExamManifest& record);

// Checks the id (E-CMD-PARSE "exam_id 不合法: …") before touching a file, then reads the
// record (E-CMD-IO "读试卷记录 <path> 失败: …", also for bytes that are not UTF-8) and parses
// it (E-CMD-PARSE "解析试卷记录 JSON 失败: …"). The plan's own `examId` is not compared.
std::expected<ExamManifest, AppError> load_exam_manifest(const std::filesystem::path& library_root,
                                                         std::string_view exam_id);

// Every readable record of the library as (file name without ".json", record), larger
// `updatedAt` first, records with equal times in directory order. Only names whose extension
// is exactly "json" count; unreadable or invalid files are skipped silently. No `exams` folder
// (or a file of that name) gives an empty list; a folder that cannot be enumerated gives
// E-CMD-IO "读 exams 目录 <path> 失败: …".
std::expected<std::vector<std::pair<std::string, ExamManifest>>, AppError> list_exam_records(
    const std::filesystem::path& library_root);

// Creates the archived record of a composed exam: `exams` is created if needed, then up to
// three ids are derived from the plan's name and subject with the seeds now, now + 1, now + 2;
// the first whose file can be created exclusively is taken. The plan's `examId` becomes that
// id; `createdAt` and `updatedAt` are `now`. The bytes go to a flushed temporary file that is
// renamed over the claimed one. Gives {id, "exams/<id>.json", archived, now}, or
// E-CMD-CONFLICT "自动生成 exam_id 连续 3 次撞名,请重试" when all three ids are taken; no
// failure leaves a file of this call behind, and an existing record is never opened.
std::expected<ExamSaveResult, AppError> create_exam_record(
    const std::filesystem::path& library_root, ExamPlanWire plan,
    std::map<std::string, std::string> item_hashes, std::int64_t now);

namespace exam_store_testing {
// Called with the claimed path after the claim and with the temporary file before the rename,
// so a test can stop the writer at either point.
struct CreateHooks {
  std::function<void(const std::filesystem::path& claimed)> after_claim;
  std::function<void(const std::filesystem::path& temp)> before_rename;
};
std::expected<ExamSaveResult, AppError> create_exam_record(
    const std::filesystem::path& library_root, ExamPlanWire plan,
    std::map<std::string, std::string> item_hashes, std::int64_t now, const CreateHooks& hooks);
}  // namespace exam_store_testing

}  // namespace kovrin::app
