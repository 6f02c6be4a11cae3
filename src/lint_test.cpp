/*
 * Runs the linter for question sources on small texts built in the tests and compares its
 * findings, turned into rows by show() and show_all(), with exact expected rows. Helpers such as
 * question() put a sound META block before a body, so that a row can be traced to the part a test
 * changed. Snippet tests go through lint_question_snippet(), while tests about ids across files,
 * pictures and the assets folder call lint_question_source() with a path, a SeenIds map and two
 * switches, on_disk and the search for orphans. That map outlives a call and takes in ids when
 * on_disk is set, so tests that lint on disk repeatedly use fresh maps where a duplicate would
 * disturb the result. Further tests check the text helpers directly, the agreement with
 * project_answers(), random junk, and the JSON form of a finding.
 */
#include "src/lint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "base/testing/folder_read_fault.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/answer_projection.hpp"
#include "src/lint_internal.hpp"

namespace kovrin {
namespace {
namespace fs = std::filesystem;
using namespace lint_internal;

// "rule|severity|line|detail|message" per finding; line 0 and detail "-" when absent.
std::string show(const LintIssue& i) {
  std::ostringstream out;
  out << i.rule << '|' << severity_name(i.severity) << '|' << i.line.value_or(0) << '|'
      << i.detail_code.value_or("-") << '|' << i.message;
  return out.str();
}

// Keeps the order of the findings, so a comparison with a whole vector pins their order as well as
// their text.
std::vector<std::string> show_all(const std::vector<LintIssue>& issues) {
  std::vector<std::string> out;
  for (const LintIssue& i : issues) out.push_back(show(i));
  return out;
}

// A source with a sound META block (plus `extra` lines) and `body` after it. The META block
// takes 5 + extra.size() lines.
std::string question(std::vector<std::string> extra, std::string_view body,
                     std::string_view type = "解答题") {
  std::string s =
      "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: " + std::string(type) + "\n%% subject: 数学\n";
  for (const auto& l : extra) s += "%% " + l + "\n";
  s += "%%END-META\n";
  s += body;
  return s;
}

// Balanced, with no formula, blank, choice or picture in it, so with a plain META block it draws
// no finding. Rows in a test that uses it thus come from the META lines or text the test adds.
constexpr std::string_view kPlainBody = "\\begin{question}\n题\n\\end{question}\n";

// Takes the path without a file: no folder to look into and no map of ids, so neither missing
// pictures nor duplicate ids can appear in these rows.
std::vector<std::string> lint_snippet_rows(const std::string& source) {
  return show_all(lint_question_snippet(source));
}

using kovrin::testing::TempDir;

// The single byte is no picture, so this suits checks that go by name or presence. A picture that
// the lint is to open and accept needs picture() instead.
void touch(const fs::path& p) { kovrin::testing::write_file(p, "x"); }

// A small picture file of the kind its name says (PNG, else JPEG) that the paper can read.
void picture(const fs::path& p) {
  // The samples are read from the source tree through KOVRIN_SOURCE_DIR, so the test does not
  // depend on the folder it is started in. The extension is compared exactly: ".png" gets the PNG
  // sample, and anything else the JPEG one.
  const fs::path pictures = fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/pictures";
  kovrin::testing::write_file(
      p,
      kovrin::testing::read_file(pictures / (p.extension() == ".png" ? "rgba8.png" : "rgb.jpg")));
}

// A command counts only if its backslash is not itself escaped and its name does not run on into
// another letter. After two backslashes there is no match, while of three the last one starts the
// command, at offset 2. In "\fill \fi" the search passes over "\fill" and gives 6; a digit or
// brace after "\fi" ends the name. A command that ends in "}" may be followed by a letter.
TEST(LintHelpers, FindTexCommand) {
  struct Case {
    std::string_view text, command;
    // The search starts at this offset, and the result still counts from the start of the text.
    // Starting at 1 skips the only backslash of "\documentclass", hence no match.
    std::size_t from;
    std::optional<std::size_t> want;
  } cases[] = {
      {"\\documentclass{a}", "\\documentclass", 0, 0},
      {"\\\\documentclass", "\\documentclass", 0, std::nullopt},  // escaped backslash before
      {"\\\\\\documentclass", "\\documentclass", 0, 2},
      {"\\documentclassx \\documentclass", "\\documentclass", 0, 16},
      {"\\documentclass", "\\documentclass", 1, std::nullopt},
      {"\\fill \\fi", "\\fi", 0, 6},
      {"\\fi}", "\\fi", 0, 0},
      {"\\fi9", "\\fi", 0, 0},
      {"\\begin{document}x", "\\begin{document}", 0, 0},
      {"", "\\fi", 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_tex_command(c.text, c.command, c.from), c.want) << c.text;

  // The end of a range is exclusive. In the first text the commands stand at 0 and 5: the one at 0
  // lies in the range and is skipped, the one at 5 is just past it and is returned. In the second
  // text the only match is hidden, so there is none.
  const ByteRange ranges[] = {{0, 5}};
  EXPECT_EQ(find_tex_command_outside("\\fi  \\fi", "\\fi", ranges), 5u);
  EXPECT_EQ(find_tex_command_outside("\\fi", "\\fi", ranges), std::nullopt);
}

// Text is read as one optional sign followed by digits and nothing else, so leading zeros pass
// while a second sign, a space or a decimal point gives no value. The largest 64-bit value is
// accepted and one more gives nothing instead of wrapping round. Values already typed as a double,
// bool or list are not converted, not even 5.0.
TEST(LintHelpers, MetaScalarInt) {
  struct Case {
    MetaScalar value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {{std::int64_t{7}}, 7},
      {{std::string("+5")}, 5},
      {{std::string("-0012")}, -12},
      {{std::string("9223372036854775807")}, INT64_MAX},
      {{std::string("9223372036854775808")}, std::nullopt},
      {{std::string("+-5")}, std::nullopt},
      {{std::string("-")}, std::nullopt},
      {{std::string("5.0")}, std::nullopt},
      {{std::string(" 5")}, std::nullopt},
      {{std::string("")}, std::nullopt},
      {{5.0}, std::nullopt},
      {{true}, std::nullopt},
      {{std::vector<std::string>{"1"}}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(meta_scalar_int(c.value), c.want) << meta_scalar_debug(c.value);
}

// The whole text must be a decimal number: spaces, hex, digit separators and a half-written
// exponent give no value. Numbers too large become infinity and numbers too small become 0 rather
// than a failure, so a range check on the result still sees them.
TEST(LintHelpers, ParseFloatText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> want;
  } cases[] = {
      {"1e3", 1000.0}, {".5", 0.5},      {"5.", 5.0},     {"+0.25", 0.25},
      {"-1", -1.0},    {"1E-2", 0.01},   {"inf", inf},    {"-Infinity", -inf},
      {"1e400", inf},  {"-1e400", -inf}, {"1e-400", 0.0}, {"0.000001e-400", 0.0},
      {"", {}},        {"+", {}},        {".", {}},       {"1e", {}},
      {"1e+", {}},     {" 1", {}},       {"1 ", {}},      {"0x10", {}},
      {"1_0", {}},     {"abc", {}},      {"nan(1)", {}},  {"1.2.3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_float_text(c.text), c.want) << c.text;
  // NaN compares unequal to itself, so it cannot stand in the table above and is tested with
  // isnan(). The ASSERT comes first because the value is dereferenced after it.
  for (std::string_view nan : {"NaN", "nan", "-nan"}) {
    auto v = parse_float_text(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

TEST(LintHelpers, QuotedForm) {
  EXPECT_EQ(quoted_form(std::string("a\"b\\c\td\ne\rf\0g\x1b"
                                    "h中",
                                    18)),
            "\"a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1b}h中\"");
  EXPECT_EQ(quoted_form("\x7f"), "\"\\u{7f}\"");
  EXPECT_EQ(quoted_form("\xb2.png"), "\"\xEF\xBF\xBD.png\"");  // invalid byte shown as U+FFFD
  const std::string items[] = {"A", "b\"c"};
  EXPECT_EQ(quoted_list(items), "[\"A\", \"b\\\"c\"]");
  EXPECT_EQ(quoted_list({}), "[]");
}

// A missing META block does not stop the lint: each required field and the missing question are
// still reported, in this order. None of them has a place in the source, so the line is 0.
TEST(Lint, EmptySourceGivesFiveFindings) {
  EXPECT_EQ(lint_snippet_rows(""), (std::vector<std::string>{
                                       "V-META|error|0|-|缺少 `%%KOVRIN-META` 元数据块",
                                       "V-REQ|error|0|-|缺少必填字段：`id`",
                                       "V-REQ|error|0|-|缺少必填字段：`type`",
                                       "V-REQ|error|0|-|缺少必填字段：`subject`",
                                       "V-STRUCT|error|0|-|缺少 \\begin{question} 题干",
                                   }));
}

// Covers the two results of a source with carriage returns: a warning among the findings, and a
// corrected text in fixed_source. The correction turns both CRLF and a lone CR into one LF.
TEST(Lint, CarriageReturnsAreReportedAndFixedButLinesCountLineFeeds) {
  SeenIds seen;
  const std::string src =
      "%%KOVRIN-META v=0.1\r\n%% id: q-1\r\n%% type: 解答题\r\n"
      "%% subject: 数学\r\n%%END-META\r\n\\begin{question}\r题\r\n"
      "\\end{question}\r\n\\begin{x}\\end{x}";
  LintOutcome out = lint_question_source("<snippet>", src, seen, false, false);
  ASSERT_TRUE(out.fixed_source.has_value());
  EXPECT_EQ(*out.fixed_source,
            "%%KOVRIN-META v=0.1\n%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
            "\\begin{question}\n题\n\\end{question}\n\\begin{x}\\end{x}");
  // The lone CR on line 6 is not a line break for the line numbers.
  EXPECT_EQ(show_all(out.issues), (std::vector<std::string>{
                                      "V-ENC|warning|0|-|含 CR/CRLF 换行，应为 LF（可自动修复）",
                                      "V-STRUCT|error|8|-|顶层不允许出现 \\begin{x}，仅允许 "
                                      "question/solution（其余需嵌套其内）",
                                  }));
  // Without a carriage return fixed_source stays empty, so a caller can tell from it whether there
  // is anything to write back.
  EXPECT_FALSE(
      lint_question_source("<snippet>", question({}, kPlainBody), seen, false, false).fixed_source);
}

// Most numbers sit on the edge of their range, which shows that the limits are inclusive:
// difficulty 100, p_value 1, discrimination -1, attempts 0 and ci95 from 0 to 1. The answer [C, A]
// agrees with stars on the first and third items, so the order of the letters does not matter. The
// "[2]" on the line after \begin{choices} draws no finding, and an environment nested in the
// solution is allowed.
TEST(Lint, SoundSourceHasNoFindings) {
  EXPECT_TRUE(lint_snippet_rows(question({"answer: [C, A]", "difficulty: 100", "p_value: 1",
                                          "discrimination: -1", "attempts: 0", "ci95: [0, 1]",
                                          "answer_sources_name: [a]", "answer_sources_answer: [b]"},
                                         "\\begin{question}\n\\begin{choices}\n[2] \\item* a\n"
                                         "\\item b\n\\item* c\n\\end{choices}\n\\end{question}\n"
                                         "\\begin{solution}\n\\begin{align}\\end{align}\n"
                                         "\\end{solution}\n",
                                         "多选题"))
                  .empty());
}

TEST(Lint, OneQuestionPerFile) {
  const std::string kMsg =
      "V-SINGLE-Q|error|0|-|多题文件格式已移除（BREAKING-01），请手动拆分为单题文件";
  // A "%%KOVRIN-Q" marker line, indented, is enough.
  auto rows = lint_snippet_rows(question({}, std::string(kPlainBody) + "  %%KOVRIN-Q  \n"));
  // front() on an empty vector is undefined, so the test must stop here if there are no rows. Only
  // the first row is compared: the finding about several questions has to lead, whatever follows
  // it.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), kMsg);
  // A commented-out second question is not a second question.
  EXPECT_TRUE(
      lint_snippet_rows(question({}, std::string(kPlainBody) + "% \\begin{question}\n")).empty());
  // "%%KOVRIN-Qx" is not the marker.
  EXPECT_TRUE(lint_snippet_rows(question({}, std::string(kPlainBody) + "%%KOVRIN-Qx\n")).empty());
}

// Looks for commands that belong before the document body, and checks what hides them: a comment,
// an escaped backslash, a longer name, or an \iffalse block that is properly ended. At most one
// finding is given per source.
TEST(Lint, PreambleCommands) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"\\iffalse\n\\documentclass{a}\n\\fi\n", {}},
      {"\\\\documentclass\n", {}},
      {"\\documentclassy\n", {}},
      {"% \\usepackage{x}\n", {}},
      // Only the earliest is reported, with its line (META takes lines 1-5).
      {"\n\\usepackage{x}\n\n\\documentclass{a}\n",
       {"V-PREAMBLE|error|7|-|题文件不应包含导言区命令 "
        "`\\usepackage`：文档类与宏包由排版模板集中管理，题文件只写正文"}},
      // The range of an \iffalse ends at its \else.
      {"\\iffalse x \\else \\begin{document} \\fi\n",
       {"V-PREAMBLE|error|6|-|题文件不应包含导言区命令 "
        "`\\begin{document}`：文档类与宏包由排版模板集中管理，题文件只写正文"}},
      // An \iffalse without \fi stops the collection and hides nothing.
      {"\\iffalse \\end{document}\n",
       {"V-PREAMBLE|error|6|-|题文件不应包含导言区命令 "
        "`\\end{document}`：文档类与宏包由排版模板集中管理，题文件只写正文"}},
      // "\fill" does not end the block.
      {"\\iffalse \\fill \\usepackage{a} \\fi \\documentclass{b}\n",
       {"V-PREAMBLE|error|6|-|题文件不应包含导言区命令 "
        "`\\documentclass`：文档类与宏包由排版模板集中管理，题文件只写正文"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows =
        lint_snippet_rows(question({}, c.body + std::string(kPlainBody)));
    // Some of these bodies break other rules as well, for instance an unmatched \end{document}, so
    // only the rows of the rule under test are kept.
    std::erase_if(rows, [](const std::string& r) { return !r.starts_with("V-PREAMBLE"); });
    EXPECT_EQ(rows, c.want) << c.body;
  }
}

TEST(Lint, SchemaVersions) {
  const std::string body(kPlainBody);
  // Writes the META block by hand because question() always gives a sound header line, and the
  // header is what varies here.
  auto schema_rows = [&](std::string header) {
    std::string src =
        header + "\n%% id: q-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n" + body;
    std::vector<std::string> rows = lint_snippet_rows(src);
    std::erase_if(rows, [](const std::string& r) { return !r.starts_with("V-SCHEMA"); });
    return rows;
  };
  // The two parts of the version are compared as numbers, not as text, so leading zeros and plus
  // signs still give 0 and 1. Spaces around the line and after "v=" are ignored.
  for (const char* ok : {"%%KOVRIN-META v=0.1", "%%KOVRIN-META v=00.01", "%%KOVRIN-META v=+0.+1",
                         "  %%KOVRIN-META   v= 0.1 "})
    EXPECT_TRUE(schema_rows(ok).empty()) << ok;
  // Exactly two whole numbers are needed, and both must match. The last entry is 2^32 + 1: cut
  // down to 32 bits it would become 1 and pass for version 0.1, so a number too large must be
  // refused and not wrapped.
  for (const char* bad : {"0.1.0", "1.0", "0.1a", "0.", ".1", "-0.1", "0.+", "0.4294967297"}) {
    EXPECT_EQ(schema_rows(std::string("%%KOVRIN-META v=") + bad),
              (std::vector<std::string>{std::string("V-SCHEMA|error|0|-|不支持的 schema 版本 v=") +
                                        bad + "（当前支持：0.1）"}))
        << bad;
  }
  // An empty version is reported as an unsupported one, with nothing after "v=", while a header
  // without "v=" gets a message of its own.
  EXPECT_EQ(
      schema_rows("%%KOVRIN-META v="),
      (std::vector<std::string>{"V-SCHEMA|error|0|-|不支持的 schema 版本 v=（当前支持：0.1）"}));
  EXPECT_EQ(
      schema_rows("%%KOVRIN-META"),
      (std::vector<std::string>{
          "V-SCHEMA|error|0|-|`%%KOVRIN-META` 行缺少版本声明（应为 `%%KOVRIN-META v=0.1`）"}));
}

// Each id is judged on its characters and on the device names Windows reserves, and the detail
// code tells the two apart: charset or reserved.
TEST(Lint, IdRules) {
  // The id line is written here because question() fixes the id to q-1.
  auto id_rows = [](std::string id) {
    std::string src = "%%KOVRIN-META v=0.1\n%% id: " + id +
                      "\n%% type: 解答题\n%% subject: 数学\n%%END-META\n" + std::string(kPlainBody);
    return lint_snippet_rows(src);
  };
  EXPECT_TRUE(id_rows(std::string(64, 'a')).empty());
  // The reserved names run from com1 to com9, so com0 is an ordinary id.
  EXPECT_TRUE(id_rows("com0").empty());
  EXPECT_TRUE(id_rows("7").empty());  // an Int id has a text form too
  // Upper case already fails the character rule, and that is the only finding: the id is not also
  // reported as the reserved name con.
  EXPECT_EQ(id_rows("CON"),
            (std::vector<std::string>{"V-ID|error|0|charset|id 仅允许 [a-z0-9-]：`CON`"}));
  EXPECT_EQ(id_rows("题目"),
            (std::vector<std::string>{"V-ID|error|0|charset|id 仅允许 [a-z0-9-]：`题目`"}));
  EXPECT_EQ(id_rows("nul"),
            (std::vector<std::string>{"V-ID|error|0|reserved|id 不能是 Windows "
                                      "保留设备名（con/prn/aux/nul/com1-9/lpt1-9）：`nul`"}));
  // A hyphen may come first: "-5" consists of allowed characters only.
  EXPECT_EQ(id_rows("-5"), std::vector<std::string>{});
}

// The SeenIds map goes from an id to the file that last used it, and the caller passes the same
// map for each file of a run. A duplicate is reported at the later file and names the earlier one.
TEST(Lint, DuplicateIdsAcrossFilesOnlyOnDisk) {
  const std::string src = question({}, kPlainBody);
  SeenIds seen;
  EXPECT_TRUE(lint_question_source("a.kvq", src, seen, false, false).issues.empty());
  EXPECT_TRUE(lint_question_source("b.kvq", src, seen, false, false).issues.empty());
  // Without on_disk no id is entered, which is why the second call above saw no duplicate.
  EXPECT_TRUE(seen.empty());

  EXPECT_TRUE(lint_question_source("a.kvq", src, seen, true, false).issues.empty());
  EXPECT_EQ(show_all(lint_question_source("b.kvq", src, seen, true, false).issues),
            (std::vector<std::string>{"V-ID|error|0|dup|id 重复：`q-1`（另见 a.kvq）"}));
  // The map keeps the newest file.
  EXPECT_EQ(show_all(lint_question_source("c.kvq", src, seen, true, false).issues),
            (std::vector<std::string>{"V-ID|error|0|dup|id 重复：`q-1`（另见 b.kvq）"}));
  // One entry per id: each later file has replaced the one before it, even though it was reported
  // as a duplicate.
  EXPECT_EQ(seen, (SeenIds{{"q-1", "c.kvq"}}));

  // A bad id is still entered, and a blank one never.
  const std::string bad =
      "%%KOVRIN-META v=0.1\n%% id: Bad\n%% type: 解答题\n%% subject: 数学\n"
      "%%END-META\n" +
      std::string(kPlainBody);
  // The findings of this call are not looked at; what counts is the entry it leaves in the map. An
  // id that breaks the character rule can still clash with another file.
  lint_question_source("d.kvq", bad, seen, true, false);
  EXPECT_EQ(seen.at("Bad"), "d.kvq");
  const std::string blank =
      "%%KOVRIN-META v=0.1\n%% id: \" \"\n%% type: 解答题\n%% subject: 数学\n"
      "%%END-META\n" +
      std::string(kPlainBody);
  EXPECT_EQ(show_all(lint_question_source("e.kvq", blank, seen, true, false).issues),
            (std::vector<std::string>{"V-REQ|error|0|-|必填字段为空：`id`"}));
  // The two entries are q-1 and Bad. The blank id was reported as an empty field and left no
  // entry, or else two files with blank ids would be called duplicates of each other.
  EXPECT_EQ(seen.size(), 2u);
}

// Quoted numbers are read like bare ones, so "100" passes and "-4" is found negative. Text beyond
// the range of a double becomes infinity and so falls outside [0, 1]. For attempts, neither abc
// nor -2.5 gives a finding; a negative whole number does. For ci95 the shape is checked first,
// then whether each bound can be read, then NaN, range and order, and equal bounds are allowed.
TEST(Lint, DifficultyAndStatistics) {
  struct Case {
    std::vector<std::string> meta;
    std::vector<std::string> want;
  } cases[] = {
      {{"difficulty: 0"}, {}},
      {{"difficulty: \"100\""}, {}},
      {{"difficulty: -1"}, {"V-DIFF|warning|0|-|difficulty=-1，应在 0–100 范围内"}},
      {{"difficulty: 50.5"},
       {"V-DIFF|warning|0|-|difficulty 应为整数 0–100，当前值 `50.5` 无法解析"}},
      {{"difficulty: [1]"}, {"V-DIFF|warning|0|-|difficulty 应为整数 0–100，当前值 `` 无法解析"}},
      {{"p_value: 0"}, {}},
      {{"p_value: true"}, {}},
      {{"p_value: [1]"}, {}},
      {{"p_value: -0.1"}, {"V-STAT|warning|0|-|p_value=-0.1，应在 [0, 1] 范围内"}},
      {{"p_value: 2"}, {"V-STAT|warning|0|-|p_value=2，应在 [0, 1] 范围内"}},
      {{"p_value: \"1e400\""}, {"V-STAT|warning|0|-|p_value=inf，应在 [0, 1] 范围内"}},
      {{"p_value: '0,5'"}, {"V-STAT|warning|0|-|p_value 应为数值，当前值 `0,5` 无法解析"}},
      {{"discrimination: 1"}, {}},
      {{"discrimination: -1.5"}, {"V-STAT|warning|0|-|discrimination=-1.5，应在 [-1, 1] 范围内"}},
      {{"attempts: 3"}, {}},
      {{"attempts: abc"}, {}},
      {{"attempts: -2.5"}, {}},
      {{"attempts: \"-4\""}, {"V-STAT|warning|0|-|attempts=-4，不应为负"}},
      {{"ci95: 0.5"}, {"V-STAT|warning|0|-|ci95 应为 [下界, 上界] 两值数组"}},
      {{"ci95: [0.5]"}, {"V-STAT|warning|0|-|ci95 应为两值数组 [下界, 上界]，当前长度 1"}},
      {{"ci95: []"}, {"V-STAT|warning|0|-|ci95 应为两值数组 [下界, 上界]，当前长度 0"}},
      {{"ci95: [a, b]"},
       {"V-STAT|warning|0|-|ci95 下界 `a` 无法解析为数值",
        "V-STAT|warning|0|-|ci95 上界 `b` 无法解析为数值"}},
      {{"ci95: [0.2, nan]"}, {"V-STAT|warning|0|-|ci95 含 NaN，下界=`0.2` 上界=`nan`"}},
      {{"ci95: [0.2, 1.5]"}, {"V-STAT|warning|0|-|ci95 两值应在 [0, 1] 范围内，当前 [0.2, 1.5]"}},
      {{"ci95: [1, 0]"}, {"V-STAT|warning|0|-|ci95 下界应 ≤ 上界，当前 [1, 0]"}},
      {{"ci95: [0.3, 0.3]"}, {}},
      // Order of the checks: p_value, discrimination, attempts, ci95.
      {{"ci95: 1", "attempts: -1", "discrimination: 9", "p_value: 9"},
       {"V-STAT|warning|0|-|p_value=9，应在 [0, 1] 范围内",
        "V-STAT|warning|0|-|discrimination=9，应在 [-1, 1] 范围内",
        "V-STAT|warning|0|-|attempts=-1，不应为负",
        "V-STAT|warning|0|-|ci95 应为 [下界, 上界] 两值数组"}},
  };
  for (const Case& c : cases) {
    // All rows are compared without a filter, so a value must not set off any other rule. The
    // label takes the first META line, so a new case needs at least one.
    EXPECT_EQ(lint_snippet_rows(question(c.meta, kPlainBody)), c.want) << c.meta.front();
  }
}

// The two lists belong together entry by entry, so they must both be there, both be lists and have
// the same length. Having neither is fine, and so are two empty ones. Each way of breaking this
// gives the same single warning.
TEST(Lint, AnswerSources) {
  const std::string kWarn =
      "V-ANS-SRC|warning|0|-|answer_sources_name 与 answer_sources_answer "
      "须同时存在、均为数组，且长度相等";
  struct Case {
    std::vector<std::string> meta;
    bool warns;
  } cases[] = {
      {{}, false},
      {{"answer_sources_name: [a, b]", "answer_sources_answer: [x, y]"}, false},
      {{"answer_sources_name: []", "answer_sources_answer: []"}, false},
      {{"answer_sources_name: [a]", "answer_sources_answer: [x, y]"}, true},
      {{"answer_sources_name: a", "answer_sources_answer: x"}, true},
      {{"answer_sources_answer: [x]"}, true},
  };
  for (const Case& c : cases) {
    auto rows = lint_snippet_rows(question(c.meta, kPlainBody));
    EXPECT_EQ(rows, c.warns ? std::vector<std::string>{kWarn} : std::vector<std::string>{});
  }
}

// Environments are counted in total and by name, and each count is reported separately. In the
// last case the begins are question and two lineto, the ends solution, problem and question: 3
// against 3, so there is no row for the total, yet three names are unequal. For formulas the
// unescaped dollar signs must be even in number; after two backslashes a dollar is not escaped.
// Commented text counts for neither.
TEST(Lint, EnvironmentsAndMath) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"$a$ \\$ $$b$$ \\\\$x$", {}},
      {"\\\\$", {"V-MATH|warning|0|-|未转义的 $ 数量为奇数（1），行内公式可能未配对"}},
      {"\\[ x \\] \\( y \\)", {}},
      {"\\] \\]", {"V-MATH|warning|0|-|\\[ 与 \\] 数量不匹配：0 vs 2"}},
      {"% $ \\( \\begin{choices}", {}},
      {"\\begin{choicesx}\\end{choices}",
       {"V-ENV|error|7|-|\\begin{choices} 与 \\end{choices} 数量不匹配：0 vs 1"}},
      {"\\begin{choices}\\begin{choices}\\end{choices}",
       {"V-ENV|error|7|-|\\begin 与 \\end 数量不匹配：3 vs 2",
        "V-ENV|error|7|-|\\begin{choices} 与 \\end{choices} 数量不匹配：2 vs 1"}},
      {"\\end{solution}\\end{problem}\\begin{lineto}\\begin{lineto}",
       {"V-ENV|error|7|-|\\begin{solution} 与 \\end{solution} 数量不匹配：0 vs 1",
        "V-ENV|error|7|-|\\begin{problem} 与 \\end{problem} 数量不匹配：0 vs 1",
        "V-ENV|error|7|-|\\begin{lineto} 与 \\end{lineto} 数量不匹配：2 vs 0"}},
  };
  for (const Case& c : cases) {
    const std::string body = "\\begin{question}\n" + c.body + "\n\\end{question}\n";
    std::vector<std::string> rows = lint_snippet_rows(question({}, body));
    // Broken environments and formulas can set off other rules too; only the two rules under test
    // are kept.
    std::erase_if(rows, [](const std::string& r) {
      return !r.starts_with("V-ENV") && !r.starts_with("V-MATH");
    });
    EXPECT_EQ(rows, c.want) << c.body;
  }
}

// An unbalanced environment is named at the marker its pairing leaves alone: an end with
// nothing open, or the outermost beginning never closed; the count of all environments at the
// first of those among the names counted unequally.
TEST(Lint, UnbalancedEnvironmentsAreNamedAtTheirLine) {
  struct Case {
    std::string body;  // from line 6
    std::vector<std::string> want;
  } cases[] = {
      // A material question whose second sub-question lost its end (line 11).
      {"\\begin{question}\n材料\n\\begin{problem}\n第一问\n\\end{problem}\n"
       "\\begin{problem}\n第二问\n\\end{question}\n",
       {"V-ENV|error|11|-|\\begin 与 \\end 数量不匹配：3 vs 2",
        "V-ENV|error|11|-|\\begin{problem} 与 \\end{problem} 数量不匹配：2 vs 1"}},
      // Of two nested ones left open, the outer.
      {"\\begin{question}\n\\begin{problem}\n\\begin{problem}\n\\end{problem}\n"
       "\\end{question}\n",
       {"V-ENV|error|7|-|\\begin 与 \\end 数量不匹配：3 vs 2",
        "V-ENV|error|7|-|\\begin{problem} 与 \\end{problem} 数量不匹配：2 vs 1"}},
      // A second end of the choices (line 10).
      {"\\begin{question}\n\\begin{choices}\n\\item* a\n\\end{choices}\n\\end{choices}\n"
       "\\end{question}\n",
       {"V-ENV|error|10|-|\\begin 与 \\end 数量不匹配：2 vs 3",
        "V-ENV|error|10|-|\\begin{choices} 与 \\end{choices} 数量不匹配：1 vs 2"}},
      // A name the count does not check by itself.
      {"\\begin{question}\n图\n\\begin{tikzpicture}\n\\end{question}\n",
       {"V-ENV|error|8|-|\\begin 与 \\end 数量不匹配：2 vs 1"}},
      // Two faults: the total at the first of them.
      {"\\begin{question}\n\\begin{lineto}\n题\n\\end{question}\n\\begin{solution}\n解\n",
       {"V-ENV|error|7|-|\\begin 与 \\end 数量不匹配：3 vs 1",
        "V-ENV|error|10|-|\\begin{solution} 与 \\end{solution} 数量不匹配：1 vs 0",
        "V-ENV|error|7|-|\\begin{lineto} 与 \\end{lineto} 数量不匹配：1 vs 0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows = lint_snippet_rows(question({}, c.body));
    std::erase_if(rows, [](const std::string& r) { return !r.starts_with("V-ENV"); });
    EXPECT_EQ(rows, c.want) << c.body;
  }
}

// Only the last part of a path is judged, with a backslash counting as a separator, so "dir\" is
// not part of the first name. Entries that leave no name, such as "sub/" or blanks, are passed
// over. One finding lists all reasons for a name. The upper-case reason is for ASCII letters:
// Über.png is reported as non-ASCII only. The tab is shown escaped, so the message stays on one
// line.
TEST(Lint, MediaNames) {
  auto rows = lint_snippet_rows(question(
      {"media: [\"dir\\\\图 A.PNG\", \"a\tb.png\", ok.png, sub/, \"  \", Über.png]"}, kPlainBody));
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "V-ASSET-NAME|warning|0|-|文件名 \"图 A.PNG\" 不符合命名约定（含非 ASCII "
                "字符（如中文）、含空格或控制字符、含大写字母）",
                "V-ASSET-NAME|warning|0|-|文件名 \"a\\tb.png\" 不符合命名约定（含空格或控制字符）",
                "V-ASSET-NAME|warning|0|-|文件名 \"Über.png\" 不符合命名约定（含非 ASCII "
                "字符（如中文））",
            }));
  // A single value is one entry.
  EXPECT_EQ(lint_snippet_rows(question({"media: X.png"}, kPlainBody)),
            (std::vector<std::string>{
                "V-ASSET-NAME|warning|0|-|文件名 \"X.png\" 不符合命名约定（含大写字母）"}));
}

// A declared file counts as present if it, or its name with .mediaref added, is in the question's
// folder or in assets. Four of the entries cover these four places.
TEST(Lint, MediaOnDisk) {
  TempDir dir;
  const fs::path q = dir.path() / "q";
  touch(q / "direct.png");
  touch(q / "assets/in-assets.png");
  touch(q / "assets/side.png.mediaref");
  touch(q / "top.png.mediaref");
  // A folder of the right name is enough for a media entry, so folder.png draws no finding here.
  // For \includegraphics a folder does not count, as the test on pictures that cannot be found
  // shows.
  fs::create_directories(q / "assets/folder.png");
  // A path with ".." in it, an absolute one or one with a drive letter is reported for its form,
  // without being looked up. A "." part is allowed: a/./b.png is reported merely as missing. The
  // blank entry is ignored.
  const std::string src = question(
      {"media: [direct.png, in-assets.png, side.png, top.png, folder.png, \" \", a//./b/../c.png, "
       "a/./b.png, //srv/x.png, \\\\\\\\srv\\\\x.png, z:x.png]"},
      kPlainBody);
  SeenIds seen;
  // The source file itself is not written: the lint gets the text as an argument, and the path
  // serves to find the question's folder and to name the file.
  const std::string file = (q / "source.kvq").string();
  EXPECT_EQ(
      show_all(lint_question_source(file, src, seen, true, false).issues),
      (std::vector<std::string>{
          "V-ASSET-EXIST|warning|0|-|media 声明的路径含 `..` / 绝对路径 / NUL：`a//./b/../c.png`",
          "V-ASSET-EXIST|warning|0|-|media 声明的文件缺失：`a/./b.png`（应在题目目录或 assets/ "
          "下）",
          "V-ASSET-EXIST|warning|0|-|media 声明的路径含 `..` / 绝对路径 / NUL：`//srv/x.png`",
          "V-ASSET-EXIST|warning|0|-|media 声明的路径含 `..` / 绝对路径 / "
          "NUL：`\\\\\\\\srv\\\\x.png`",
          "V-ASSET-EXIST|warning|0|-|media 声明的路径含 `..` / 绝对路径 / NUL：`z:x.png`",
      }));
  // Not on disk, or a question folder that does not exist: no existence check.
  SeenIds fresh;
  // The map is still empty after this call, since ids are entered only on disk. The next call can
  // therefore use it without meeting a duplicate.
  EXPECT_TRUE(
      lint_question_source(file, question({"media: gone.png"}, kPlainBody), fresh, false, true)
          .issues.empty());
  EXPECT_TRUE(lint_question_source((dir.path() / "nowhere/source.kvq").string(),
                                   question({"media: gone.png"}, kPlainBody), fresh, true, true)
                  .issues.empty());
  EXPECT_TRUE(lint_question_snippet(question({"media: gone.png"}, kPlainBody)).empty());
}

// The paper reads a question's pictures from its folder and the assets folder in it; a
// picture found in neither is said at once, with its line.
TEST(Lint, PicturesThePaperCannotFind) {
  TempDir dir;
  const fs::path q = dir.path() / "q";
  for (const char* name : {"beside.png", "assets/三角形.png", "assets/tri.png", "assets/sub/s.jpg",
                           "assets/v1.2.png", "other/o.png"})
    picture(q / name);
  // No real PDF is needed: the file is found for the name "plain" by adding the extension, and its
  // content is not examined.
  touch(q / "assets/plain.pdf");
  // Unlike a media entry, a picture must be a file, so this folder leaves folder.png missing.
  fs::create_directories(q / "assets/folder.png");
  // This file does exist, and ../elsewhere.png would lead to it. The finding is about the form of
  // the path, which the export refuses, not about a missing file.
  touch(dir.path() / "elsewhere.png");
  // Spaces inside the braces, a star and options do not get in the way of the name. In v1.2 the
  // ".2" is not taken for an extension, so v1.2.png is found. o.png is in the folder other, which
  // is not searched. Names that hold a macro or a parameter, and commented commands, give no
  // finding, since there is no plain file name to look for.
  const std::string body =
      "\\begin{question}\n"
      "\\includegraphics{beside.png} \\includegraphics[width=4cm]{三角形.png}\n"  // line 7
      "\\includegraphics { tri.png } \\includegraphics*{sub/s.jpg} \\includegraphics{plain}\n"
      "\\includegraphics{./tri.png} \\includegraphics{v1.2} \\includegraphics{assets/tri.png}\n"
      "\\includegraphics{gone.png} \\includegraphics{folder.png}\n"  // line 10
      "\\includegraphics{o.png} \\includegraphics{../elsewhere.png}\n"
      "\\includegraphics{/etc/x.png} \\includegraphics{\\figdir/a.png}\n"
      "% \\includegraphics{commented.png}\n"
      "\\newcommand{\\pic}[1]{\\includegraphics{#1}}\n"
      "\\end{question}\n";
  SeenIds seen;
  const std::string file = (q / "source.kvq").string();
  EXPECT_EQ(
      show_all(lint_question_source(file, question({}, body), seen, true, false).issues),
      (std::vector<std::string>{
          "V-ASSET-EXIST|warning|10|-|\\includegraphics 引用的图片缺失：`gone.png`（应在题目目录或 "
          "assets/ 下）",
          "V-ASSET-EXIST|warning|10|-|\\includegraphics 引用的图片缺失：`folder.png`（应在题目目录"
          "或 assets/ 下）",
          "V-ASSET-EXIST|warning|11|-|\\includegraphics 引用的图片缺失：`o.png`（应在题目目录或 "
          "assets/ 下）",
          "V-ASSET-EXIST|warning|11|-|\\includegraphics 引用的图片路径含 `..` / "
          "绝对路径：`../elsewhere.png`（导出试卷时会被拒绝，图片应在题目目录或 assets/ 下）",
          "V-ASSET-EXIST|warning|12|-|\\includegraphics 引用的图片路径含 `..` / "
          "绝对路径：`/etc/x.png`（导出试卷时会被拒绝，图片应在题目目录或 assets/ 下）",
      }));
  // A graphics path of the question's own: where TeX looks is its business.
  SeenIds fresh;
  EXPECT_TRUE(lint_question_source(file,
                                   question({},
                                            "\\graphicspath{{other/}}\n\\begin{question}\n"
                                            "\\includegraphics{o.png}\n\\end{question}\n"),
                                   fresh, true, false)
                  .issues.empty());
  // Only on disk, in a folder that exists.
  const std::string gone = question({},
                                    "\\begin{question}\n\\includegraphics{gone.png}\n"
                                    "\\end{question}\n");
  EXPECT_TRUE(lint_question_source(file, gone, fresh, false, false).issues.empty());
  // The map above already holds q-1 from the call with \graphicspath, which ran on disk. The next
  // call runs on disk under another path, so with that map it would report a duplicate id.
  SeenIds other;
  EXPECT_TRUE(
      lint_question_source((dir.path() / "nowhere/source.kvq").string(), gone, other, true, false)
          .issues.empty());
  EXPECT_TRUE(lint_question_snippet(gone).empty());
}

// A picture that is there but that the paper cannot read at all is said as a missing one is,
// with its line and why; one the paper reads (a JPEG under a .png name, a picture named
// without its extension) is not, nor a kind of file the lint does not read (PDF).
TEST(Lint, PicturesThePaperCannotRead) {
  TempDir dir;
  const fs::path q = dir.path() / "q";
  const fs::path pictures = fs::path(KOVRIN_SOURCE_DIR) / "src/testdata/pictures";
  // The target name is chosen freely, so that a file's content and its extension can disagree: the
  // checks must go by what is in the file.
  const auto copy = [&](const char* from, const std::string& to) {
    kovrin::testing::write_file(q / to, kovrin::testing::read_file(pictures / from));
  };
  copy("text.png", "words.png");
  copy("empty.png", "assets/empty.png");
  copy("truncated.png", "assets/cut.png");
  copy("no-end.png", "no-end.png");
  copy("bad-header.jpg", "assets/bad.jpg");
  copy("text.png", "assets/bare.png");  // found for the name "bare"
  copy("jpeg-named.png", "photo.png");
  copy("rgba16.png", "assets/deep.png");
  // The same content that is refused under .png passes here, because files named .pdf are not
  // opened for this check.
  copy("text.png", "notes.pdf");
  copy("animated.gif", "assets/动图.gif");
  copy("lossy-alpha.webp", "assets/web.webp");
  copy("disc.svg", "assets/disc.svg");
  copy("truncated.gif", "assets/cut.gif");
  copy("truncated.webp", "assets/cut.webp");
  copy("truncated.svg", "assets/cut.svg");
  const std::string body =
      "\\begin{question}\n"
      "\\includegraphics{words.png} \\includegraphics{empty.png}\n"  // line 7
      "\\includegraphics[width=2cm]{cut.png} \\includegraphics{no-end.png}\n"
      "\\includegraphics{bad.jpg} \\includegraphics{bare}\n"
      "\\includegraphics{photo.png} \\includegraphics{deep.png} \\includegraphics{notes.pdf}\n"
      "\\includegraphics{words.png}\n"  // line 11: the same picture again
      // Line 12: what the paper prints through a copy; line 13: the same kinds, broken.
      "\\includegraphics{动图.gif} \\includegraphics{web.webp} \\includegraphics{disc.svg}\n"
      "\\includegraphics{cut.gif} \\includegraphics{cut.webp} \\includegraphics{cut.svg}\n"
      "\\end{question}\n";
  const auto unreadable = [](std::uint32_t line, std::string_view name, std::string_view why) {
    return "V-ASSET-EXIST|warning|" + std::to_string(line) +
           "|-|\\includegraphics 引用的图片无法读取：`" + std::string(name) + "`（" +
           std::string(why) + "，导出试卷时无法排版；请换成能打开的图片）";
  };
  SeenIds seen;
  EXPECT_EQ(show_all(lint_question_source((q / "source.kvq").string(), question({}, body), seen,
                                          true, false)
                         .issues),
            (std::vector<std::string>{
                unreadable(7, "words.png", "不是 PNG 或 JPEG 图片"),
                unreadable(7, "empty.png", "文件是空的"),
                unreadable(8, "cut.png", "PNG 数据不完整或已损坏"),
                unreadable(8, "no-end.png", "PNG 数据不完整或已损坏"),
                unreadable(9, "bad.jpg", "JPEG 数据已损坏"),
                unreadable(9, "bare", "不是 PNG 或 JPEG 图片"),
                unreadable(11, "words.png", "不是 PNG 或 JPEG 图片"),
                unreadable(13, "cut.gif", "GIF 数据已损坏"),
                unreadable(13, "cut.webp", "WebP 数据已损坏"),
                unreadable(13, "cut.svg", "SVG 无法解析"),
            }));
}

// A file in assets is an orphan unless the media list or an \includegraphics refers to it, by the
// last part of the path: img/opt.png covers opt.png, and assets\fig.png covers fig.png. A
// .mediaref beside a covered name is covered with it. The name must match with its extension, so
// "fig" stays an orphan. x.png does too: a media path with ".." does not count as a reference, nor
// does a command whose option bracket is not closed.
TEST(Lint, OrphanAssets) {
  TempDir dir;
  const fs::path q = dir.path() / "q";
  for (const char* name : {"fig.png", "fig.png.mediaref", "opt.png", "opt.png.mediaref", "fig",
                           "Thumbs.db", "a b.png", "x.png", "late.png"})
    touch(q / "assets" / name);
  const std::string body =
      "\\begin{question}\n\\includegraphics[width=3cm]{img/opt.png}\n"
      "\\includegraphics[oops {x.png}\n"  // no "]": gives nothing, the search goes on
      "\\includegraphics\n\n{ sub\\late.png }\n"
      "\\end{question}\n";
  const std::string src = question({"media: [assets\\fig.png, ../x.png]"}, body);
  SeenIds seen;
  const std::string file = (q / "source.kvq").string();
  LintOutcome out = lint_question_source(file, src, seen, true, true);
  std::vector<std::string> rows = show_all(out.issues);
  // The one-byte files are no readable pictures and ../x.png is a refused path, so findings about
  // existence are expected but are not the subject here.
  std::erase_if(rows, [](const std::string& r) { return r.starts_with("V-ASSET-EXIST"); });
  // Sorting makes the comparison independent of the order in which the folder is listed.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`Thumbs.db`",
                      "V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`a b.png`",
                      "V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`fig`",
                      "V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`x.png`",
                  }));

