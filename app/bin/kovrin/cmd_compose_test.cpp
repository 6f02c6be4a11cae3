/*
 * Drives `kovrin compose` through run_kovrin inside a temporary folder and checks its exit status,
 * both output streams, the exam records it leaves and the PDFs it exports. The fixture writes
 * three question sources into a library, but they stay unknown to the index until a test calls
 * scan(), so a test chooses whether its questions can be found. Plans are built as JSON text,
 * written beside the library and passed by relative path, and the id printed by the command leads
 * back to the record file. PDF checks go through external programs such as pdfinfo and pdftotext,
 * started by tool().
 */
#include "app/bin/kovrin/cmd_compose.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "app/bin/kovrin/test_support.hpp"
#include "app/exam/exam_plan_wire.hpp"
#include "app/exam/exam_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// A literal copy of the command's usage text, so a change to that text has to be made here as
// well.
constexpr std::string_view kUsage =
    "用法：kovrin compose --lib <路径> --plan <file.json> [--out <pdf>]\n";

// Braces are doubled because fmt reads single ones as placeholders, while the percent signs mean
// nothing to fmt and stay as two. The body goes in as an argument, so TeX braces in it need no
// doubling.
std::string question(std::string_view id, std::string_view body) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n%%END-META\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, body);
}

// A plan of one group whose items are worth 10 points each.
std::string plan_json(const std::vector<std::string>& qids, std::string_view extra = "") {
  // For {"q-1", "q-2"} the items become ["q-1",10],["q-2",10] and totalScore becomes 20, so the
  // total agrees with the items.
  std::string items;
  for (const auto& q : qids) items += (items.empty() ? "" : ",") + fmt::format(R"(["{}",10])", q);
  // The extra text lands just before the closing brace of the whole object, so it has to start
  // with a comma, as in ,"allowMissing":true. A key given there that the plan already has appears
  // twice in the JSON.
  return fmt::format(R"({{"name":"期中","subject":"数学","totalScore":{},"variant":"student",)"
                     R"("groups":[{{"title":"一、解答题","items":[{}]}}]{}}})",
                     10 * qids.size(), items, extra);
}

// Each test gets its own instance and thus its own temporary folder, so records and indexes do not
// carry over from one test to another.
class ComposeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is the temporary folder, so the CLI configuration holds no default library.
    write_file(lib() / "items" / "q-1.q" / "source.kvq", question("q-1", "计算 QALPHA 的值。"));
    // The upper-case Latin word in each body is its marker: found in the text of a PDF, it proves
    // that this question was printed.
    write_file(lib() / "items" / "q-2.q" / "source.kvq", question("q-2", "证明 QBRAVO 成立。"));
    write_file(lib() / "items" / "q-3.q" / "source.kvq", question("q-3", "化简 QCHARLIE 式。"));
  }
  fs::path lib() const { return tmp_.path() / "lib"; }
  fs::path at(std::string_view name) const { return tmp_.path() / name; }

  // Puts the questions on disk into the index. gtest allows ASSERT_EQ only in functions returning
  // void, and a failure returns from this helper, not from the test that called it.
  void scan() {
    RunResult r = run_kovrin({"scan", "lib"}, {tmp_.path(), {}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The working directory is the temporary folder, so tests can write "lib" or "p.json" and the
  // messages they compare hold these short names, not a random path.
  RunResult compose(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "compose");
    return run_kovrin(args, {tmp_.path(), std::move(env)});
  }
  // Points the command at the exam-zh templates of the source tree. A test that expects a PDF has
  // to pass this, and RenderWithoutTemplateKeepsTheRecord leaves it out on purpose.
  std::map<std::string, std::string> templates() const {
    return {{"KOVRIN_EXAM_ZH", std::string(KOVRIN_SOURCE_DIR) + "/resources/exam-zh"}};
  }
  // A missing "exams" folder counts as no records; directory_iterator would throw on it.
  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    if (!fs::exists(lib() / "exams")) return out;
    for (const auto& e : fs::directory_iterator(lib() / "exams")) out.push_back(e.path());
    return out;
  }
  // The exam id of a "已生成：exams/<id>.json" line.
  static std::string exam_id_of(const std::string& out) {
    // Gives the empty string when the line is not there, which is why tests check the id before
    // building a path from it. The file name may hold neither a slash nor a line break, so
    // "已生成：exams/abc.json" followed by a PDF line still gives "abc".
    std::smatch m;
    static const std::regex line("^已生成：exams/([^/\n]+)\\.json\n");
    return std::regex_search(out, m, line) ? m[1].str() : std::string();
  }

  // Owns the folder below which the library, the plans and the exported PDFs are written.
  TempDir tmp_;
};

