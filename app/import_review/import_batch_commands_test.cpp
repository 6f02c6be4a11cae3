/*
 * Runs the list, dismiss and preview commands against a real SQLite store in a temporary folder.
 * The fixture lets the program create the store, plants rows with the sqlite3 program, and
 * compares replies and errors as whole texts. Where a command must write, or must leave the store
 * alone, the tests read the database again through sqlite3 and not through the code under test.
 */
#include "app/import_review/import_batch_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ocr_jobs/import_batch_store.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::sqlite_cli;

// Returns what the command prints, with its final newline, or an empty string when it can't be
// started.
std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The library sits one level below the temporary folder, so tests can put source files and moved
// stores beside it.
class ImportBatchCommands : public ::testing::Test {
 protected:
  // Creates the library folder but no .index, so each test begins without a store.
  void SetUp() override {
    root_ = dir_.path() / "lib";
    fs::create_directories(root_);
  }
  fs::path db_path() const { return root_ / ".index" / "import-batches.sqlite3"; }
  // The store made by the program, rows planted by the sqlite3 program.
  void plant(const std::string& sql) {
    // Opening first creates the tables the SQL needs. An ASSERT in a helper ends only the helper,
    // so the test itself goes on after a failure here.
    ASSERT_TRUE(open_import_batches_db(root_));
    // An insert or update prints nothing, so any output counts as an error.
    ASSERT_EQ(sqlite_cli(db_path(), sql), "");
  }
  // Uses one number for both created_at and updated_at, sets total_files to 1 however many files
  // are added, and leaves dismissed_at NULL. Values go into the SQL unescaped, so ids and paths
  // must not contain a single quote.
  void batch(const std::string& id, const std::string& status, int created,
             const std::string& source = "ocr") {
    plant("INSERT INTO import_batches VALUES ('" + id + "','" + source + "',1,'" + status + "'," +
          std::to_string(created) + "," + std::to_string(created) + ",NULL);");
  }
  void file(const std::string& id, int index, const std::string& path, const std::string& status) {
    plant("INSERT INTO import_batch_files VALUES ('" + id + "'," + std::to_string(index) + ",'" +
          path + "','" + status + "',NULL,NULL,1,1);");
  }
  // A failed listing is recorded as a test failure and then returned as an empty list, so the
  // caller's comparison still runs.
  std::vector<std::string> listed() {
    auto list = import_batch_list_unfinished(root_.string());
    EXPECT_TRUE(list) << (list ? "" : fmt_app_error(list.error()));
    std::vector<std::string> ids;
    if (list)
      for (const auto& b : *list) ids.push_back(b.batch_id);
    return ids;
  }
  // Gives the error or the JSON as one string, so a test can compare either outcome the same way.
  std::string preview_text(const std::string& id) {
    auto p = import_batch_recovery_preview(root_.string(), id);
    if (!p) return fmt_app_error(p.error());
    return json::to_text(*p).value();
  }

  kovrin::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(ImportBatchCommands, ListCreatesTheStoreOrdersByCreationAndLeavesOutCompletedAndDismissed) {
  // The first call runs on a library without a store, which the listing has to create.
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  // Planted newest first, so the order early (100), late (300) can only come from sorting by
  // creation time.
  batch("late", "processing", 300);
  batch("early", "completed_with_errors", 100);
  batch("done", "completed", 200);
  batch("gone", "processing", 50);
  // "gone" is the oldest and unfinished, so only its dismissal can keep it out of the list.
  plant("UPDATE import_batches SET dismissed_at=60 WHERE batch_id='gone';");
  EXPECT_EQ(listed(), (std::vector<std::string>{"early", "late"}));
  auto list = import_batch_list_unfinished(root_.string());
  ASSERT_TRUE(list);
  // Fixes the exact JSON, including the key order and the null of dismissedAt.
  EXPECT_EQ(
      import_batch_list_text(*list),
      R"([{"batchId":"early","sourceType":"ocr","totalFiles":1,"status":"completed_with_errors",)"
      R"("createdAt":100,"updatedAt":100,"dismissedAt":null},{"batchId":"late","sourceType":"ocr",)"
      R"("totalFiles":1,"status":"processing","createdAt":300,"updatedAt":300,"dismissedAt":null}])");
}

TEST_F(ImportBatchCommands, DismissThenListLeavesTheBatchOutAndASecondDismissTakesTheLaterTime) {
  batch("b1", "processing", 10);
  batch("b2", "processing", 20);
  // The clock counts milliseconds and the store keeps seconds: 1700000000500 would be stored as
  // 1700000000.
  ScopedFakeClock clock(1700000000500);
  ASSERT_TRUE(import_batch_dismiss(root_.string(), "b1"));
  EXPECT_EQ(listed(), std::vector<std::string>{"b2"});
  clock.set(1700000100000);
  ASSERT_TRUE(import_batch_dismiss(root_.string(), "b1"));
  // The second dismissal replaced the first time: 1700000100000 ms gives 1700000100 in both
  // columns.
  EXPECT_EQ(sqlite_cli(db_path(),
                       "SELECT dismissed_at, updated_at FROM import_batches WHERE "
                       "batch_id='b1';"),
            "1700000100|1700000100\n");
  // An id without a row succeeds and changes nothing.
  ASSERT_TRUE(import_batch_dismiss(root_.string(), "nobody"));
  // Only b2 is left undismissed, so the unknown id touched no row.
  EXPECT_EQ(
      sqlite_cli(db_path(), "SELECT count(*) FROM import_batches WHERE dismissed_at IS NULL;"),
      "1\n");
}

TEST_F(ImportBatchCommands, AClockAtTheEpochFailsTheDismissWithTheClockDetail) {
  batch("b1", "processing", 10);
  ScopedFakeClock clock(0);
  auto r = import_batch_dismiss(root_.string(), "b1");
  ASSERT_FALSE(r);
  // The clock's own code and text appear inside the OCR failure, which supplies the outer code.
  EXPECT_EQ(fmt_app_error(r.error()),
            "E-CMD-OCR-FAILED: OCR 识别失败：E-CMD-OCR-CLOCK: 读取系统时间失败（时钟为 Unix "
            "纪元起点）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试");
  // IFNULL makes the empty column visible, since sqlite3 prints NULL as nothing by default.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT IFNULL(dismissed_at,'NULL') FROM import_batches;"),
            "NULL\n");
}