  // Without the switch the findings are the same minus the orphans.
  std::vector<std::string> with = show_all(out.issues);
  std::erase_if(with, [](const std::string& r) { return r.starts_with("V-ASSET-ORPHAN"); });
  // The first run entered q-1 in its map. A new map gives the second run the same start, so the
  // two lists can differ only by the orphans.
  SeenIds fresh;
  EXPECT_EQ(show_all(lint_question_source(file, src, fresh, true, false).issues), with);
  // The switch alone does nothing without on_disk.
  EXPECT_TRUE(
      lint_question_source(file, question({}, kPlainBody), seen, false, true).issues.empty());
}

// A read of the assets listing that fails passes over what it could not read, and the names
// after it are still listed, whichever read it is and however many fail in a row (up to the
// listing's limit). Names that are no UTF-8 are passed over, and a link whose target is gone
// is listed like a file.
TEST(Lint, OrphanListingGoesOnPastAReadThatFails) {
  TempDir dir;
  const fs::path q = dir.path() / "q";
  const std::vector<std::string> orphans = {"a.png", "b.png", "c.png", "d.png", "gone-link"};
  for (const std::string& name : orphans)
    if (name != "gone-link") touch(q / "assets" / name);
  // The target is not created, so the link leads nowhere; its name must be listed all the same.
  fs::create_symlink(dir.path() / "nowhere.png", q / "assets/gone-link");
  // The byte 0xff cannot occur in UTF-8. This name is missing from the expected list on purpose,
  // but it still counts as an entry when the folder is read.
  touch(q / "assets" / "bad\xff.png");
  const std::string file = (q / "source.kvq").string();
  const std::string src = question({}, kPlainBody);
  // Each call lints the same source on disk, so it takes a new map and cannot meet its own id from
  // an earlier call. The rows are sorted because the order of the folder is not part of the test.
  const auto listed = [&] {
    SeenIds seen;
    std::vector<std::string> rows =
        show_all(lint_question_source(file, src, seen, true, true).issues);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::vector<std::string> want;
  for (const std::string& name : orphans)
    want.push_back("V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`" + name + "`");
  // The listing must be right with no failing read before the loop can prove anything, so the test
  // stops here otherwise.
  ASSERT_EQ(listed(), want);
  // Eight entries with "." and "..": the reads 0 to 8, the last one the end of the listing.
  for (int failing = 0; failing <= 8; ++failing) {
    for (int in_a_row : {1, 3}) {
      // The fault lasts for one pass of the inner loop, so each combination starts from a folder
      // that reads normally.
      kovrin::testing::ScopedFolderReadFault fault(q / "assets", failing, in_a_row);
      EXPECT_EQ(listed(), want) << "read " << failing << ", " << in_a_row << " in a row";
      // Makes sure the planned failures really took place. Without this the comparison above would
      // also pass if the fault had not been reached.
      EXPECT_EQ(fault.given(), in_a_row) << "read " << failing;
    }
  }
}

// The rows are neither sorted nor filtered here, because their order is the point: findings about
// the assets folder come before those about the structure of the text.
TEST(Lint, OrphanFindingsComeBeforeStructure) {
  TempDir dir;
  touch(dir.path() / "q/assets/lone.png");
  SeenIds seen;
  const std::string src = question({}, "no question here\n");
  EXPECT_EQ(
      show_all(lint_question_source((dir.path() / "q/source.kvq").string(), src, seen, true, true)
                   .issues),
      (std::vector<std::string>{
          "V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`lone.png`",
          "V-STRUCT|error|0|-|缺少 \\begin{question} 题干",
      }));
}

TEST(Lint, BareFileNameUsesTheCurrentFolderForOrphansOnly) {
  TempDir dir;
  touch(dir.path() / "assets/lone.png");
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is set back right after the one call
  // that needs it. That comes before the checks and before the temporary folder goes away.
  fs::current_path(dir.path());
  SeenIds seen;
  const auto issues = lint_question_source("source.kvq", question({"media: gone.png"}, kPlainBody),
                                           seen, true, true)
                          .issues;
  fs::current_path(before);
  // The existence check needs a parent folder; the orphan check takes "assets" beside the file.
  EXPECT_EQ(
      show_all(issues),
      (std::vector<std::string>{"V-ASSET-ORPHAN|info|0|-|assets/ 下未被引用的文件：`lone.png`"}));
  SeenIds other;
  // A path that ends in no file name must pass through both disk checks without a finding.
  EXPECT_TRUE(
      lint_question_source("/", question({}, kPlainBody), other, true, true).issues.empty());
}

TEST(Lint, TopLevelStructure) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"\\begin{question}\n\\begin{center}\\end{center}\n\\end{question}\n"
       "\\begin{solution}\n\\begin{align}\\end{align}\n\\end{solution}\n",
       {}},
      {"\\begin{note}\\end{note}\n\\begin{question}\n题\n\\end{question}\n\n\\begin{tikz}\\end{"
       "tikz}\n",
       {"V-STRUCT|error|6|-|顶层不允许出现 \\begin{note}，仅允许 "
        "question/solution（其余需嵌套其内）",
        "V-STRUCT|error|11|-|顶层不允许出现 \\begin{tikz}，仅允许 "
        "question/solution（其余需嵌套其内）"}},
      {"\\begin{question}\n题\n\\end{question}\n\\begin{", {}},
      // The search resumes after the name's "}", passing over the inner "\begin{".
      {"\\begin{question}\n题\n\\end{question}\n\\begin{a\\begin{b}",
       {"V-STRUCT|error|9|-|顶层不允许出现 \\begin{a\\begin{b}，仅允许 "
        "question/solution（其余需嵌套其内）"}},
      {"\\begin{question}\n题\n\\end{question}\n% \\begin{x}\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows = lint_snippet_rows(question({}, c.body));
    // The cases with a cut-off or unclosed \begin also upset the environment counts, which are
    // tested elsewhere.
    std::erase_if(rows, [](const std::string& r) { return r.starts_with("V-ENV"); });
    EXPECT_EQ(rows, c.want) << c.body;
  }
}

