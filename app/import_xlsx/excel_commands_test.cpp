#include "app/import_xlsx/excel_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/import_store/import_events.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return fs::path(KOVRIN_SOURCE_DIR) / "app/import_xlsx/testdata" / std::string(name);
}

std::vector<ImportEventRecord> events(const fs::path& root) {
  std::ifstream in(import_events_path(root), std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_import_event_lines(text);
}

std::string text_of(const json::Value& v) { return json::to_text(v).value_or("?"); }

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* found = v.find(key);
  return found ? *found : none;
}

const AppError::Command& command_error_of(const AppError& e) {
  static const AppError::Command none{"not a command error"};
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? *c : none;
}

TEST(ExcelCommands, PreviewListsEverySheet) {
  auto reply = import_excel_preview(fixture("openpyxl_values.xlsx").string());
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  const auto& sheets = at(*reply, "sheets").as_array();
  ASSERT_EQ(sheets.size(), 5u);
  EXPECT_EQ(text_of(sheets[0]),
            R"({"name":"题目","headers":["题干","日期","数","真假","错误"],)"
            R"("sample_rows":[["1+1=?","45292","3","true","#N/A"],)"
            R"(["中午","45292.5","45292.5","false","#DIV/0!"],["-7","","0.1","","1234567.25"]],)"
            R"("guessed":["stem","ignore","ignore","ignore","ignore"],"row_count":3})");
  for (std::size_t i : {1u, 3u})
    EXPECT_EQ(text_of(sheets[i]).substr(text_of(sheets[i]).find(",\"headers\"")),
              R"(,"headers":[],"sample_rows":[],"guessed":[],"row_count":0})");
  EXPECT_EQ(text_of(sheets[2]).substr(text_of(sheets[2]).find(",\"headers\"")),
            R"(,"headers":["题干"],"sample_rows":[],"guessed":["stem"],"row_count":0})");

  auto rows500 = import_excel_preview(fixture("lo_rows500.xlsx").string());
  ASSERT_TRUE(rows500) << fmt_app_error(rows500.error());
  const auto& sheet = at(*rows500, "sheets").as_array()[0];
  EXPECT_EQ(at(sheet, "sample_rows").as_array().size(), 3u);
  EXPECT_EQ(text_of(at(sheet, "row_count")), "500");
  EXPECT_EQ(text_of(at(sheet, "guessed")), R"(["stem","answer","ignore"])");
}

TEST(ExcelCommands, PreviewFailsAsAWhole) {
  struct Case {
    std::string file;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"box_three_sheets.xlsx",
       "Excel 累计单元格数超上限（6000000 > 上限 5000000），出于安全考虑拒绝解析"},
      {"box_2001x1000.xlsx",
       "sheet `Sheet` 单元格数超上限（2001000 > 上限 2000000），出于安全考虑拒绝解析"},
      {"lo_questions.xls",
       ".xlsx 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML 容器），文件可能已损坏或被改名；"
       "若是旧版 .doc/.xls，请在 Office 中另存为对应 x 格式后重试"},
  };
  for (const Case& c : cases) {
    auto reply = import_excel_preview(fixture(c.file).string());
    ASSERT_FALSE(reply) << c.file;
    EXPECT_EQ(command_error_of(reply.error()).code, "E-CMD-IMPORT-EXCEL_MAP") << c.file;
    EXPECT_EQ(command_error_of(reply.error()).detail, c.detail) << c.file;
  }
}

TEST(ExcelCommands, CommitStagesAndRecordsOneStagedLine) {
  kovrin::testing::TempDir lib;
  SearchState search;  // no library index open: staged without duplicate marks
  // A path to a file inside the library resolves to the library folder.
  auto reply = import_excel_commit(
      (lib.path() / "lib.json").string(), fixture("lo_questions.xlsx").string(),
      {"questions", {"stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer", "solution"}},
      search);
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  ASSERT_EQ(reply->as_array().size(), 3u);
  EXPECT_EQ(text_of(at(reply->as_array()[0], "source_type")), R"("excel")");
  const auto log = events(lib.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.staged");
  EXPECT_EQ(log[0].source_type, "excel");
  EXPECT_EQ(log[0].count, 3u);
  EXPECT_TRUE(search.lock().has_value()) << "the lock was released";
}

TEST(ExcelCommands, RefusedCommitRecordsOneFailedLine) {
  kovrin::testing::TempDir lib;
  SearchState search;
  auto reply = import_excel_commit(lib.path().string(), fixture("lo_questions.xlsx").string(),
                                   {"missing", {"stem"}}, search);
  ASSERT_FALSE(reply);
  EXPECT_EQ(command_error_of(reply.error()).code, "E-CMD-IMPORT-EXCEL_MAP");
  const auto log = events(lib.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.failed");
  EXPECT_EQ(log[0].source_type, "excel");
  EXPECT_EQ(log[0].count, 0u);
  EXPECT_EQ(log[0].detail,
            "E-CMD-IMPORT-EXCEL_MAP: sheet `missing` 不存在或读取失败：工作簿中没有名为 missing "
            "的 sheet");
}

TEST(ExcelCommands, PoisonedIndexLockFailsWithoutAnEvent) {
  kovrin::testing::TempDir lib;
  SearchState search;
  try {
    auto held = search.lock();
    throw std::runtime_error("a task failed while holding the index");
  } catch (const std::runtime_error&) {
  }
  auto reply = import_excel_commit(lib.path().string(), fixture("lo_questions.xlsx").string(),
                                   {"questions", {"stem"}}, search);
  ASSERT_FALSE(reply);
  EXPECT_EQ(command_error_of(reply.error()).code, "E-CMD-LOCK");
  EXPECT_TRUE(events(lib.path()).empty());
  EXPECT_FALSE(fs::exists(lib.path() / ".pending-import"));
}

}  // namespace
}  // namespace kovrin::app
