/*
 * Runs the whole commit on fixture workbooks against temporary libraries, then inspects both the
 * returned candidates and what is left on disk: pending candidates and snapshot files. The cases
 * cover a full import, refusals at successive steps, naming, a save that fails midway and
 * duplicate marking with a real index. Except in the index tests the commit gets a null index,
 * which turns marking off. The save-failure case depends on the exact order in which ids are
 * drawn, so a change to that order breaks it.
 */
#include "app/import_xlsx/excel_commit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/import_store/candidate_store.hpp"
#include "app/index/testing/index_test_util.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return fs::path(KOVRIN_SOURCE_DIR) / "app/import_xlsx/testdata" / std::string(name);
}

// Opened in binary mode, so that comparing a snapshot with its workbook is a comparison of exact
// bytes.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Roles apply by position: the first names the sheet's first column, the ninth its difficulty
// column.
const ExcelMapping kQuestions{"questions",
                              {"stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer",
                               "solution", "subject", "difficulty"}};

// The snapshot files under `.pending-import/.snapshots`, as "<name>" per snapshot folder.
std::vector<fs::path> snapshots(const fs::path& root) {
  std::vector<fs::path> out;
  const fs::path dir = root / ".pending-import" / ".snapshots";
  std::error_code ec;
  // A commit refused before its snapshot may never create this folder; that counts as no
  // snapshots, where iterating a missing folder would throw.
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& folder : fs::directory_iterator(dir))
    for (const auto& file : fs::directory_iterator(folder.path())) out.push_back(file.path());
  return out;
}

// Follows one import through all its results: the fields of each candidate, the records loaded
// back from the store, and the snapshot.
TEST(ExcelCommit, ThreeRowsBecomeThreeStagedCandidates) {
  kovrin::testing::TempDir lib;
  const auto workbook = fixture("lo_questions.xlsx");
  auto staged = commit_excel_import(lib.path(), workbook.string(), kQuestions, nullptr);
  ASSERT_TRUE(staged) << coded_error_text(staged.error());
  ASSERT_EQ(staged->size(), 3u);
  const auto& c = *staged;
  EXPECT_EQ(c[0].type, "单选题");
  EXPECT_EQ(c[0].answer, "[B]");
  EXPECT_EQ(c[0].subject, "数学");
  EXPECT_NE(c[0].tex.find("%% difficulty: 5\n"), std::string::npos);
  EXPECT_EQ(c[1].type, "多选题");
  EXPECT_EQ(c[1].answer, "[A, C]");
  EXPECT_EQ(c[2].type, "解答题");
  // The third row is no choice question, so its answer stays unset and the answer text opens the
  // solution block instead, ahead of the row's own solution.
  EXPECT_FALSE(c[2].answer);
  EXPECT_NE(c[2].tex.find("\\begin{solution}\n  答案：略\n  由面积相等\n\\end{solution}\n"),
            std::string::npos)
      << c[2].tex;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i].source_ref, "lo_questions.xlsx!questions!R" + std::to_string(i + 1));
    EXPECT_TRUE(c[i].duplicates.empty());
  }

  auto pending = list_pending_candidates(lib.path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 3u);
  for (const auto& candidate : c) {
    auto loaded = load_candidate(lib.path(), candidate.item_id);
    ASSERT_TRUE(loaded) << coded_error_text(loaded.error());
    // Compares the whole record, so a field lost or changed by saving and loading fails here even
    // when the checks above do not name it.
    EXPECT_EQ(*loaded, candidate);
  }
  const auto snaps = snapshots(lib.path());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].filename(), "lo_questions.xlsx");
  EXPECT_EQ(read_bytes(snaps[0]), read_bytes(workbook));
}

