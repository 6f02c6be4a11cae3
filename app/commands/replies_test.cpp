/*
 * Checks the replies mainly by their exact output bytes, which pins key order, nulls and left-out
 * keys. A typical case builds a record by hand, runs it through a respond function and flattens
 * the reply with one helper, whose prefix keeps a failure from passing for a result. One shared
 * failure value serves the cases about failed commands. The conversions of a handler's error and
 * of a writer's error are tested directly. The paths are plain strings, and no file is opened
 * here.
 */
#include "app/commands/replies.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

// The reply's text, or "failed: " and the failure value's compact JSON.
std::string shown(const CommandReply& r) {
  if (r) return *r;
  // The fallback `?` covers a failure value that itself cannot be written, so the helper never
  // dereferences an empty result.
  auto text = json::to_text(r.error());
  return "failed: " + (text ? *text : "?");
}

// The order of the keys matters, because failed replies are compared as text with `kind` first.
const json::Value kFailure =
    json::Object{{"kind", "command"}, {"code", "E-CMD-X"}, {"messageKey", "errors.x"}};

TEST(CommandReplies, ExamSaveResult) {
  EXPECT_EQ(
      shown(respond_exam_save_result(
          ExamSaveResult{"e1", "/lib/exams/e1.json", ExamStatus::Draft, 1714550400})),
      R"({"examId":"e1","examPath":"/lib/exams/e1.json","status":"draft","updatedAt":1714550400})");
  // A negative time goes out as it is: -1 stays a number and is not turned into null.
  EXPECT_EQ(shown(respond_exam_save_result(ExamSaveResult{"e2", "p", ExamStatus::Archived, -1})),
            R"({"examId":"e2","examPath":"p","status":"archived","updatedAt":-1})");
}

TEST(CommandReplies, OcrSettingsLeaveOutAnAbsentNotice) {
  EXPECT_EQ(shown(respond_ocr_settings(OcrSettings{})), R"({"active_provider":null})");
  EXPECT_EQ(shown(respond_ocr_settings(OcrSettings{{OcrProvider{OcrProviderKind::Mathpix, ""}}})),
            R"({"active_provider":{"kind":"mathpix"}})");
  EXPECT_EQ(
      shown(respond_ocr_settings(
          OcrSettings{{OcrProvider{OcrProviderKind::Custom, "自建"}}, "原服务已下线"})),
      R"({"active_provider":{"kind":"custom","name":"自建"},"removed_provider_notice":"原服务已下线"})");
  // Omission depends on the optional being unset, not on its text: an empty string is still a
  // notice, so the key stays.
  EXPECT_EQ(shown(respond_ocr_settings(OcrSettings{std::nullopt, ""})),
            R"({"active_provider":null,"removed_provider_notice":""})");
}

TEST(CommandReplies, ExamBundleExportResult) {
  EXPECT_EQ(shown(respond_exam_bundle_export_result(
                ExamBundleExportResult{"/out/期中.zip", {"paper.pdf"}})),
            R"({"outPath":"/out/期中.zip","files":["paper.pdf"]})");
  EXPECT_EQ(shown(respond_exam_bundle_export_result(
                ExamBundleExportResult{"/o.zip", {"paper.pdf", "paper.tex"}})),
            R"({"outPath":"/o.zip","files":["paper.pdf","paper.tex"]})");
  EXPECT_EQ(shown(respond_exam_bundle_export_result(ExamBundleExportResult{"", {}})),
            R"({"outPath":"","files":[]})");
}

TEST(CommandReplies, SaveQuestionResult) {
  // Members not named take their defaults, giving null for the backup, 0 for `skipped` and `[]`
  // for the duplicates; the two optional keys at the end do not appear.
  EXPECT_EQ(
      shown(respond_save_question_result(
          SaveQuestionResult{.id = "q1", .file = "/lib/items/q1.q", .reindexed = true})),
      R"({"id":"q1","file":"/lib/items/q1.q","backupPath":null,"reindexed":true,"skipped":0,"duplicateOf":[]})");
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit count. Going through a double
  // would round it to 18446744073709551616, and a signed 64-bit number would turn it into -1.
  EXPECT_EQ(
      shown(respond_save_question_result(
          SaveQuestionResult{.id = "q1",
                             .file = "f",
                             .backup_path = "/lib/.index/backup/q1/20240501080000000000.kvq",
                             .reindexed = false,
                             .skipped = 18446744073709551615u,
                             .duplicate_of = {"q2", "q3"}})),
      R"({"id":"q1","file":"f","backupPath":"/lib/.index/backup/q1/20240501080000000000.kvq",)"
      R"("reindexed":false,"skipped":18446744073709551615,"duplicateOf":["q2","q3"]})");
}