TEST_F(ImportBatchCommands, AStoreThatCannotBeCreatedIsAnOcrFailure) {
  // A plain file where the index folder belongs makes creating the folder fail.
  kovrin::testing::write_file(root_ / ".index", "a file, not a folder");
  auto r = import_batch_list_unfinished(root_.string());
  ASSERT_FALSE(r);
  // Only the beginning is compared; what follows is the detail of the failure.
  EXPECT_TRUE(fmt_app_error(r.error()).starts_with(
      "E-CMD-OCR-FAILED: OCR 识别失败：创建导入批次索引目录失败："))
      << fmt_app_error(r.error());
}

// Goes through the three ways to be not found in turn: no index folder, an empty one, and a store
// without the row. The text must be the same each time.
TEST_F(ImportBatchCommands, PreviewOfAMissingStoreIsNotFoundAndCreatesNothing) {
  EXPECT_EQ(preview_text("b9"), "E-CMD-OCR-RECOVERY: E-CMD-OCR-RECOVERY: 未找到导入批次 b9");
  EXPECT_FALSE(fs::exists(root_ / ".index"));
  fs::create_directories(root_ / ".index");
  EXPECT_EQ(preview_text("b9"), "E-CMD-OCR-RECOVERY: E-CMD-OCR-RECOVERY: 未找到导入批次 b9");
  // Opening a database for writing would have created the file here.
  EXPECT_FALSE(fs::exists(db_path()));
  batch("b1", "processing", 1);
  EXPECT_EQ(preview_text("b9"), "E-CMD-OCR-RECOVERY: E-CMD-OCR-RECOVERY: 未找到导入批次 b9");
}

TEST_F(ImportBatchCommands, PreviewRefusesALinkedOrMisplacedStore) {
  batch("b1", "processing", 1);
  const fs::path real_db = dir_.path() / "elsewhere.sqlite3";
  // The moved file is still a valid database that holds b1, so only the link check can refuse it.
  fs::rename(db_path(), real_db);
  fs::create_symlink(real_db, db_path());
  EXPECT_EQ(preview_text("b1"), "E-CMD-OCR-RECOVERY: 导入批次数据库不能是符号链接");
  fs::remove(db_path());
  fs::create_directory(db_path());
  EXPECT_EQ(preview_text("b1"), "E-CMD-OCR-RECOVERY: 导入批次数据库不是普通文件");
  // The folder now has no database, so the messages below have to come from the check on .index,
  // which runs first.
  fs::remove(db_path());
  fs::rename(root_ / ".index", dir_.path() / "index-real");
  fs::create_directory_symlink(dir_.path() / "index-real", root_ / ".index");
  EXPECT_EQ(preview_text("b1"), "E-CMD-OCR-RECOVERY: 导入批次索引目录不能是符号链接");
  fs::remove(root_ / ".index");
  kovrin::testing::write_file(root_ / ".index", "x");
  EXPECT_EQ(preview_text("b1"), "E-CMD-OCR-RECOVERY: 导入批次索引路径不是目录");
}

// The source type is compared exactly, so "OCR" in capitals is refused although the letters are
// the same.
TEST_F(ImportBatchCommands, PreviewRefusesABatchNotExactlyFromOcr) {
  batch("b1", "processing", 1, "OCR");
  EXPECT_EQ(preview_text("b1"),
            "E-CMD-OCR-RECOVERY: E-CMD-OCR-RECOVERY: 批次 b1 不是 OCR 来源，不能检查 OCR 恢复条件");
}