// The starred items give the right letters by position, the first being A, and these are compared
// with the declared answer in upper case. So [b] agrees with a star on the second item, and ä is
// shown as Ä. When the number of stars is wrong for the type, that is the only finding and the
// letters are not compared. The comparison also applies to a type that does not require choices,
// as the last case shows.
TEST(Lint, ChoiceAnswers) {
  auto body = [](std::string items) {
    return "\\begin{question}\n\\begin{choices}\n" + items + "\n\\end{choices}\n\\end{question}\n";
  };
  struct Case {
    std::string type;
    std::vector<std::string> meta;
    std::string items;
    std::vector<std::string> want;
  } cases[] = {
      {"单选题", {"answer: [b]"}, "\\item a \\item* b", {}},
      {"单选题",
       {"answer: [A]"},
       "\\item a \\item* b",
       {"V-ANS|error|6|-|answer=[\"A\"] 与正文 \\item* 推导 [\"B\"] 不一致"}},
      {"多选题", {"answer: [C, A]"}, "\\item* a \\item b \\item* c", {}},
      {"多选题",
       {"answer_sources_answer: [x]", "answer_sources_name: [y]"},
       "\\item a \\item b",
       {}},
      {"多选题",
       {"answer: [A]"},
       "\\item* a \\item b",
       {"V-CHOICE|error|6|-|多选题须 ≥2 个 \\item*，实际 1 个"}},
      {"选择题",
       {"answer: [A, B]"},
       "\\item* a \\item* b",
       {"V-CHOICE|error|6|-|单选/选择题须恰好 1 个 \\item*，实际 2 个"}},
      // No star: the declared answer is not compared.
      {"单选题",
       {"answer: [A]"},
       "\\item a \\item b",
       {"V-CHOICE|error|6|-|选择题没有用 \\item* 标记正确选项"}},
      // Answer sources stand in for the missing answer.
      {"单选题", {"answer_sources_answer: [x]", "answer_sources_name: [y]"}, "\\item* a", {}},
      {"单选题",
       {"answer: B"},
       "\\item* a",
       {"V-REQ|error|0|-|选择题缺少 answer（字母数组，如 [B]）"}},
      {"解答题",
       {"answer: [ä]"},
       "\\item* a",
       {"V-ANS|error|6|-|answer=[\"Ä\"] 与正文 \\item* 推导 [\"A\"] 不一致"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> meta = c.meta;
    // META lines: header, id, type, subject, extras, end; the question starts right after.
    std::string src = question(meta, body(c.items), c.type);
    auto rows = lint_snippet_rows(src);
    // The question line depends on the number of META lines.
    std::vector<std::string> want;
    for (std::string w : c.want) {
      const std::string six = "|6|";
      if (auto p = w.find(six); p != std::string::npos)
        w.replace(p, six.size(), "|" + std::to_string(6 + meta.size()) + "|");
      want.push_back(w);
    }
    EXPECT_EQ(rows, want) << c.type << " " << c.items;
  }
}

// A judgement needs a real bool, so the text "true" counts as a missing answer. It may hold one
// \paren, and one that is cut off still counts. For blanks, the trimmed text in the bracket is
// compared with the entry of the same position, so " 2 " agrees with the number 2; a blank without
// a bracket is not compared. answer_alt must be a list with one entry per blank. Answer sources
// excuse a missing answer.
TEST(Lint, JudgeAndFillAnswers) {
  struct Case {
    std::string type;
    std::vector<std::string> meta;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"判断题", {"answer: true"}, "\\paren[\\true]", {}},
      {"判断题",
       {"answer: \"true\""},
       "\\paren[\\true]",
       {"V-REQ|error|0|-|判断题缺少 answer（true/false）"}},
      {"判断题",
       {"answer_sources_answer: [x]", "answer_sources_name: [y]"},
       "\\paren[\\false]",
       {}},
      {"判断题",
       {"answer: true"},
       "\\paren[\\true] \\paren[",
       {"V-STRUCT|error|7|-|判断题只能含 1 个 \\paren，实际 2 个"}},
      // Sub-questions: paren answers and blanks are not compared.
      {"材料题",
       {"answer: true"},
       "\\begin{problem}\\paren[\\false]\\paren[\\false]\\end{problem}",
       {}},
      {"填空题", {"answer: [1, 2]"}, "\\fillin[1] \\fillin*[\n 2 ]", {}},
      {"填空题", {"answer: [1, 2]", "answer_alt: [[], []]"}, "\\fillin \\fillin", {}},
      {"填空题",
       {"answer: [1]", "answer_alt: 5"},
       "\\fillin[2]",
       {"V-ANS|error|7|-|第 1 空 \\fillin 方括号内容 `2` 与 answer[0]=`1` 不一致",
        "V-ANS-ALT|warning|7|-|answer_alt 须是长度 1 的数组（对应每个空），实际：Int(5)"}},
      {"填空题",
       {"answer: [1]", "answer_alt: 'a\x01'"},
       "\\fillin",
       {"V-ANS-ALT|warning|7|-|answer_alt 须是长度 1 "
        "的数组（对应每个空），实际：Str(\"a\\u{1}\")"}},
      {"填空题",
       {"answer: 1"},
       "\\fillin",
       {"V-REQ|error|0|-|填空题缺少 answer（每空一项的数组）"}},
      {"填空题", {"answer_sources_answer: [x]", "answer_sources_name: [y]"}, "\\fillin", {}},
      // A body with nothing to answer gets no answer finding.
      {"解答题", {"answer: [1, 2]"}, "计算", {}},
  };
  for (const Case& c : cases) {
    const std::string body = "\\begin{question}\n" + c.body + "\n\\end{question}\n";
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // The 7 in the table is the line of \begin{question} with one extra META line. With two
      // extras, as in the cases with a faulty answer_alt, it becomes 8. The findings on answers
      // point to the start of the question and not to the blank.
      if (auto p = w.find("|7|"); p != std::string::npos)
        w.replace(p, 3, "|" + std::to_string(6 + c.meta.size()) + "|");
      want.push_back(w);
    }
    EXPECT_EQ(lint_snippet_rows(question(c.meta, body, c.type)), want) << c.body;
  }
}

