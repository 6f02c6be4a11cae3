/*
 * Checks the mapping rules, the row gathering, the difficulty parser and the assembled question
 * text. Most tests are tables of inputs with expected results, and the assembly tests run
 * gather_excel_row and assemble_excel_candidate in sequence, as an import of one row does.
 * Expected texts are compared byte for byte, so a change of spacing or line order in the output
 * shows up here.
 */
#include "app/import_xlsx/excel_rows.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// Ids are fresh on every run: the tables compare texts with the META id replaced.
std::string without_id(const std::string& tex) {
  // The pattern fixes the id's form as well: an id that is not 13 lower-case letters or digits is
  // left in place and makes the text comparison fail.
  static const std::regex id_line("%% id: [0-9a-z]{13}\n");
  return std::regex_replace(tex, id_line, "%% id: ID\n");
}

TEST(ExcelMapping, Validation) {
  struct Case {
    std::vector<std::string> roles;
    std::string error;  // empty: accepted
  };
  const std::string incomplete =
      "E-CMD-IMPORT-EXCEL_MAP: 列映射不完整——至少需要一个「题干」列或一个「整题文本」列";
  // With two bad words, "choice-e" is reported because it comes before "bogus". The last list is
  // accepted although it names `stem` twice, so repeated roles are allowed.
  const std::vector<Case> cases = {
      {{}, incomplete},
      {{"ignore", "ignore"}, incomplete},
      {{"Stem", "answer"}, incomplete},  // the incomplete message wins over a bad word
      {{"stem", "Stem"}, "E-CMD-IMPORT-EXCEL_MAP: 非法列角色 `Stem`"},
      {{"stem", "choice-e", "bogus"}, "E-CMD-IMPORT-EXCEL_MAP: 非法列角色 `choice-e`"},
      {{"raw-question"}, ""},
      {{"stem", "raw-question", "choice-a", "choice-b", "choice-c", "choice-d", "answer",
        "solution", "subject", "difficulty", "ignore", "stem"},
       ""},
  };
  for (const Case& c : cases) {
    auto r = validate_excel_mapping({"Sheet1", c.roles});
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so r.error() is not
      // read on a successful result.
      EXPECT_TRUE(r) << c.roles.size() << ": " << coded_error_text(r.error());
    } else {
      // Has to be an ASSERT: the next line reads r.error(), which exists only on failure.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(coded_error_text(r.error()), c.error);
    }
  }
}

TEST(ExcelMapping, ArgumentForm) {
  // The keys stand in the opposite order to the fields and one is unknown; neither matters to the
  // decoder.
  auto v = json::parse(R"({"roles":["stem","answer"],"sheet":"表1","extra":1})");
  ASSERT_TRUE(v);
  auto m = deserialize_excel_mapping_args(*v);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (ExcelMapping{"表1", {"stem", "answer"}}));
  // In turn: `roles` missing, `sheet` missing, `roles` as a text instead of a list, `sheet` as a
  // number, and a number inside the list.
  for (const char* bad : {R"({"sheet":"a"})", R"({"roles":[]})", R"({"sheet":"a","roles":"stem"})",
                          R"({"sheet":1,"roles":[]})", R"({"sheet":"a","roles":[1]})"}) {
    auto value = json::parse(bad);
    // Each text is valid JSON, so the refusal below comes from the mapping decoder and not from
    // the parser.
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(deserialize_excel_mapping_args(*value)) << bad;
  }
}

TEST(ExcelRow, Gathering) {
  // `stem` and `choice-a` appear twice and the choices are out of order, to tell replacing from
  // appending.
  const std::vector<std::string> roles = {"stem",   "choice-d", "choice-a", "stem",
                                          "answer", "choice-a", "ignore"};
  // Eight cells meet seven roles, so "beyond" is not read. The second stem replaces "左", and its
  // ideographic space is trimmed. The blank answer cell leaves the field unset.
  auto f = gather_excel_row(roles, {" 左 ", "d", "a1", " 右\u3000", "", "a2", "x", "beyond"});
  EXPECT_EQ(f.stem, "右");
  EXPECT_FALSE(f.answer);
  // Gathering keeps column order, so D stays in front of both A texts; sorting happens only in the
  // assembly.
  const std::vector<std::pair<std::size_t, std::string>> choices = {{3, "d"}, {0, "a1"}, {0, "a2"}};
  EXPECT_EQ(f.choices, choices);
  // A row shorter than the roles reads what it has.
  auto short_row = gather_excel_row(roles, {"只有题干"});
  EXPECT_EQ(short_row.stem, "只有题干");
  EXPECT_TRUE(short_row.choices.empty());
}