// Each refusal is checked for its exact text and for how far the commit got, which the snapshot
// count shows: only a commit that passed the cell limit has written one.
TEST(ExcelCommit, Failures) {
  kovrin::testing::TempDir lib;
  struct Case {
    std::string name;
    fs::path workbook;
    ExcelMapping mapping;
    std::string error;
    std::size_t snapshots;  // left behind by the failing commit
  };
  const std::vector<Case> cases = {
      {"the mapping is checked before the workbook",
       lib.path() / "missing.xlsx",
       {"questions", {"answer"}},
       "E-CMD-IMPORT-EXCEL_MAP: 列映射不完整——至少需要一个「题干」列或一个「整题文本」列",
       0},
      {"a sheet named in another case is missing",
       fixture("lo_questions.xlsx"),
       {"Questions", {"stem"}},
       "E-CMD-IMPORT-EXCEL_MAP: sheet `Questions` 不存在或读取失败：工作簿中没有名为 Questions 的 "
       "sheet",
       0},
      {"a header-only sheet stages nothing but keeps its snapshot",
       fixture("openpyxl_values.xlsx"),
       {"隐藏", {"stem"}},
       "E-CMD-IMPORT-EXCEL_MAP: 未从所选 sheet 提取到任何题目（检查题干列是否有内容）",
       1},
      {"a sheet over the cell limit",
       fixture("box_2001x1000.xlsx"),
       {"Sheet", {"stem"}},
       "E-CMD-IMPORT-EXCEL_MAP: sheet `Sheet` 单元格数超上限（2001000 > 上限 2000000），"
       "出于安全考虑拒绝解析",
       0},
  };
  // The cases share one library, so snapshots add up: the expected totals after the four cases are
  // 0, 0, 1 and 1.
  std::size_t expected_snapshots = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit_excel_import(lib.path(), c.workbook.string(), c.mapping, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(coded_error_text(r.error()), c.error);
    expected_snapshots += c.snapshots;
    EXPECT_EQ(snapshots(lib.path()).size(), expected_snapshots);
  }
  // This mapping is valid, so the commit gets as far as the file size and fails there. Only the
  // start of the message is compared, because its end is the system's own error text.
  auto missing = commit_excel_import(lib.path(), (lib.path() / "none.xlsx").string(),
                                     {"S", {"stem"}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(coded_error_text(missing.error())
                  .starts_with("E-CMD-IMPORT-EXCEL_MAP: 读 " + (lib.path() / "none.xlsx").string() +
                               " 元数据失败："));
  // Holds after all the failures together, including the header-only sheet that left a snapshot
  // behind.
  EXPECT_TRUE(list_pending_candidates(lib.path())->empty());
}

TEST(ExcelCommit, SnapshotNameAndSourceReference) {
  EXPECT_EQ(excel_snapshot_file_name("题库.xlsx"), "题库.xlsx");
  // Covers the empty name, ".." inside a name and alone, and both separators; each falls back to
  // the fixed name.
  for (const char* bad : {"", "a..b.xlsx", "a/b.xlsx", "a\\b.xlsx", ".."})
    EXPECT_EQ(excel_snapshot_file_name(bad), "import.xlsx") << bad;

  kovrin::testing::TempDir lib;
  kovrin::testing::TempDir src;
  // A legal file name that still contains "..": the source reference must keep it as written while
  // the snapshot is renamed.
  const auto copy = src.path() / "第1..2章.xlsx";
  fs::copy_file(fixture("lo_questions.xlsx"), copy);
  auto staged = commit_excel_import(lib.path(), copy.string(), kQuestions, nullptr);
  ASSERT_TRUE(staged) << coded_error_text(staged.error());
  EXPECT_EQ(staged->front().source_ref, "第1..2章.xlsx!questions!R1");
  const auto snaps = snapshots(lib.path());
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].filename(), "import.xlsx");
}

// The row numbers count the data rows below the header, wherever the sheet starts.
TEST(ExcelCommit, RowNumbersStartBelowTheHeader) {
  kovrin::testing::TempDir lib;
  // The third role is "answer", so the first row's third cell, 3, is what the solution block is
  // expected to hold below; the date column between is ignored.
  auto staged = commit_excel_import(lib.path(), fixture("openpyxl_values.xlsx").string(),
                                    {"题目", {"stem", "ignore", "answer"}}, nullptr);
  ASSERT_TRUE(staged) << coded_error_text(staged.error());
  ASSERT_EQ(staged->size(), 3u);
  EXPECT_EQ((*staged)[0].source_ref, "openpyxl_values.xlsx!题目!R1");
  EXPECT_EQ((*staged)[2].source_ref, "openpyxl_values.xlsx!题目!R3");
  EXPECT_NE((*staged)[0].tex.find("\\begin{solution}\n  3\n"), std::string::npos);
}