TEST(Lint, ProblemsAreExaminedOneByOne) {
  const std::string body =
      "\\begin{question}\n"
      "\\begin{problem}\n\\begin{choices}\n\\item* a\n\\end{choices}\n\\end{problem}\n"
      "\\begin{problem}\n\\begin{choices}\n\\end{choices}\n\\end{problem}\n"
      "\\begin{problem}\n无选项\n\\end{problem}\n"
      "\\begin{problem}\n\\begin{choices}\n乙\\item a\n\\end{choices}\n\\end{problem}\n"
      "\\end{question}\n";
  EXPECT_EQ(lint_snippet_rows(question({"answer: [Z]"}, body, "材料题")),
            (std::vector<std::string>{
                "V-CHOICE|error|13|-|problem 内 choices 没有 \\item",
                "V-CHOICE|error|20|-|problem 内选择题没有用 \\item* 标记正确选项",
                "V-CHOICE|warning|20|-|problem 内 choices 首个 \\item "
                "之前存在非空白内容，首个选项可能缺 \\item 标记",
            }));
}

// The lint and the answer projection read a bracket the same way, and the lint refuses what
// the projection cannot take: a source the lint accepts is exported, and a teacher hears of
// the rest at save time. "errors" are the lint's errors; "taken" the first answer block the
// projection gives, or its refusal after "!".
TEST(Lint, AcceptsExactlyWhatTheAnswerProjectionTakes) {
  struct Case {
    std::string type;
    std::vector<std::string> meta;
    std::string body;
    std::vector<std::string> errors;
    std::string taken;
  } cases[] = {
      // Intervals open on the right never close their "[": the first "]" ends the blank.
      {"填空题",
       {"answer: [\"$[0,+\\infty)$\"]"},
       "值域为 \\fillin[$[0,+\\infty)$]。",
       {},
       "$[0,+\\infty)$"},
      {"填空题",
       {"answer: [\"$[0,1)$\", \"$[1,2)$\"]"},
       "\\fillin[$[0,1)$] 与 \\fillin*[$[1,2)$]",
       {},
       "$[0,1)$"},
      // Open on the left, the interval's "]" ends the blank, as it does for TeX: the rest of
      // the formula is left without its closing "$". In braces it is whole.
      {"填空题",
       {"answer: [\"$(-\\infty,1]$\"]"},
       "\\fillin[$(-\\infty,1]$]",
       {"V-ANS|error|7|-|第 1 空 \\fillin 方括号内容 `$(-\\infty,1` 与 "
        "answer[0]=`$(-\\infty,1]$` 不一致"},
       "!数学分隔符未闭合"},
      {"填空题", {"answer: [\"{$(0,1]$}\"]"}, "\\fillin[{$(0,1]$}]", {}, "{$(0,1]$}"},
      // An optional argument inside the blank is taken whole.
      {"填空题",
       {"answer: [\"$\\sqrt[3]{8}=2$\"]"},
       "\\fillin[$\\sqrt[3]{8}=2$]",
       {},
       "$\\sqrt[3]{8}=2$"},
      {"填空题",
       {"answer: [\"$\\sqrt[n]{a^n}$\"]"},
       "\\fillin [$\\sqrt[n]{a^n}$]",
       {},
       "$\\sqrt[n]{a^n}$"},
      // A later "]" in the stem closes what the blank left open: the blank runs to it.
      {"填空题",
       {"answer: [\"$[0,1)$\"]"},
       "在 \\fillin[$[0,1)$] 上递增，在 $(1,2]$ 上递减",
       {"V-ANS|error|7|-|第 1 空 \\fillin 方括号内容 `$[0,1)$] 上递增，在 $(1,2` 与 "
        "answer[0]=`$[0,1)$` 不一致"},
       "!数学分隔符未闭合"},
      {"判断题", {"answer: true"}, "\\paren[\\true]", {}, "正确"},
      {"解答题", {}, "点在区间 \\paren[$[0,1)$] 内", {}, "未提供答案"},
      // What only the projection sees is reported at its line.
      {"填空题",
       {"answer: [a]"},
       "\\fillin[a}]",
       {"V-STRUCT|error|8|-|导出试卷时无法取出本题答案：参数花括号不配对"},
       "!参数花括号不配对"},
      {"解答题",
       {},
       "求 $a$$b$",
       {"V-STRUCT|error|7|-|导出试卷时无法取出本题答案：数学分隔符不配对"},
       "!数学分隔符不配对"},
  };
  for (const Case& c : cases) {
    const std::string source =
        question(c.meta, "\\begin{question}\n" + c.body + "\n\\end{question}\n", c.type);
    std::vector<std::string> errors = lint_snippet_rows(source);
    // Warnings are dropped because they do not keep a source from being exported; the agreement
    // tested here is between errors and refusals.
    std::erase_if(errors, [](const std::string& r) { return r.find("|error|") == r.npos; });
    EXPECT_EQ(errors, c.errors) << c.body;
    const auto projected = project_answers(source);
    // The claim of the test in both directions: no errors means the projection gives a result, and
    // any error means it refuses.
    EXPECT_EQ(projected.has_value(), errors.empty()) << c.body;
    // A refusal starts with a fixed code in brackets, which is cut off by its length so that the
    // table holds the plain reason.
    const std::string taken =
        projected ? projected->blocks.at(0).body
                  : "!" + projected.error().substr(std::string("[E_ANSWER_PROJECTION] ").size());
    EXPECT_EQ(taken, c.taken) << c.body;
  }
}

