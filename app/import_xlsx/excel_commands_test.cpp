#include "app/import_xlsx/excel_commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/import_store/import_events.hpp"
#include "base/json/writer.hpp"
#include "base/testing/resident_set.hpp"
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

// Writes a workbook of testdata/crafted_workbook.py into `dir` and returns its path.
fs::path crafted(const fs::path& dir, const std::string& kind, const std::string& args) {
  const fs::path out = dir / (kind + ".xlsx");
  const std::string cmd = "/usr/bin/python3 '" + fixture("crafted_workbook.py").string() + "' " +
                          kind + " '" + out.string() + "' " + args;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// The peak resident size of this process in bytes (VmHWM).
std::uint64_t peak_resident_bytes() { return kovrin::testing::resident_set().peak_kib * 1024; }

struct ChildRun {
  std::string output;             // what `work` returned
  std::uint64_t peak_growth = 0;  // how far the child's peak resident size rose while it ran
};

// Runs `work` in a child process, so that its peak memory is its own and a runaway cannot take
// the test binary with it.
ChildRun in_child(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Start the peak from what the child holds now, not from what the parent once held.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const std::uint64_t before = peak_resident_bytes();
    const std::string out = work();
    const std::uint64_t after = peak_resident_bytes();
    const std::string message = std::to_string(after > before ? after - before : 0) + "\n" + out;
    for (std::size_t done = 0; done < message.size();) {
      const ssize_t n = ::write(fds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
  const std::size_t nl = got.find('\n');
  if (nl == std::string::npos) return {got, 0};
  return {got.substr(nl + 1), std::stoull(got.substr(0, nl))};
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

// Every refusal of the two commands answers the same reply as the text "E-CMD-IMPORT-EXCEL_MAP:
// <detail>" always did through the text conversion: a command error with the import's legacy
// key and the detail; a refused commit logs that text as its failed event.
TEST(ExcelCommands, RefusalsAnswerTheExcelMapReply) {
  kovrin::testing::TempDir dir;
  const fs::path missing = dir.path() / "none.xlsx";
  const std::string reply_head =
      R"({"kind":"command","code":"E-CMD-IMPORT-EXCEL_MAP","messageKey":"errors.legacy.cmd_import_excel_map","context":null,"detail":")";
  struct Case {
    std::string what;
    std::function<std::expected<json::Value, AppError>(const std::string& lib, SearchState&)> run;
    std::string detail;
    bool logged;  // whether the refusal is a commit's, logged as a failed event
  };
  const std::vector<Case> cases = {
      {"preview of a missing file",
       [&](const std::string&, SearchState&) { return import_excel_preview(missing.string()); },
       "读 " + missing.string() + " 元数据失败：No such file or directory", false},
      {"preview of an old .xls",
       [](const std::string&, SearchState&) {
         return import_excel_preview(fixture("lo_questions.xls").string());
       },
       ".xlsx 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML 容器），文件可能已损坏或被改名；"
       "若是旧版 .doc/.xls，请在 Office 中另存为对应 x 格式后重试",
       false},
      {"preview past the cells of one sheet",
       [](const std::string&, SearchState&) {
         return import_excel_preview(fixture("box_2001x1000.xlsx").string());
       },
       "sheet `Sheet` 单元格数超上限（2001000 > 上限 2000000），出于安全考虑拒绝解析", false},
      {"commit without a text column",
       [](const std::string& lib, SearchState& s) {
         return import_excel_commit(lib, fixture("lo_questions.xlsx").string(),
                                    {"questions", {"answer"}}, s);
       },
       "列映射不完整——至少需要一个「题干」列或一个「整题文本」列", true},
      {"commit with an unknown role",
       [](const std::string& lib, SearchState& s) {
         return import_excel_commit(lib, fixture("lo_questions.xlsx").string(),
                                    {"questions", {"stem", "colour"}}, s);
       },
       "非法列角色 `colour`", true},
      {"commit of a missing sheet",
       [](const std::string& lib, SearchState& s) {
         return import_excel_commit(lib, fixture("lo_questions.xlsx").string(),
                                    {"missing", {"stem"}}, s);
       },
       "sheet `missing` 不存在或读取失败：工作簿中没有名为 missing 的 sheet", true},
      {"commit of a missing file",
       [&](const std::string& lib, SearchState& s) {
         return import_excel_commit(lib, missing.string(), {"questions", {"stem"}}, s);
       },
       "读 " + missing.string() + " 元数据失败：No such file or directory", true},
  };
  for (const Case& c : cases) {
    kovrin::testing::TempDir lib;
    SearchState search;
    auto reply = c.run(lib.path().string(), search);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(text_of(app_error_into_json(reply.error())), reply_head + c.detail + "\"}") << c.what;
    const auto log = events(lib.path());
    if (c.logged) {
      ASSERT_EQ(log.size(), 1u) << c.what;
      EXPECT_EQ(log[0].detail, "E-CMD-IMPORT-EXCEL_MAP: " + c.detail) << c.what;
    } else {
      EXPECT_TRUE(log.empty()) << c.what;
    }
  }
}

// 257 cells of one sheet show one shared string of 256 KiB: a workbook of a few hundred KiB
// whose cells, each given its own copy, would spell 64 MiB. The string is held once; the sheet
// is refused as soon as the text its cells show passes 64 MiB, by the preview and the commit.
TEST(ExcelCommands, CellsShowingOneLongSharedStringAreRefusedWithoutCopies) {
  kovrin::testing::TempDir dir;
  const fs::path workbook = crafted(dir.path(), "one-long-string", "300 262144");
  ASSERT_LT(fs::file_size(workbook), 1u << 20);
  // "题干" (6 bytes) and 256 cells of 262,144 bytes pass 67,108,864 bytes.
  const std::string refusal =
      "sheet `S` 单元格文本超上限（67108870 字节 > 上限 67108864 字节），出于安全考虑拒绝解析";

  const ChildRun preview = in_child([&] {
    auto reply = import_excel_preview(workbook.string());
    if (reply) return std::string("answered ") + text_of(*reply).substr(0, 80);
    return command_error_of(reply.error()).code + " " + command_error_of(reply.error()).detail;
  });
  EXPECT_EQ(preview.output, "E-CMD-IMPORT-EXCEL_MAP " + refusal);
  // Copies in every cell would need well over 64 MiB; what is held is the workbook, its one
  // string and the three sample rows.
  EXPECT_LT(preview.peak_growth, std::uint64_t{32} << 20);

  kovrin::testing::TempDir lib;
  SearchState search;
  const ChildRun commit = in_child([&] {
    auto reply =
        import_excel_commit(lib.path().string(), workbook.string(), {"S", {"stem"}}, search);
    if (reply) return std::string("staged");
    return command_error_of(reply.error()).code + " " + command_error_of(reply.error()).detail;
  });
  EXPECT_EQ(commit.output, "E-CMD-IMPORT-EXCEL_MAP " + refusal);
  EXPECT_LT(commit.peak_growth, std::uint64_t{96} << 20);
  const auto log = events(lib.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "import.failed");
  EXPECT_EQ(log[0].detail, "E-CMD-IMPORT-EXCEL_MAP: " + refusal);
  EXPECT_FALSE(fs::exists(lib.path() / ".pending-import")) << "nothing staged, no snapshot";

  // Under the bound the shared string reaches every cell that shows it.
  const fs::path fits = crafted(dir.path(), "one-long-string", "40 262144");
  auto reply = import_excel_preview(fits.string());
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  const auto& sheet = at(*reply, "sheets").as_array()[0];
  EXPECT_EQ(text_of(at(sheet, "row_count")), "40");
  const auto& samples = at(sheet, "sample_rows").as_array();
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& row : samples) EXPECT_EQ(row.as_array()[0].as_string().size(), 262'144u);
  EXPECT_EQ(samples[0], samples[2]);
}

// A number counts with the text it shows: 1e300 is spelled in five bytes and shown in 301, so
// 222,954 such cells pass 64 MiB.
TEST(ExcelCommands, NumbersCountWithTheTextTheyShow) {
  kovrin::testing::TempDir dir;
  const fs::path workbook = crafted(dir.path(), "big-numbers", "223000");
  ASSERT_LT(fs::file_size(workbook), 2u << 20);
  auto reply = import_excel_preview(workbook.string());
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      command_error_of(reply.error()).detail,
      "sheet `S` 单元格文本超上限（67109154 字节 > 上限 67108864 字节），出于安全考虑拒绝解析");
}

// Ninety sheets naming one part whose 40 rows each show a string of 256 KiB: every sheet is
// under the bound, but three sample rows of each make a reply past 64 MiB by the 86th sheet.
TEST(ExcelCommands, APreviewWhoseSamplesPassTheTextBoundIsRefused) {
  kovrin::testing::TempDir dir;
  const fs::path workbook = crafted(dir.path(), "one-long-string", "40 262144 90");
  auto reply = import_excel_preview(workbook.string());
  ASSERT_FALSE(reply);
  EXPECT_EQ(command_error_of(reply.error()).code, "E-CMD-IMPORT-EXCEL_MAP");
  // 86 sheets of "题干" and three samples: 86 * (6 + 3 * 262144) bytes.
  EXPECT_EQ(command_error_of(reply.error()).detail,
            "Excel 预览文本超上限（67633668 字节 > 上限 67108864 字节），出于安全考虑拒绝解析");

  const fs::path fits = crafted(dir.path(), "one-long-string", "40 262144 85");
  auto under = import_excel_preview(fits.string());
  ASSERT_TRUE(under) << fmt_app_error(under.error());
  EXPECT_EQ(at(*under, "sheets").as_array().size(), 85u);
}

// A thousand sheets whose relationships all name one worksheet part of 8 MiB: the preview
// parses that part once, not once per sheet (a thousand parses would take minutes).
TEST(ExcelCommands, SheetsNamingOnePartParseItOnce) {
  kovrin::testing::TempDir dir;
  const fs::path workbook = crafted(dir.path(), "sheets-on-one-part", "1000 8388608");
  const auto start = std::chrono::steady_clock::now();
  auto reply = import_excel_preview(workbook.string());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto& sheets = at(*reply, "sheets").as_array();
  ASSERT_EQ(sheets.size(), 1000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{999}}) {
    EXPECT_EQ(
        text_of(sheets[i]),
        R"({"name":"S)" + std::to_string(i + 1) +
            R"(","headers":["题干"],"sample_rows":[["1+1=?"]],"guessed":["stem"],"row_count":1})");
  }
}

// 120,000 sheets on one small part: finding each sheet's relationship and part is a lookup, not
// a walk over every sheet and relationship (that walk took over a minute).
TEST(ExcelCommands, EachOfManySheetsIsFoundWithoutWalkingTheOthers) {
  kovrin::testing::TempDir dir;
  const fs::path workbook = crafted(dir.path(), "sheets-on-one-part", "120000 0");
  const auto start = std::chrono::steady_clock::now();
  auto reply = import_excel_preview(workbook.string());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << fmt_app_error(reply.error());
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto& sheets = at(*reply, "sheets").as_array();
  ASSERT_EQ(sheets.size(), 120'000u);
  EXPECT_EQ(text_of(sheets.back()),
            R"({"name":"S120000","headers":["题干"],"sample_rows":[["1+1=?"]],"guessed":["stem"],)"
            R"("row_count":1})");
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