// The first save that fails ends the commit; the candidates saved before it stay staged.
TEST(ExcelCommit, AFailedSaveKeepsTheEarlierCandidates) {
  kovrin::testing::TempDir lib;
  // Ids are drawn in a known order from a known state: the snapshot, then the META id and the
  // item id of each row. The second row's candidate folder is taken by a plain file.
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
      3'600'000;
  // The state is set an hour (3,600,000 ms) ahead of the clock, so the time that passes during the
  // commit does not catch up with it and the ids below stay predictable.
  kovrin::internal::reset_question_id_state(ms, 0);
  // Counting from 0, the snapshot draws 1, the first row 2 for its META and 3 for its item, the
  // second row 4 and 5. All rows are assembled before the first save, but that does not change
  // these numbers.
  const std::string first_id = encode_question_id(ms, 3);
  const std::string second_id = encode_question_id(ms, 5);
  fs::create_directories(lib.path() / ".pending-import");
  // A plain file under the second item's id keeps its folder from being created, which makes
  // exactly that save fail.
  std::ofstream(lib.path() / ".pending-import" / second_id) << "in the way";

  auto r =
      commit_excel_import(lib.path(), fixture("lo_questions.xlsx").string(), kQuestions, nullptr);
  ASSERT_FALSE(r);
  // The store's error is passed on as it is, without the Excel import's code in front.
  EXPECT_TRUE(coded_error_text(r.error()).starts_with("建暂存目录 "))
      << coded_error_text(r.error());
  auto pending = list_pending_candidates(lib.path());
  ASSERT_TRUE(pending);
  // One candidate, not two: the third row is never tried after the second fails.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().item_id, first_id);
  EXPECT_EQ(pending->front().source_ref, "lo_questions.xlsx!questions!R1");
}

// The fixture supplies the library folder `dir`, its open `index`, and `put`, which adds a
// question to that index.
class ExcelCommitWithIndex : public testutil::IndexFixture {};

TEST_F(ExcelCommitWithIndex, DuplicatesOfLibraryQuestionsAreMarked) {
  kovrin::testing::TempDir scratch;
  // A first import into a scratch library serves only to obtain the text the commit generates for
  // row one, so the library question can be built from the same body.
  auto first = commit_excel_import(scratch.path(), fixture("lo_questions.xlsx").string(),
                                   kQuestions, nullptr);
  ASSERT_TRUE(first) << coded_error_text(first.error());
  // A library question of the same subject with the body of the first row (the index keeps
  // sources trimmed, so it is found by its text rather than by its hash).
  const std::string& tex = first->front().tex;
  // Skips the marker itself: "%%END-META" and its line break are 11 characters, so the body starts
  // right after them.
  const std::string body = tex.substr(tex.find("%%END-META\n") + 11);
  const std::string source =
      testutil::question({"id: 01arz3ndektsv", "type: 单选题", "subject: 数学"}, body);
  ASSERT_EQ(put("01arz3ndektsv.kvq", source), true);

  auto staged =
      commit_excel_import(dir.path(), fixture("lo_questions.xlsx").string(), kQuestions, &*index);
  ASSERT_TRUE(staged) << coded_error_text(staged.error());
  const auto& c = staged->front();
  ASSERT_EQ(c.duplicates.size(), 1u);
  EXPECT_EQ(c.duplicates[0].qid, "01arz3ndektsv");
  EXPECT_EQ(c.duplicates[0].similarity, 1.0);
  EXPECT_EQ(c.duplicates[0].source, "local");
  // The match carries the library question's source as the index holds it, trimmed at both ends.
  EXPECT_EQ(c.duplicates[0].raw, std::string(trim(source)));
  ASSERT_TRUE(c.dup_hint);
  EXPECT_EQ(c.dup_hint->qid, "01arz3ndektsv");
  // The third row has a different text, so the match is not spread over the whole sheet.
  EXPECT_TRUE((*staged)[2].duplicates.empty());
  // The marks are saved with the candidate.
  EXPECT_EQ(load_candidate(dir.path(), c.item_id)->duplicates, c.duplicates);

  // Staged into another library while this index is open: its questions are no duplicates.
  kovrin::testing::TempDir other;
  // The index passed in belongs to `dir`, not to `other`, so annotation returns before any lookup,
  // although the first row would match.
  auto elsewhere =
      commit_excel_import(other.path(), fixture("lo_questions.xlsx").string(), kQuestions, &*index);
  ASSERT_TRUE(elsewhere) << coded_error_text(elsewhere.error());
  for (const CandidateQuestion& e : *elsewhere) {
    EXPECT_TRUE(e.duplicates.empty());
    EXPECT_FALSE(e.dup_hint);
  }
}

}  // namespace
}  // namespace kovrin::app