// Math left open where an environment or group begun before it ends is what TeX stops at: the
// refusal names that line, not the line where the scan, pairing on, finds a delimiter open or
// out of place.
TEST(Lint, AnUnclosedFormulaIsNamedWhereItBegins) {
  struct Case {
    std::string body;  // from line 6
    std::string want;
  } cases[] = {
      {"\\begin{question}\n已知 $x=1$，\n求\n$x+1 的值。\n\\end{question}\n"
       "\\begin{solution}\n由 $x=1$ 得\n$x+1=2$。\n\\end{solution}\n",
       "V-STRUCT|error|9|-|导出试卷时无法取出本题答案：数学分隔符未闭合"},
      {"\\begin{question}\n已知 $x=1$，\n求\n$x+1 的值。\n\\end{question}\n"
       "\\begin{solution}\n$$x+1=2$$\n\\end{solution}\n",
       "V-STRUCT|error|9|-|导出试卷时无法取出本题答案：数学分隔符不配对"},
      {"\\begin{question}\n{$a} 与\n$b$\n\\end{question}\n",
       "V-STRUCT|error|7|-|导出试卷时无法取出本题答案：数学分隔符未闭合"},
      {"\\begin{question}\n{$a} 与\n\\(b\\)\n\\end{question}\n",
       "V-STRUCT|error|7|-|导出试卷时无法取出本题答案：数学分隔符发生嵌套"},
      // Math around an environment that begins and ends inside it is whole.
      {"\\begin{question}\n$f=\\begin{cases}1\\\\2\\end{cases}$\n\\end{question}\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rows = lint_snippet_rows(question({}, c.body));
    // An odd number of dollar signs also gives a warning, which is not the subject here.
    std::erase_if(rows, [](const std::string& r) { return r.find("|error|") == r.npos; });
    EXPECT_EQ(rows, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want})
        << c.body;
  }
}

