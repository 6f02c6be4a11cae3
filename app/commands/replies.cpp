/*
 * Turns command outcomes into the text or failure value that the shell sends. Constant field
 * tables tie record members to JSON keys, and their row order is the key order of the output. A
 * respond function passes a failed outcome on untouched; otherwise it writes the record through
 * its table, or drives a writer by hand for folder trees and new libraries. The written text then
 * goes through command_reply, where a writer error becomes a failure too.
 */
#include "app/commands/replies.hpp"

#include "app/library/descriptor.hpp"
#include "app/library/folder_tree.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// The string is the key the interface sees, so renaming a member leaves the text alone, while
// changing a string or the row order does not.
constexpr json::FieldDesc kExamSaveFields[] = {
    json::field<&ExamSaveResult::exam_id>("examId"),
    json::field<&ExamSaveResult::exam_path>("examPath"),
    json::field<&ExamSaveResult::status>("status", kExamStatusJson),
    json::field<&ExamSaveResult::updated_at>("updatedAt"),
};
constexpr json::FieldDesc kExamBundleExportFields[] = {
    json::field<&ExamBundleExportResult::out_path>("outPath"),
    json::field<&ExamBundleExportResult::files>("files"),
};

}  // namespace

// Defined outside the unnamed namespaces because the header declares it extern; that earlier
// declaration gives this constexpr object the external linkage it would otherwise lack.
constexpr json::Type<ExamSaveResult> kExamSaveResultJson =
    json::record<ExamSaveResult>("ExamSaveResult", kExamSaveFields);
constexpr json::Type<ExamBundleExportResult> kExamBundleExportResultJson =
    json::record<ExamBundleExportResult>("ExamBundleExportResult", kExamBundleExportFields);

namespace {

constexpr json::FieldDesc kLintItemFields[] = {
    json::field<&LintItem::rule>("rule"),
    json::field<&LintItem::severity>("severity"),
    json::field<&LintItem::line>("line"),
    json::field<&LintItem::message>("message"),
};
// The question-format library's own finding (its line a u32), apart from the candidates' form.
constexpr auto kLintItem = json::record<LintItem>("LintWarning", kLintItemFields);
constexpr auto kLintItems = json::list_of(kLintItem);

// With no omit option, an absent `backup_path` is still written, as null. The last two keys vanish
// when there is nothing to report, so a plain save ends at `duplicateOf`.
constexpr json::FieldDesc kSaveQuestionFields[] = {
    json::field<&SaveQuestionResult::id>("id"),
    json::field<&SaveQuestionResult::file>("file"),
    json::field<&SaveQuestionResult::backup_path>("backupPath"),
    json::field<&SaveQuestionResult::reindexed>("reindexed"),
    json::field<&SaveQuestionResult::skipped>("skipped"),
    json::field<&SaveQuestionResult::duplicate_of>("duplicateOf"),
    json::field<&SaveQuestionResult::lint_warnings>(
        "lintWarnings", kLintItems, {.has_default = true, .omit = json::Omit::if_empty}),
    json::field<&SaveQuestionResult::backup_failure>(
        "backupFailure", {.has_default = true, .omit = json::Omit::if_none}),
};
constexpr auto kSaveQuestion =
    json::record<SaveQuestionResult>("SaveQuestionResult", kSaveQuestionFields);

constexpr auto kOptionalOcrProvider = json::optional_of(kOcrProviderJson);
constexpr json::FieldDesc kOcrSettingsFields[] = {
    json::field<&OcrSettings::active_provider>("active_provider", kOptionalOcrProvider),
    json::field<&OcrSettings::removed_provider_notice>("removed_provider_notice",
                                                       {.omit = json::Omit::if_none}),
};

// The compact text that `write` produces, or the writer's error.
template <class F>
std::expected<std::string, json::WriteError> compact_text(F write) {
  // The writer fills `out`, so `out` must outlive it, and the text counts only once finish
  // succeeds; on an error the partial text is dropped.
  std::string out;
  json::Writer w(out);
  write(w);
  if (auto done = w.finish(); !done) return std::unexpected(done.error());
  return out;
}

template <class T>
CommandReply respond(const CommandOutcome<T>& outcome, const json::Type<T>& type) {
  // A failure returns here without going through the writer, so it stays the JSON value the
  // command made.
  if (!outcome) return std::unexpected(outcome.error());
  return command_reply(json::to_text(*outcome, type));
}

}  // namespace

constexpr json::Type<SaveQuestionResult> kSaveQuestionResultJson = kSaveQuestion;
constinit const json::Type<OcrSettings> kOcrSettingsJson =
    json::record<OcrSettings>("OcrSettings", kOcrSettingsFields);

CommandReply command_reply(std::expected<std::string, json::WriteError> written) {
  if (!written) return std::unexpected(json::Value(std::move(written.error().message)));
  return std::move(*written);
}

CommandReply respond_exam_save_result(CommandOutcome<ExamSaveResult> outcome) {
  return respond(outcome, kExamSaveResultJson);
}

CommandReply respond_exam_bundle_export_result(CommandOutcome<ExamBundleExportResult> outcome) {
  return respond(outcome, kExamBundleExportResultJson);
}

CommandReply respond_save_question_result(CommandOutcome<SaveQuestionResult> outcome) {
  return respond(outcome, kSaveQuestion);
}

CommandReply respond_ocr_settings(CommandOutcome<OcrSettings> outcome) {
  return respond(outcome, kOcrSettingsJson);
}

CommandReply respond_folder_tree(CommandOutcome<FolderTree> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The lambda borrows `outcome` by reference, which holds because compact_text calls it before
  // returning.
  return command_reply(compact_text([&](json::Writer& w) { write_folder_tree(w, *outcome); }));
}

CommandReply respond_create_library_result(CommandOutcome<CreateLibraryResult> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return command_reply(compact_text([&](json::Writer& w) {
    // Each key call must be followed by one value; the descriptor serializer supplies the one for
    // `meta` as a nested object.
    w.begin_object();
    w.key("meta");
    serialize_library_meta(outcome->meta, w);
    w.key("path");
    w.string(outcome->path);
    w.end_object();
  }));
}

}  // namespace kovrin::app