TEST(CommandReplies, FolderTreeWritesEveryKeyOfEveryFolder) {
  EXPECT_EQ(shown(respond_folder_tree(FolderTree{"0.2", "2025-03-01T08:05:09Z", {}})),
            R"({"schema":"0.2","modificationTime":"2025-03-01T08:05:09Z","folders":[]})");
  FolderNode leaf{
      .id = "b", .name = "乙", .description = "", .tags = {}, .items = {}, .children = {}};
  // `q2` before `q1` shows that items keep their stored order instead of being sorted, and the
  // child checks that empty strings and lists are still written one level down.
  FolderNode top{.id = "a",
                 .name = "甲",
                 .description = "说明",
                 .tags = {"t"},
                 .items = {"q2", "q1"},
                 .children = {leaf}};
  EXPECT_EQ(shown(respond_folder_tree(FolderTree{"0.2", "t", {top}})),
            R"({"schema":"0.2","modificationTime":"t","folders":[{"id":"a","name":"甲",)"
            R"("description":"说明","tags":["t"],"items":["q2","q1"],"children":[{"id":"b",)"
            R"("name":"乙","description":"","tags":[],"items":[],"children":[]}]}]})");
  EXPECT_EQ(shown(respond_folder_tree(std::unexpected(kFailure))),
            R"(failed: {"kind":"command","code":"E-CMD-X","messageKey":"errors.x"})");
}

TEST(CommandReplies, CreateLibraryResultCarriesTheDescriptorAndPath) {
  LibraryMeta meta{.schema = "0.2",
                   .id = "lib_ssfqgl",
                   .name = "数学",
                   .subject = "数学",
                   .stage = "高中",
                   .created_at = "2025-03-01T08:05:09Z",
                   .uuid = "3f2b1c4d-0000-4000-8000-000000000001",
                   .legacy_id = std::nullopt};
  // An absent legacy id comes out as null inside `meta`, and the path sits beside the descriptor,
  // not in it.
  EXPECT_EQ(shown(respond_create_library_result(CreateLibraryResult{meta, "/data/数学.library"})),
            R"({"meta":{"schema":"0.2","id":"lib_ssfqgl","name":"数学","subject":"数学",)"
            R"("stage":"高中","createdAt":"2025-03-01T08:05:09Z",)"
            R"("uuid":"3f2b1c4d-0000-4000-8000-000000000001","legacyId":null},)"
            R"("path":"/data/数学.library"})");
}

TEST(CommandReplies, OutcomeOfAFailedHandlerIsTheErrorsJsonObject) {
  const AppError e = command_error("E-CMD-IO", "errors.cmd.io", "磁盘坏了");
  // The expected type is spelled out because a bare unexpected value gives outcome_of no result
  // type to deduce.
  auto outcome = outcome_of(std::expected<FolderTree, AppError>(std::unexpected(e)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), serialize_app_error(e));
}

TEST(CommandReplies, AFailedCommandRepliesItsFailureValueUnchanged) {
  // One expected text serves four reply functions: the failure must look the same whichever result
  // type the command had.
  const std::string failed = "failed: " + *json::to_text(kFailure);
  EXPECT_EQ(shown(respond_exam_save_result(std::unexpected(kFailure))), failed);
  EXPECT_EQ(shown(respond_ocr_settings(std::unexpected(kFailure))), failed);
  EXPECT_EQ(shown(respond_exam_bundle_export_result(std::unexpected(kFailure))), failed);
  EXPECT_EQ(shown(respond_save_question_result(std::unexpected(kFailure))), failed);
}

TEST(CommandReplies, AWriterFailureBecomesTheFailureValueAsAString) {
  const CommandReply refused = command_reply(std::unexpected(json::WriteError{"cannot write NaN"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), json::Value("cannot write NaN"));
  EXPECT_EQ(command_reply(std::string(R"({"a":1})")), CommandReply(R"({"a":1})"));
}

// A reply is a function of the record alone: an equal record that got there another way
// (members filled, then emptied again) gives the same bytes, and so does every later reply of
// it, whatever was replied in between.
TEST(CommandReplies, SameRecordSameBytes) {
  const SaveQuestionResult fresh{.id = "q", .file = "f", .reindexed = true, .skipped = 2};
  SaveQuestionResult worked{.id = "q-old",
                            .file = "f",
                            .backup_path = "/lib/.index/backup/q/1.kvq",
                            .reindexed = false,
                            .skipped = 9,
                            .duplicate_of = {"q2", "q3"}};
  // After these steps the two records compare equal, though `worked` may still hold storage from
  // its earlier contents; such leftovers must not show in the text.
  worked.id = "q";
  worked.backup_path.reset();
  worked.reindexed = true;
  worked.skipped = 2;
  worked.duplicate_of.clear();
  // Stops the case if the records differ, since the byte comparisons below rest on their being
  // equal.
  ASSERT_EQ(worked, fresh);

  const std::string bytes =
      R"({"id":"q","file":"f","backupPath":null,"reindexed":true,"skipped":2,"duplicateOf":[]})";
  EXPECT_EQ(shown(respond_save_question_result(fresh)), bytes);
  // Other replies in between: other records, another reply kind, a failure.
  EXPECT_NE(shown(respond_save_question_result(SaveQuestionResult{
                .id = "q9", .file = "g", .backup_path = "b", .duplicate_of = {"x"}})),
            bytes);
  EXPECT_NE(shown(respond_exam_save_result(ExamSaveResult{"e1", "p", ExamStatus::Draft, 1})),
            bytes);
  EXPECT_NE(shown(respond_save_question_result(std::unexpected(kFailure))), bytes);
  // Repeating both records after the other replies would expose state carried over from one call
  // to the next.
  EXPECT_EQ(shown(respond_save_question_result(worked)), bytes);
  EXPECT_EQ(shown(respond_save_question_result(fresh)), bytes);
}

}  // namespace
}  // namespace kovrin::app