// Covers the arguments the command turns down before it opens a plan or a library.
TEST_F(ComposeCliTest, ParseErrorsAndUsage) {
  write_file(at("p.json"), plan_json({"q-1"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage(kUsage);
  // "--plan" and "--out" differ from "--lib" when their value is missing: they are unset without a
  // message. In "--plan --out x.pdf" the word after "--plan" begins with dashes, so the plan stays
  // unset, "--out" takes x.pdf and the usage is printed. A trailing second "--plan" clears the
  // p.json given before it. "--lib" in the same position is an error of its own.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"--plan"}, usage},
      {{"--plan", "--out", "x.pdf"}, usage},
      {{"--plan", "p.json", "--plan"}, usage},
      {{"--lib", "lib", "--out", "x.pdf"}, usage},
      {{"--plan", "p.json", "extra"}, "未知参数：extra\n"},
      {{"--plan=p.json"}, "未知参数：--plan=p.json\n"},
      {{"--json", "--plan", "p.json"}, "未知参数：--json\n"},
      {{"-h"}, "未知参数：-h\n"},
      {{"--PLAN", "p.json"}, "未知参数：--PLAN\n"},
      {{"--plan", "p.json", "--lib"}, "--lib 缺少值\n"},
      {{"--lib", "--plan", "p.json"}, "--lib 缺少值\n"},
      // The parse error comes before the missing plan.
      {{"--lib", "lib", "stray"}, "未知参数：stray\n"},
      // No "--lib" and no default library in the configuration.
      {{"--plan", "p.json"},
       "未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = compose(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked after the loop, so it covers all the cases together: none of them opened the index or
  // wrote the output file.
  EXPECT_FALSE(fs::exists(lib() / ".index"));
  EXPECT_FALSE(fs::exists(at("x.pdf")));
}

// Follows a plan file through the checks in their order: reading, UTF-8, JSON, then the rules of
// the plan. Each case fails at one of these steps, and the start of the message shows which.
TEST_F(ComposeCliTest, PlanFileFailures) {
  // The byte E9 opens a three-byte UTF-8 sequence, but the letter t follows it, so the file fails
  // the encoding check before any JSON is parsed.
  write_file(at("latin1.json"), "{\"name\":\"\xe9t\xe9\"}");
  // A byte order mark is valid UTF-8, so this file passes the encoding check and is turned down by
  // the JSON parser at its first column.
  write_file(at("bom.json"), "\xEF\xBB\xBF" + plan_json({"q-1"}));
  // The two names take 6 bytes each in UTF-8 and the closing brace is byte 72, the column the
  // message must give; counted in characters it would be 64.
  write_file(at("nogroups.json"),
             R"({"name":"期中","subject":"数学","totalScore":10,"variant":"student"})");
  write_file(at("twice.json"), plan_json({"q-1"}, R"(,"name":"再")"));
  // White space after the document is accepted, so the error points at the x, which is the second
  // column of the second line.
  write_file(at("trailing.json"), plan_json({"q-1"}) + " \n x");
  // The plan check reports every finding, each with the code once.
  write_file(at("onefinding.json"),
             R"({"name":"期中","subject":"","totalScore":10,"variant":"student",)"
             R"("groups":[{"title":"一","items":[["q-1",10]]}]})");
  // Breaks three rules at once, and the findings are joined with "; ". The command drops an outer
  // code only when a second one follows directly, so the list starts with one code, just as the
  // single finding above does.
  write_file(at("findings.json"),
             R"({"name":"期中","subject":"","totalScore":0,"variant":"student","groups":[]})");
  write_file(at("badvariant.json"),
             R"({"name":"期中","subject":"数学","totalScore":10,"variant":"everyone",)"
             R"("groups":[{"title":"一","items":[["q-1",10]]}]})");
  // A folder in place of the file: the path exists, but reading it fails.
  fs::create_directories(at("folder.json"));
  struct Case {
    std::string plan;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"none.json", "读 plan 文件失败 none.json: No such file or directory\n"},
      {"folder.json", "读 plan 文件失败 folder.json: Is a directory\n"},
      {"latin1.json", "读 plan 文件失败 latin1.json: stream did not contain valid UTF-8\n"},
      {"bom.json", "plan JSON 解析失败：expected value at line 1 column 1\n"},
      // The column is that of the closing brace, counted in bytes.
      {"nogroups.json", "plan JSON 解析失败：missing field `groups` at line 1 column 72\n"},
      {"twice.json", "plan JSON 解析失败：duplicate field `name`"},
      {"trailing.json", "plan JSON 解析失败：trailing characters at line 2 column 2\n"},
      {"badvariant.json",
       "plan 校验失败：[E_CMD_PARSE] variant 值无效: everyone,允许: "
       "student/teacher/answersOnly/mixed\n"},
      {"onefinding.json", "plan 校验失败：[E_CMD_PARSE] subject 必须非空\n"},
      {"findings.json",
       "plan 校验失败：[E_CMD_PARSE] subject 必须非空; [E_CMD_PARSE] total_score 必须 ≥ 1; "
       "[E_CMD_PARSE] groups 至少 1 个\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    RunResult r = compose({"--lib", "lib", "--plan", c.plan});
    EXPECT_EQ(r.status, 1);
    // Compares the beginning only, since the duplicate field case leaves out the position that may
    // follow.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing reached the library: no index opened, no record written.
  EXPECT_FALSE(fs::exists(lib() / ".index"));
  EXPECT_TRUE(records().empty());
}

// Compares the stored file byte for byte with a manifest built here from the plan file, the index
// and the new id.
TEST_F(ComposeCliTest, StoresTheRecordAsTheExamStoreWritesIt) {
  scan();
  // The id in the file plays no part; unknown keys are skipped.
  write_file(at("p.json"),
             plan_json({"q-2", "q-1"},
                       R"(,"examId":"old-id","durationMin":90,"notice":"注意","color":"blue")"));
  // The command stores its time in whole seconds, so both bounds are cut to seconds too. With
  // finer bounds a record made in the same second could seem older than the start.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // "--out" is followed by "--lib", which begins with dashes, so it ends up without a value and
  // "--lib" is still read as an option.
  RunResult r = compose({"--plan", "p.json", "--out", "--lib", "lib"});
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string id = exam_id_of(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_NE(id, "old-id");
  EXPECT_EQ(r.out, "已生成：exams/" + id + ".json\n");  // "--out" had no value: no PDF
  ASSERT_EQ(records().size(), 1u);

  const std::string stored = read_file(lib() / "exams" / (id + ".json"));
  auto manifest = app::parse_exam_manifest(stored);
  ASSERT_TRUE(manifest) << manifest.error().text();

  auto wire = app::deserialize_exam_plan_wire_json(read_file(at("p.json")));
  ASSERT_TRUE(wire);
  // The file says "old-id", but the record must carry the id made by the command, so the expected
  // plan takes the one that was printed.
  wire->exam_id = id;
  auto index = app::open_library_index(lib());
  ASSERT_TRUE(index) << index.error();
  // The hashes come from the index that scan() filled, not from constants, so a change to the
  // question texts or to the hashing needs no edit here.
  const std::vector<std::string> qids{"q-1", "q-2"};
  auto hashes = app::fetch_content_hashes(*index, qids);
  ASSERT_TRUE(hashes) << hashes.error();
  ASSERT_EQ(hashes->size(), 2u);

  app::ExamManifest expected;
  expected.status = app::ExamStatus::Archived;
  expected.plan = *wire;
  // The exact second cannot be known beforehand, so it is taken from the record and checked
  // against the bounds below. A new record has the same time for its creation and its last update.
  expected.created_at = manifest->created_at;
  expected.updated_at = manifest->created_at;
  expected.item_hashes = *hashes;
  EXPECT_GE(manifest->created_at, before);
  EXPECT_LE(manifest->created_at, after);
  auto bytes = app::exam_manifest_to_pretty_json(expected);
  ASSERT_TRUE(bytes);
  // Comparing bytes also covers what parsing would hide, such as key order, indentation and the
  // form of numbers.
  EXPECT_EQ(stored, *bytes);

  // The same plan again at once: a second record under another id.
  RunResult again = compose({"--lib", "lib", "--plan", "p.json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(exam_id_of(again.out), id);
  EXPECT_EQ(records().size(), 2u);
}

// A question missing from the index stops the compose unless the plan sets allowMissing, while the
// render ignores that permission.
TEST_F(ComposeCliTest, MissingQuestions) {
  // Never scanned: every question counts as missing, the first item is named.
  write_file(at("p.json"), plan_json({"q-3", "q-1"}));
  // The plan lists q-3 before q-1 and the message names q-3, so it is the order of the plan that
  // counts, not the order of the ids.
  RunResult unscanned = compose({"--lib", "lib", "--plan", "p.json"});
  EXPECT_EQ(unscanned.status, 1);
  EXPECT_EQ(unscanned.err,
            "compose 失败：[E_CMD_MISSING_QID] qid q-3 在题库中不存在(开启 allowMissing 可跳过)\n");
  EXPECT_EQ(unscanned.out, "");
  // The failed run still leaves an index file behind, because the index has to be opened before
  // the questions can be looked up.
  EXPECT_TRUE(fs::exists(lib() / ".index" / "lib.db"));
  EXPECT_TRUE(records().empty());

  scan();
  write_file(at("missing.json"), plan_json({"q-1", "q-9", "q-8"}));
  // q-9 and q-8 are both unknown; only q-9 is reported, being the first of them in the plan.
  RunResult strict = compose({"--lib", "lib", "--plan", "missing.json"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err,
            "compose 失败：[E_CMD_MISSING_QID] qid q-9 在题库中不存在(开启 allowMissing 可跳过)\n");
  EXPECT_TRUE(records().empty());

  write_file(at("allowed.json"), plan_json({"q-1", "q-9"}, R"(,"allowMissing":true)"));
  RunResult allowed = compose({"--lib", "lib", "--plan", "allowed.json"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  const std::string id = exam_id_of(allowed.out);
  ASSERT_FALSE(id.empty()) << allowed.out;
  auto manifest = app::parse_exam_manifest(read_file(lib() / "exams" / (id + ".json")));
  ASSERT_TRUE(manifest);
  // Only the question the index knows has a hash.
  ASSERT_EQ(manifest->item_hashes.size(), 1u);
  EXPECT_EQ(manifest->item_hashes.begin()->first, "q-1");

  // The render resolves questions strictly whatever the plan allows; the record stays.
  RunResult rendered =
      compose({"--lib", "lib", "--plan", "allowed.json", "--out", "x.pdf"}, templates());
  // The templates were passed, so a missing template cannot be what fails here. The record line is
  // already on standard output when the render stops, so the run exits with 1 and still names a
  // usable record.
  EXPECT_EQ(rendered.status, 1);
  const std::string id2 = exam_id_of(rendered.out);
  ASSERT_FALSE(id2.empty()) << rendered.out;
  EXPECT_EQ(rendered.out, "已生成：exams/" + id2 + ".json\n");
  EXPECT_EQ(
      rendered.err,
      "渲染 PDF 失败：[E_CMD_MISSING_QID] qid q-9 在题库中不存在(开启 allowMissing 可跳过)\n");
  EXPECT_TRUE(fs::exists(lib() / "exams" / (id2 + ".json")));
  EXPECT_FALSE(fs::exists(at("x.pdf")));
}

// A library that has just been created knows no questions, so the plan needs allowMissing for the
// compose to succeed.
TEST_F(ComposeCliTest, NewLibraryFolderIsCreatedByTheIndex) {
  write_file(at("p.json"), plan_json({"q-1"}, R"(,"allowMissing":true)"));
  RunResult r = compose({"--lib", "fresh", "--plan", "p.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(at("fresh") / ".index"));
  EXPECT_TRUE(fs::exists(at("fresh") / "exams" / (exam_id_of(r.out) + ".json")));
}

// Without templates() the search finds nothing. The message lists the folder it tried, still
// relative because "--lib" was given that way.
TEST_F(ComposeCliTest, RenderWithoutTemplateKeepsTheRecord) {
  scan();
  write_file(at("p.json"), plan_json({"q-1"}));
  RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "x.pdf"});
  EXPECT_EQ(r.status, 1);
  const std::string id = exam_id_of(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(r.err, fmt::format("渲染 PDF 失败：[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 "
                               "'default',已查找:\n  - {}\n",
                               "lib/.templates/exam-zh/default"));
  EXPECT_TRUE(fs::exists(lib() / "exams" / (id + ".json")));
}

// Runs a shell command and returns what it wrote to standard output; its standard error is
// included only where the command ends in 2>&1. A failure adds a "<exit ...>" mark to the text,
// which lets a test detect it without a second return value. The number is the status from pclose,
// so on Linux an exit code of 1 shows as 256.
std::string tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return status == 0 ? out : out + "<exit " + std::to_string(status) + ">";
}

// The full way from plan to PDF: the record is stored, the paper is rendered and the result is
// copied to the given path.
TEST_F(ComposeCliTest, ExportsAPdfHoldingEveryQuestion) {
  scan();
  write_file(at("p.json"), plan_json({"q-1", "q-2", "q-3"}));
  // An existing file at the destination has to be replaced; the check for %PDF- below would fail
  // on the old bytes.
  write_file(at("out.pdf"), "old bytes");
  RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "out.pdf"}, templates());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = exam_id_of(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(r.out, "已生成：exams/" + id + ".json\n已导出 PDF：out.pdf\n");
  EXPECT_EQ(r.err, "");

  const std::string pdf = read_file(at("out.pdf"));
  ASSERT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 20);
  // Finding "Pages:" shows that pdfinfo could read the file, and the absence of the exit mark
  // shows that it ended without an error.
  const std::string info = tool("pdfinfo '" + at("out.pdf").string() + "' 2>&1");
  EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
  EXPECT_EQ(info.find("<exit"), std::string::npos) << info;
  // The lone dash makes pdftotext write to standard output in place of a file beside the PDF.
  const std::string text = tool("pdftotext '" + at("out.pdf").string() + "' - 2>&1");
  for (const char* marker : {"QALPHA", "QBRAVO", "QCHARLIE"})
    EXPECT_NE(text.find(marker), std::string::npos) << marker << "\n" << text;

  // A destination folder that does not exist: the copy fails, the record stays.
  RunResult lost =
      compose({"--lib", "lib", "--plan", "p.json", "--out", "no/such/dir/x.pdf"}, templates());
  // The copy is the last step, so by then the record path has been printed and can be read from
  // lost.out although the status is 1.
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "导出 PDF 到 no/such/dir/x.pdf 失败：No such file or directory\n");
  EXPECT_TRUE(fs::exists(lib() / "exams" / (exam_id_of(lost.out) + ".json")));
}

// The compact title preset is not typeset by Typst: the paper takes the XeLaTeX road.
constexpr std::string_view kXelatexLayout =
    R"(,"layout":{"paper":"a4","titlePreset":"compact","sealline":false})";

// Runs the same paper from two working directories. In the second one the library is reached by
// "../../lib", which has to keep working through the TeX run.
TEST_F(ComposeCliTest, RelativeLibraryPathsTakeTheXelatexRoad) {
  scan();
  write_file(at("p.json"), plan_json({"q-1", "q-2"}, kXelatexLayout));
  fs::create_directories(at("a") / "b");
  auto env = templates();
  // HOME is given explicitly because the working directory of the second case is a/b, not the
  // temporary folder itself.
  env["HOME"] = tmp_.path().string();
  struct Case {
    fs::path cwd;
    std::string lib, plan;
  } cases[] = {{tmp_.path(), "lib", "p.json"}, {at("a") / "b", "../../lib", "../../p.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lib);
    RunResult r =
        run_kovrin({"compose", "--lib", c.lib, "--plan", c.plan, "--out", "x.pdf"}, {c.cwd, env});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // "--out x.pdf" counts from the working directory, so the second case writes a/b/x.pdf.
    const std::string pdf = (c.cwd / "x.pdf").string();
    // xdvipdfmx is the program that writes the PDF for XeLaTeX, so its name in the file's details
    // tells which road was taken.
    EXPECT_NE(tool("pdfinfo '" + pdf + "'").find("xdvipdfmx"), std::string::npos);
    const std::string text = tool("pdftotext '" + pdf + "' - 2>&1");
    for (const char* marker : {"QALPHA", "QBRAVO"})
      EXPECT_NE(text.find(marker), std::string::npos) << marker << "\n" << text;
  }
}

// A half-open interval in a blank, its META answer the same text: the lint passes it, and the
// paper is exported on both roads, with the answer where the variant shows answers.
TEST_F(ComposeCliTest, AnIntervalAnswerIsExportedOnBothRoads) {
  // The interval opens a square bracket that it never closes, inside an optional argument that is
  // itself in square brackets. Counting brackets would therefore never find the end of the \fillin
  // argument.
  write_file(lib() / "items" / "q-4.q" / "source.kvq",
             "%%KOVRIN-META v=0.1\n%% id: q-4\n%% type: 填空题\n%% subject: 数学\n"
             "%% answer: [\"$[0,+\\infty)$\"]\n%%END-META\n\\begin{question}\n"
             "函数 QDELTA 的值域为 \\fillin[$[0,+\\infty)$]。\n\\end{question}\n");
  // Needs no scan, as the question is named by its folder and not by its id.
  RunResult lint = run_kovrin({"lint", "lib/items/q-4.q"}, {tmp_.path(), {}});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  scan();
  const std::string student = plan_json({"q-4"});
  std::string teacher = student;
  // The 9 bytes are the word student with its two quotes.
  teacher.replace(teacher.find("\"student\""), 9, "\"teacher\"");
  // The third plan drops the closing brace of the teacher plan, adds the layout and closes the
  // object again, so it differs from the second one in the layout alone.
  struct Case {
    std::string plan;
    const char* producer;  // what pdfinfo names as the PDF's maker; null: either road
    bool answer_shown;
  } cases[] = {
      {student, "Typst", false},
      {teacher, nullptr, true},
      {teacher.substr(0, teacher.size() - 1) + std::string(kXelatexLayout) + "}", "xdvipdfmx",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    write_file(at("p.json"), c.plan);
    RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "x.pdf"}, templates());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string pdf = at("x.pdf").string();
    if (c.producer) {
      EXPECT_NE(tool("pdfinfo '" + pdf + "' 2>&1").find(c.producer), std::string::npos);
    }
    const std::string text = tool("pdftotext '" + pdf + "' - 2>&1");
    EXPECT_NE(text.find("QDELTA"), std::string::npos) << text;
    // Compares two truth values, so it fails both when a teacher paper lacks the answer and when a
    // student paper shows it.
    EXPECT_EQ(text.find("[0, +∞)") != std::string::npos, c.answer_shown) << text;
  }
}

// Chinese inside formulas (subscripts, and the words between two lone dollars that TeX pairs)
// is on every kind of XeLaTeX paper, in the paper's Chinese font; the question's answer too.
TEST_F(ComposeCliTest, ChineseInsideFormulasIsOnEveryKindOfPaper) {
  // 圆柱 and the words about the price occur only in the question, 乙车 only in the answer, so the
  // extracted text tells which of the two parts was printed.
  write_file(lib() / "items" / "q-5.q" / "source.kvq",
             "%%KOVRIN-META v=0.1\n%% id: q-5\n%% type: 填空题\n%% subject: 数学\n"
             "%% answer: [\"$v_{乙车}$\"]\n%%END-META\n\\begin{question}\n"
             "某商品原价 $5 元，现价 $4 元。当 $V_{圆柱}=3$ 时，求 \\fillin[$v_{乙车}$]。\n"
             "\\end{question}\n");
  scan();
  struct Case {
    std::string variant;
    bool question_shown, answer_shown;
  } cases[] = {
      {"student", true, false},
      {"teacher", true, true},
      {"answersOnly", false, true},
      {"mixed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::string plan = plan_json({"q-5"}, kXelatexLayout);
    // Swaps the variant that plan_json always writes; the 9 bytes cover the word and its quotes.
    plan.replace(plan.find("\"student\""), 9, "\"" + c.variant + "\"");
    write_file(at("p.json"), plan);
    RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "x.pdf"}, templates());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string pdf = at("x.pdf").string();
    EXPECT_NE(tool("pdfinfo '" + pdf + "' 2>&1").find("xdvipdfmx"), std::string::npos);
    std::string text = tool("pdftotext '" + pdf + "' - 2>&1");
    // pdftotext breaks lines where the page does, which could split a phrase such as 元，现价, so line
    // breaks are taken out before the search.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    for (const char* words : {"元，现价", "圆柱"})
      EXPECT_EQ(text.find(words) != std::string::npos, c.question_shown) << words << "\n" << text;
    EXPECT_EQ(text.find("乙车") != std::string::npos, c.answer_shown) << text;
  }
}

// A character no font of the paper has is left out of the page by TeX: the PDF is made, and
// the export says which question lacks which characters, and what the paper's own texts lack.
TEST_F(ComposeCliTest, CharactersNoFontHasAreNamedWithTheirQuestion) {
  // The tile stands once in the running text and once in a subscript, yet the warning below names
  // it a single time for the question.
  write_file(lib() / "items" / "q-6.q" / "source.kvq",
             question("q-6", "牌 🀄 与 $x_{🀄}$ 和 $S_{阴影}$ 的值。"));
  scan();
  std::string plan = plan_json({"q-1", "q-6"}, kXelatexLayout);
  // 期中 is 6 bytes in UTF-8, three for each character, so exactly the old name is replaced.
  plan.replace(plan.find("期中"), 6, "期中🀅");
  write_file(at("p.json"), plan);
  RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "x.pdf"}, templates());
  ASSERT_EQ(r.status, 0) << r.err;
  // The status is 0 although standard error is not empty: these lines are warnings, with the
  // question's line before the one about the paper's own texts. q-6 is called question 2 for its
  // place in the plan.
  EXPECT_EQ(
      r.err,
      "[W_MISSING_CHAR] 第 2 题（q-6）里的“🀄”（U+1F004）在试卷的字体里没有，印出的试卷缺了它们\n"
      "[W_MISSING_CHAR] 试卷标题、说明或大题标题里的“🀅”（U+1F005）在试卷的字体里没有，"
      "印出的试卷缺了它们\n");
  const std::string text = tool("pdftotext '" + at("x.pdf").string() + "' - 2>&1");
  // The subscript 阴影 has glyphs in the font and must be printed, although the tile in the same
  // question is not.
  EXPECT_NE(text.find("阴影"), std::string::npos) << text;
}

// Texts that would read a file of the machine into the paper: refused before TeX runs, and no
// PDF holds the file.
TEST_F(ComposeCliTest, TextsThatReadMachineFilesAreRefused) {
  // The sample searched for in the PDFs later. tool() adds its exit mark on failure, so the length
  // check also makes sure that the sample really is file content.
  const std::string passwd_head = tool("head -c 12 /etc/passwd");
  ASSERT_EQ(passwd_head.size(), 12u);
  const fs::path secret = at("private") / "secret.png";
  fs::create_directories(secret.parent_path());
  // convert prints nothing when it succeeds. The size of 40 by 30 is what the pdfimages check
  // below looks for.
  ASSERT_EQ(tool("convert -size 40x30 xc:red '" + secret.string() + "'"), "");
  // TeX reads ^^5c as the character with hexadecimal code 5C, the backslash, so this text holds
  // \input without spelling it out. The refusal has to name the command in its plain form.
  write_file(lib() / "items" / "q-4.q" / "source.kvq",
             question("q-4", "\\catcode`\\_=12 \\catcode`\\#=12 ^^5cinput{/etc/passwd}"));
  write_file(lib() / "items" / "q-5.q" / "source.kvq",
             question("q-5", "\\IfFileExists{/etc/shadow}{yes}{no}"));
  write_file(lib() / "items" / "q-6.q" / "source.kvq",
             question("q-6", "\\includegraphics{" + secret.string() + "}"));
  scan();
  // The texts are placed inside JSON strings, so a TeX backslash in a name or title must arrive
  // here already doubled.
  const auto plan = [](std::string_view name, std::string_view title, std::string_view qid) {
    return fmt::format(R"({{"name":"{}","subject":"数学","totalScore":10,"variant":"student",)"
                       R"("groups":[{{"title":"{}","items":[["{}",10]]}}]{}}})",
                       name, title, qid, kXelatexLayout);
  };
  // The first three cases carry the command in a question's source, the fourth in the paper's name
  // and the last in a group title. The latter two use the ordinary q-1, so the refusal can only
  // come from the plan's own text.
  struct Case {
    std::string plan;
    std::string refusal;
  } cases[] = {
      // Distinct Latin names: records composed within one second need distinct ids.
      {plan("paper-1", "一、解答题", "q-4"), "题目 q-4 的源码 含文件读写原语 \\input，"},
      {plan("paper-2", "一、解答题", "q-5"), "题目 q-5 的源码 含文件读写原语 \\IfFileExists，"},
      {plan("paper-3", "一、解答题", "q-6"), "题目 q-6 的源码 含文件读写原语 \\includegraphics，"},
      {plan(R"(\\catcode`\\_=12 ^^5cinput{/etc/passwd})", "一、解答题", "q-1"),
       "试卷名称 含文件读写原语 \\input，"},
      {plan("paper-5", R"(\\IfFileExists{/etc/shadow}{yes}{no})", "q-1"),
       "第 1 大题的标题 含文件读写原语 \\IfFileExists，"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    write_file(at("p.json"), c.plan);
    fs::remove(at("x.pdf"));
    RunResult r = compose({"--lib", "lib", "--plan", "p.json", "--out", "x.pdf"}, templates());
    EXPECT_EQ(r.status, 1);
    // Position 0 means the message must start with this text; what comes after the comma is left
    // open.
    EXPECT_EQ(r.err.find("渲染 PDF 失败：E-RENDER-UNSAFE-TEX: " + c.refusal), 0u) << r.err;
    EXPECT_FALSE(fs::exists(at("x.pdf")));
    // A run refused early may leave no build folder. With the error code the iterator is then
    // simply at its end, where the other form would throw.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(lib() / ".index" / "build", ec)) {
      if (e.path().extension() != ".pdf") continue;
      EXPECT_EQ(tool("pdftotext '" + e.path().string() + "' -").find(passwd_head),
                std::string::npos)
          << e.path();
      // Searches the image list for the width and height columns of the test picture, spaced as
      // pdfimages prints them.
      EXPECT_EQ(tool("pdfimages -list '" + e.path().string() + "'").find(" 40    30 "),
                std::string::npos)
          << e.path();
    }
  }
}

}  // namespace
}  // namespace kovrin::cli