// Strings together pieces of the syntax in random order: unmatched begins and ends, brackets left
// open, carriage returns and bytes that are no valid UTF-8. No particular findings are expected,
// only properties that hold for any input.
TEST(Lint, HostileInputNeverBreaksTheLint) {
  // The seed is fixed and the generator's sequence is set by the standard, so each run tests the
  // same texts and a failure can be repeated.
  std::mt19937 rng(12345);
  std::string junk;
  const std::string_view pieces[] = {"\\begin{question}",
                                     "\\end{question}",
                                     "\\begin{choices}",
                                     "\\end{choices}",
                                     "\\begin{problem}",
                                     "\\end{problem}",
                                     "\\item*",
                                     "\\item",
                                     "\\fillin[",
                                     "]",
                                     "\\paren[\\true",
                                     "%",
                                     "\n",
                                     "\r",
                                     "$",
                                     "\\",
                                     "{",
                                     "}",
                                     "\\iffalse",
                                     "\\fi",
                                     "\\includegraphics",
                                     "%%KOVRIN-META v=0.1",
                                     "%% media: [",
                                     "%%END-META",
                                     "\xff",
                                     "\xe4\xb8",
                                     "\0",
                                     "%%ANALYSIS:text"};
  for (int round = 0; round < 300; ++round) {
    junk.clear();
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) junk += pieces[rng() % std::size(pieces)];
    // A new map for each round keeps the rounds independent of each other.
    SeenIds seen;
    LintOutcome out = lint_question_source("x/source.kvq", junk, seen, true, true);
    // There must be a finding each time, even for the empty text, because no piece supplies an id,
    // a type or a subject. The ASSERTs end the test at the first bad round and print its text.
    ASSERT_FALSE(out.issues.empty()) << junk;
    for (const LintIssue& i : out.issues) {
      ASSERT_TRUE(i.rule.starts_with("V-")) << junk;
      ASSERT_FALSE(i.message.empty()) << junk;
    }
    // Holds in both directions: a corrected text is there exactly when the input has a carriage
    // return, however broken the rest is.
    EXPECT_EQ(out.fixed_source.has_value(), junk.find('\r') != std::string::npos);
  }
}

