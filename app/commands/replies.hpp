// The replies of the commands whose result records several commands share: what the window
// shell hands the interface for the exam save, exam bundle export and question save commands
// and for the OCR settings commands.
//
//   kovrin::app::CommandReply r = kovrin::app::respond_save_question_result(save_question(args));
//   // r: {"id":"q1","file":"…","backupPath":null,"reindexed":true,"skipped":0,"duplicateOf":[]}
//   //    or, when the command failed, its failure value unchanged
//
// A reply is the result's compact JSON text (keys in a fixed order, every key written, an
// absent value as null) or the failure value. The interface tells them apart by the reply
// channel, not by the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_records.hpp"
#include "app/library/folders.hpp"
#include "app/library/library_commands.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/questions/save_source.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

// What a command gives back: its result record, or the failure value it made from its
// application error (the error's JSON object).
template <class T>
using CommandOutcome = std::expected<T, json::Value>;

// What the shell sends: the result's compact JSON text, or the failure value.
using CommandReply = std::expected<std::string, json::Value>;

// A handler's result as a command outcome: the failure becomes its JSON object.
template <class T>
CommandOutcome<T> outcome_of(std::expected<T, AppError> result) {
  if (!result) return std::unexpected(serialize_app_error(result.error()));
  return std::move(*result);
}

// The reply of a result that was written to text: the text, or, when the writer refused the
// result, a failed reply whose failure value is the writer's message as a JSON string.
CommandReply command_reply(std::expected<std::string, json::WriteError> written);

struct ExamBundleExportResult {
  std::string out_path;            // key `outPath`
  std::vector<std::string> files;  // "paper.pdf", then "paper.tex" when the TeX source went in
  friend bool operator==(const ExamBundleExportResult&, const ExamBundleExportResult&) = default;
};

// The record of respond_save_question_result's reply.
extern const json::Type<SaveQuestionResult> kSaveQuestionResultJson;

struct OcrSettings {
  std::optional<OcrProvider> active_provider = {};
  std::optional<std::string> removed_provider_notice = {};  // key left out when none
  friend bool operator==(const OcrSettings&, const OcrSettings&) = default;
};

// The records of the two exam replies, for the commands' declared results.
extern const json::Type<ExamSaveResult> kExamSaveResultJson;
extern const json::Type<ExamBundleExportResult> kExamBundleExportResultJson;

// {"examId":…,"examPath":…,"status":"draft"|"archived","updatedAt":…}
CommandReply respond_exam_save_result(CommandOutcome<ExamSaveResult> outcome);
// {"outPath":…,"files":[…]}
CommandReply respond_exam_bundle_export_result(CommandOutcome<ExamBundleExportResult> outcome);
// {"id":…,"file":…,"backupPath":…,"reindexed":…,"skipped":…,"duplicateOf":[…]}, then
// "lintWarnings" and "backupFailure" only when there are any
CommandReply respond_save_question_result(CommandOutcome<SaveQuestionResult> outcome);
// {"enabled":…,"enabled_at":…,"bind":…,"port":…}
// {"active_provider":… or null} followed by "removed_provider_notice" only when there is one
CommandReply respond_ocr_settings(CommandOutcome<OcrSettings> outcome);
extern const json::Type<OcrSettings> kOcrSettingsJson;
// {"schema":…,"modificationTime":…,"folders":[…]} with every folder in its compact form
CommandReply respond_folder_tree(CommandOutcome<FolderTree> outcome);
// {"meta":{…the descriptor…},"path":…}
CommandReply respond_create_library_result(CommandOutcome<CreateLibraryResult> outcome);

}  // namespace kovrin::app