TEST(ExcelRow, Difficulty) {
  // Leading zeros do not count against the value ("0007", "+0050", "00100"): only the number is
  // limited, however many digits spell it.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"+5", 5},      {"0", 0},      {"100", 100},   {"007", 7},
      {"101", {}},    {"300", {}},   {"-1", {}},     {"3.5", {}},
      {"+", {}},      {"五", {}},    {"++5", {}},    {"１", {}},
      {"", {}},       {"1000", {}},  {"0007", 7},    {"+0050", 50},
      {"00100", 100}, {"0000", 0},   {"+000", 0},    {"00000000000000000000042", 42},
      {"0101", {}},   {"00255", {}}, {"000256", {}}, {"99999999999999999999", {}},
      {"+-5", {}},    {"5+", {}},    {" 5", {}},     {"0x10", {}},
      {"1e2", {}},    {"٣", {}},
  };
  // An empty `want` means no difficulty. "00255" and "000256" straddle the 8-bit limit: both
  // exceed 100, and 256 would wrap to 0 if it were narrowed before the range test. Full-width and
  // Arabic-Indic digits are refused because their bytes are not '0' to '9'.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_excel_difficulty(text), want) << text;
}

// `roles` and `row` pair up by position. An unset `type` or `answer` expects the candidate's field
// to be unset too.
struct AssemblyCase {
  std::string name;
  std::vector<std::string> roles;
  std::vector<std::string> row;
  std::optional<std::string> type;
  std::optional<std::string> answer;
  std::string subject;
  std::string tex;  // with the META id as ID
};

TEST(ExcelRow, AssemblyGoldenTex) {
  // Nine columns: rows that use this layout fill the unused ones with "", which gathering treats
  // as absent.
  const std::vector<std::string> full = {"stem",   "choice-a", "choice-b", "choice-c",  "choice-d",
                                         "answer", "solution", "subject",  "difficulty"};
  // The choice cases turn on the answer's letters: "ac" gives A and C, so the first and third
  // items are starred, while "对" has no ASCII letter and gives neither an answer line nor a star.
  // Difficulty "+5" is written as 5 and "101" is left out because it exceeds 100. The cases
  // without choices cover solution only, answer only, both, and neither.
  const std::vector<AssemblyCase> cases = {
      {"two letters make a multiple choice",
       full,
       {"1+1=?", "2", "3", "二", "4", "ac", "显然", "数学", "+5"},
       "多选题",
       "[A, C]",
       "数学",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 多选题\n%% subject: 数学\n%% answer: [A, C]\n"
       "%% difficulty: 5\n%%END-META\n"
       "\\begin{question}\n  1+1=?\n  \\begin{choices}\n    \\item* 2\n    \\item 3\n"
       "    \\item* 二\n    \\item 4\n  \\end{choices}\n\\end{question}\n"
       "\\begin{solution}\n  显然\n\\end{solution}\n"},
      {"one letter, columns D..A, ideographic comma ignored",
       {"stem", "choice-d", "choice-c", "choice-b", "choice-a", "answer"},
       {"选一个", "丁", "丙", "乙", "甲", "b"},
       "单选题",
       "[B]",
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 单选题\n%% subject: 未分类\n%% answer: [B]\n"
       "%%END-META\n"
       "\\begin{question}\n  选一个\n  \\begin{choices}\n    \\item 甲\n    \\item* 乙\n"
       "    \\item 丙\n    \\item 丁\n  \\end{choices}\n\\end{question}\n"},
      {"b、d with a letter without its column",
       {"stem", "choice-b", "choice-d", "answer"},
       {"题", "乙", "丁", "b、d、E"},
       "多选题",
       "[B, D, E]",
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 多选题\n%% subject: 未分类\n"
       "%% answer: [B, D, E]\n%%END-META\n"
       "\\begin{question}\n  题\n  \\begin{choices}\n    \\item* 乙\n    \\item* 丁\n"
       "  \\end{choices}\n\\end{question}\n"},
      {"no answer letter: single choice without answer or star",
       {"stem", "choice-a", "answer", "difficulty"},
       {"对吗", "对", "对", "101"},
       "单选题",
       std::nullopt,
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 单选题\n%% subject: 未分类\n%%END-META\n"
       "\\begin{question}\n  对吗\n  \\begin{choices}\n    \\item 对\n  \\end{choices}\n"
       "\\end{question}\n"},
      {"no choices, solution only",
       full,
       {"证明", "", "", "", "", "", "  由定义  ", "物理", "0"},
       "解答题",
       std::nullopt,
       "物理",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 解答题\n%% subject: 物理\n%% difficulty: 0\n"
       "%%END-META\n\\begin{question}\n  证明\n\\end{question}\n"
       "\\begin{solution}\n  由定义\n\\end{solution}\n"},
      {"no choices, answer only: the answer becomes the solution",
       full,
       {"求值", "", "", "", "", "42", "", "", ""},
       "解答题",
       std::nullopt,
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 解答题\n%% subject: 未分类\n%%END-META\n"
       "\\begin{question}\n  求值\n\\end{question}\n"
       "\\begin{solution}\n  42\n\\end{solution}\n"},
      {"no choices, answer and solution: both kept",
       full,
       {"求值", "", "", "", "", "42", "6×7", "", ""},
       "解答题",
       std::nullopt,
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 解答题\n%% subject: 未分类\n%%END-META\n"
       "\\begin{question}\n  求值\n\\end{question}\n"
       "\\begin{solution}\n  答案：42\n  6×7\n\\end{solution}\n"},
      {"multi-line stem: only its first line is indented",
       {"stem"},
       {"第一行\n第二行"},
       "解答题",
       std::nullopt,
       "未分类",
       "%%KOVRIN-META v=0.1\n%% id: ID\n%% type: 解答题\n%% subject: 未分类\n%%END-META\n"
       "\\begin{question}\n  第一行\n第二行\n\\end{question}\n"},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = assemble_excel_candidate(gather_excel_row(c.roles, c.row), "a.xlsx!S!R1");
    // The checks below dereference the candidate, so a missing one must end the test here.
    ASSERT_TRUE(candidate);
    EXPECT_EQ(without_id(candidate->tex), c.tex);
    EXPECT_EQ(candidate->type, c.type);
    EXPECT_EQ(candidate->answer, c.answer);
    EXPECT_EQ(candidate->subject, c.subject);
    EXPECT_EQ(candidate->source_type, "excel");
    EXPECT_EQ(candidate->source_ref, "a.xlsx!S!R1");
    EXPECT_EQ(candidate->status, "pending");
    EXPECT_EQ(candidate->confidence, 1.0);
    EXPECT_FALSE(candidate->note);
    // Twenty characters is the length of the form YYYY-MM-DDThh:mm:ssZ, which has no fraction of a
    // second.
    EXPECT_EQ(candidate->created_at.size(), 20u);
    // The META id and the item id are two fresh ids.
    const auto id_at = candidate->tex.find("%% id: ");
    // Without this check a missing marker would go unnoticed: npos + 7 wraps around to 6, and
    // substr would return unrelated text that differs from the item id anyway.
    ASSERT_NE(id_at, std::string::npos);
    // 7 is the length of "%% id: " and 13 that of the id.
    EXPECT_NE(candidate->tex.substr(id_at + 7, 13), candidate->item_id);
  }
}

