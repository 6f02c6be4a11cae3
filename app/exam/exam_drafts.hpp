// The exam editor's draft and archive commands: `save_exam_draft` stores the plan being edited
// as a draft record, `load_exam_draft` gives back the plan of a stored record, and
// `list_exam_drafts` / `list_exam_archives` list the records of a library, the archives with the
// questions that changed in the library since the exam was composed (`driftedQids`).
//
//   auto saved = kovrin::app::save_exam_draft("/data/数学", std::move(plan));
//   // {examId, "exams/<id>.json", draft, now}, or E-CMD-PARSE "草稿 id 不合法: …"
//   auto archives = kovrin::app::list_exam_archives("/data/数学");   // JSON array
//
// Handlers take decoded arguments and give the reply or the AppError of the record store.
// None keeps state between calls: the records
// in `<library>/exams` are the only state, and no lock is taken (a draft replaces its record
// atomically, so a listing sees the old or the new draft).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_records.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Stores `plan` as a draft: under its own `examId` when it carries one (an empty one
// included), else under an id derived from its name and subject and the current second, which
// the stored plan then carries. The id must pass the exam id rule (E-CMD-PARSE "草稿 id
// 不合法: …"). The plan is not validated. A record already at that path keeps only its
// `createdAt` (when it reads and parses); status, plan and item hashes are replaced. The file
// is replaced atomically, so a failure leaves the old record as it was.
std::expected<ExamSaveResult, AppError> save_exam_draft(const std::string& library_root,
                                                        ExamPlanWire plan);

// The plan of the record `draft_id` as a compact `ExamPlanWire` object, whatever its status.
// Fails with the messages of load_exam_manifest.
std::expected<json::Value, AppError> load_exam_draft(const std::string& library_root,
                                                     const std::string& draft_id);

// The draft records, newest first, as list entries without `driftedQids`.
std::expected<std::vector<ExamListItem>, AppError> exam_draft_items(
    const std::string& library_root);
// The archived records, newest first, each with `driftedQids`: null when the library index
// cannot be opened, lists no file or fails, or when the record has no item hashes; otherwise
// the recorded question ids (ascending) whose current hash is missing or differs.
std::expected<std::vector<ExamListItem>, AppError> exam_archive_items(
    const std::string& library_root);

// The two list commands: JSON arrays of the entries above.
std::expected<json::Value, AppError> list_exam_drafts(const std::string& library_root);
std::expected<json::Value, AppError> list_exam_archives(const std::string& library_root);

}  // namespace kovrin::app