// Plants fifteen files in one batch: one done, three recoverable and eleven skipped, with at least
// one for each reason the test names.
TEST_F(ImportBatchCommands, RecoveryTableOfLinksRelativePathsDuplicatesCredentialsAndExtensions) {
  const fs::path in = dir_.path() / "in";
  for (const char* name : {"a.pdf", "b.pdf", "c.PNG", "d.tiff", "noext", ".pdf", "e.jpg"})
    kovrin::testing::write_file(in / name, "x");
  // Exists and has an allowed extension, so only its place under .ssh can cause the refusal.
  kovrin::testing::write_file(dir_.path() / "home" / ".ssh" / "scan.pdf", "x");
  fs::create_symlink(in / "b.pdf", in / "link.pdf");
  const std::string i = in.string();
  batch("b1", "completed_with_errors", 1);
  struct Row {
    std::string path;
    std::string status;
  };
  const std::vector<Row> rows = {
      {i + "/a.pdf", "done"},
      {i + "/a.pdf", "failed"},        // the done file by its stored text
      {i + "/./a.pdf", "failed"},      // the done file by its canonical path
      {"in/b.pdf", "pending"},         // relative
      {i + "/link.pdf", "failed"},     // a real symbolic link
      {i + "/b.pdf", "failed"},        // recoverable
      {i + "/./b.pdf", "processing"},  // the same file again
      {i + "/missing.pdf", "failed"},  // not there
      {(dir_.path() / "home/.ssh/scan.pdf").string(), "failed"},
      {i + "/c.PNG", "failed"},  // recoverable: extensions in any case
      {i + "/d.tiff", "failed"},
      {i + "/noext", "failed"},
      {i + "/.pdf", "failed"},
      {i, "failed"},              // a folder
      {i + "/e.jpg", "pending"},  // recoverable
  };
  // The position in the table becomes the file index. That order matters for the two b.pdf rows:
  // index 5 is accepted and index 6 is then the duplicate.
  for (std::size_t n = 0; n < rows.size(); ++n)
    file("b1", static_cast<int>(n), rows[n].path, rows[n].status);

  auto p = import_batch_recovery_preview(root_.string(), "b1");
  ASSERT_TRUE(p) << fmt_app_error(p.error());
  // The canonical folder as the system's realpath reports it.
  std::string canon = shell_output("realpath '" + in.string() + "'");
  // The newline has to go before file names are appended. The temporary folder may itself lie
  // behind a link, so recoverable paths are built on this result and not on the stored prefix.
  ASSERT_TRUE(canon.ends_with("\n"));
  canon.pop_back();
  json::Array skipped;
  // Adds an expected entry with the path as planted; the calls follow the order of the rows above.
  auto skip = [&](const std::string& path, const std::string& reason) {
    skipped.push_back(json::Object{{"path", path}, {"reason", reason}});
  };
  skip(i + "/a.pdf", "同一原始文件已完成，避免重复调用 OCR 或 AI");
  skip(i + "/./a.pdf", "同一原始文件已完成，避免重复调用 OCR 或 AI");
  skip("in/b.pdf", "原始路径不是绝对路径，无法安全恢复");
  skip(i + "/link.pdf", "原始路径是符号链接，拒绝自动重用");
  skip(i + "/./b.pdf", "与本批未完成文件重复，避免重复调用 OCR 或 AI");
  skip(i + "/missing.pdf", "原始文件不存在或不可访问：No such file or directory");
  skip((dir_.path() / "home/.ssh/scan.pdf").string(), "原始路径位于敏感文件位置，拒绝重新导入");
  for (const char* name : {"/d.tiff", "/noext", "/.pdf"})
    skip(i + name, "仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入");
  // The folder also has no allowed extension, but the check for a regular file comes earlier and
  // sets the reason.
  skip(i, "原始路径不是普通文件");
  const json::Value expected(json::Object{
      {"batchId", "b1"},
      {"requiresExplicitStart", true},
      {"recoverablePaths", json::Array{canon + "/b.pdf", canon + "/c.PNG", canon + "/e.jpg"}},
      {"skippedFiles", std::move(skipped)}});
  EXPECT_EQ(json::to_text(*p).value(), json::to_text(expected).value());
  // The preview changed nothing in the store.
  EXPECT_EQ(sqlite_cli(db_path(), "SELECT group_concat(status) FROM import_batch_files;"),
            "done,failed,failed,pending,failed,failed,processing,failed,failed,failed,failed,"
            "failed,failed,failed,pending\n");
}

// The batch status doesn't matter to the preview: a completed batch is still answered, and its
// done file appears in neither list.
TEST_F(ImportBatchCommands, ABatchWhoseFilesAreAllDoneHasBothListsEmpty) {
  kovrin::testing::write_file(dir_.path() / "a.pdf", "x");
  batch("b1", "completed", 1);
  file("b1", 0, (dir_.path() / "a.pdf").string(), "done");
  EXPECT_EQ(
      preview_text("b1"),
      R"({"batchId":"b1","requiresExplicitStart":true,"recoverablePaths":[],"skippedFiles":[]})");
}

}  // namespace
}  // namespace kovrin::app