TEST(ExcelRow, RawQuestionAndEmptyRows) {
  const std::vector<std::string> roles = {"raw-question", "stem", "answer", "choice-a"};
  // Stem, answer and a choice are filled as well, yet the raw question alone decides the result.
  auto raw = assemble_excel_candidate(gather_excel_row(roles, {" 1. 整道题 ", "题干", "A", "x"}),
                                      "w.xlsx!S!R2");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->tex, "1. 整道题");
  EXPECT_EQ(raw->source_type, "text-ai");
  EXPECT_EQ(raw->confidence, 0.0);
  // Type and subject are unset rather than defaulted: "未分类" is given to structured rows only.
  EXPECT_FALSE(raw->type);
  EXPECT_FALSE(raw->subject);
  EXPECT_TRUE(raw->lint.empty());
  EXPECT_EQ(raw->note, "已保留原文，请在审核面板点击「重新整理结构」使用 AI 拆分");

  // An answer and a choice do not make a question: with raw question and stem both blank there is
  // no candidate.
  EXPECT_FALSE(assemble_excel_candidate(gather_excel_row(roles, {"", " ", "A", "x"}), "r"));
  // A row without any cells takes the same path and is no error.
  EXPECT_FALSE(assemble_excel_candidate(gather_excel_row(roles, {}), "r"));
}

TEST(ExcelRow, SolutionBlock) {
  std::string tex = "x";
  push_solution_block(tex, std::nullopt);
  // Space, ideographic space and newline all count as blank, so not even an empty solution block
  // is written.
  push_solution_block(tex, std::string(" \u3000\n"));
  EXPECT_EQ(tex, "x");
  // The block is appended directly to the existing text, with no line break in front; the caller's
  // text has to end its own line.
  push_solution_block(tex, std::string(" 解 "));
  EXPECT_EQ(tex, "x\\begin{solution}\n  解\n\\end{solution}\n");
}

}  // namespace
}  // namespace kovrin::app