// A LintItem is the flat form of a finding for replies: the severity becomes a word, the line a
// plain number, and the detail code is left out.
TEST(LintItem, ConversionAndReply) {
  LintIssue issue = lint_error("V-ID", 3, "id 仅允许 [a-z0-9-]：`A\"\\`\n\t\x01");
  issue.detail_code = "charset";
  const LintItem item = to_lint_item(issue);
  // The conversion leaves the message as it is. Escaping happens only in the serializer, where
  // quotes, backslashes and control characters are escaped and other text, such as the Chinese
  // characters, stays readable.
  EXPECT_EQ(item, (LintItem{"V-ID", "error", 3, "id 仅允许 [a-z0-9-]：`A\"\\`\n\t\x01"}));
  EXPECT_EQ(serialize_lint_item_reply(item),
            "{\"rule\":\"V-ID\",\"severity\":\"error\",\"line\":3,"
            "\"message\":\"id 仅允许 [a-z0-9-]：`A\\\"\\\\`\\n\\t\\u0001\"}");

  LintIssue info = lint_error("V-ASSET-ORPHAN", std::nullopt, "m");
  // lint_error() gives an error, so the severity is changed by hand to cover another word. The
  // absent line of this finding becomes 0 in the reply and is not left out.
  info.severity = Severity::Info;
  EXPECT_EQ(serialize_lint_item_reply(to_lint_item(info)),
            "{\"rule\":\"V-ASSET-ORPHAN\",\"severity\":\"info\",\"line\":0,\"message\":\"m\"}");
}

}  // namespace
}  // namespace kovrin
