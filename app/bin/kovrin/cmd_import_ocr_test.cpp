/*
 * Checks the import-ocr command at three depths: its parser and report builders called directly,
 * the program run for refusals and consent, and full runs against loopback servers. The full runs
 * turn a generated two-page PDF into three known questions, so counts, page numbers and search
 * hits can be predicted. JSON output is compared with Python's rendering of the same data and then
 * queried with jq, which keeps the expected values independent of the program's own writer. Two
 * recognisable keys travel through the environment, and the full runs search the output and the
 * work folder for them afterwards.
 */
#include "app/bin/kovrin/cmd_import_ocr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/bin/kovrin/import_ocr_report.hpp"
#include "app/bin/kovrin/test_support.hpp"
#include "app/import_extract/testing/fake_openai_server.hpp"
#include "app/ocr_pipeline/testing/ocr_run_fixture.hpp"
#include "app/ocr_recognize/testing/fake_mineru.hpp"
#include "base/json/reader.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

// The keys are made of letters, digits and hyphens, so grep_r can put them between single quotes
// and grep matches them literally.
const std::string kOcrKey = "ocr-SECRET-7f3a9c";
const std::string kAiKey = "ai-SECRET-51d0e2";

// The first break ends the message line and the last one is the break import_ocr_usage() leaves
// out, so message + usage_tail() is the complete standard error of a refusal.
std::string usage_tail() { return "\n" + std::string(import_ocr_usage()) + "\n"; }

// Files anywhere under `dir` (recursively) whose bytes hold `needle`, by `grep -r`.
std::string grep_r(const std::string& needle, const fs::path& dir) {
  // With -l grep prints file names, so an empty result means no match was reported. The -- keeps a
  // needle with a leading dash from being read as an option.
  return app::testing::shell("grep -rl -- '" + needle + "' '" + dir.string() + "' 2>/dev/null");
}

// The report text as Python renders the same JSON (sorted keys, two-space indent, UTF-8).
std::string python_rendering(const std::string& text, const fs::path& work) {
  // The text goes through a file, so quotes and backslashes in the JSON need no shell escaping. In
  // the full runs this copy lies under work_, where the key search covers it as well.
  write_file(work / "report-in.json", text);
  return app::testing::shell(
      "python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), indent=2, "
      "sort_keys=True, ensure_ascii=False), end=\"\")' < '" +
      (work / "report-in.json").string() + "'");
}

// The filter stands between single quotes in the shell command, so it must not contain one. The -c
// option gives compact output and jq ends it with a line break, which is why the expected strings
// end in "\n".
std::string jq(const std::string& filter, const std::string& text, const fs::path& work) {
  write_file(work / "jq-in.json", text);
  return app::testing::shell("jq -c '" + filter + "' < '" + (work / "jq-in.json").string() + "'");
}

TEST(ImportOcrGrammar, ValuesAsTheyAreRead) {
  // One dash does not make an option, so "-scan.pdf" is the path. Repeated options are allowed:
  // the second --ocr replaces the first, and a second --approve changes nothing.
  auto a = parse_import_ocr_args({"-scan.pdf", "--lib", "", "--consent-ai", "--max-windows",
                                  "+0012", "--model", "", "--approve", "--approve", "--ocr",
                                  "mathpix", "--ocr", "mineru_saas"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->file, "-scan.pdf");
  // An empty value still counts as given: the optional holds "" and the check for a missing --lib
  // passes.
  EXPECT_EQ(a->lib, "");
  // A plus sign and leading zeros are accepted and the number is read as decimal, so "+0012" gives
  // 12.
  EXPECT_EQ(a->max_windows, 12u);
  EXPECT_EQ(a->model, "");
  EXPECT_EQ(a->ocr, "mineru_saas");
  EXPECT_EQ(a->ai, "deep_seek");
  EXPECT_TRUE(a->approve);
  EXPECT_FALSE(a->report);
  // 4294967295 is the largest value max_windows can hold. One more is refused in the table of the
  // next test, so the two cases pin both sides of the limit.
  auto d =
      parse_import_ocr_args({"x", "--lib", "L", "--consent-ai", "--max-windows", "4294967295"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_windows, 4294967295u);
  EXPECT_EQ(parse_import_ocr_args({"x", "--lib", "L", "--consent-ai"})->max_windows, 400u);
}

// Every refusal of the grammar and of the checks after it, through the program: the message,
// the three usage lines, status 1, nothing on standard output and no file written.
TEST(ImportOcrGrammar, RefusalsPrintTheMessageAndTheUsageAndWriteNothing) {
  // args are the words after "import-ocr"; message is the first line without its break, which
  // usage_tail() supplies.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A missing or option-like value of --max-windows gets the number message, while --lib and --ocr
  // report a missing value. Grammar errors win over the later checks: "a.pdf b.pdf --lib L" also
  // lacks the consent, yet the second path is what gets reported. The last row passes the argument
  // checks and stops at the absent keys.
  const std::vector<Case> cases = {
      {{}, "缺少文件路径"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "0"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "4294967296"},
       "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "-1"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "12abc"},
       "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", ""}, "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "+"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows", "--approve"},
       "--max-windows 需要正整数"},
      {{"a.pdf", "--lib", "L", "--consent-ai", "--max-windows"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--lib"}, "--lib 缺少值"},
      {{"a.pdf", "--lib", "--ai", "x"}, "--lib 缺少值"},
      {{"a.pdf", "--ocr", "--ai", "x"}, "--ocr 缺少值"},
      {{"a.pdf", "--x"}, "未知参数：--x"},
      {{"a.pdf", "--lib=L"}, "未知参数：--lib=L"},
      {{"a.pdf", "--"}, "未知参数：--"},
      {{"a.pdf", "b.pdf", "--lib", "L"}, "未知参数：b.pdf"},
      // A word with one dash is the path; then --lib is missing.
      {{"-a.pdf"}, "缺少 --lib（本命令不使用 default_lib）"},
      // The checks come in order: the path before --lib, --lib before the consent.
      {{"--lib", "L"}, "缺少文件路径"},
      {{"a.pdf", "--consent-ai"}, "缺少 --lib（本命令不使用 default_lib）"},
      {{"a.pdf", "--lib", "L"}, "会调用 OCR/AI 服务商并产生费用，请显式传 --consent-ai"},
      {{"a.pdf", "--lib", "L", "--consent-ai"}, "缺少环境变量 KOVRIN_OCR_KEY / KOVRIN_AI_KEY"},
  };
  // A new folder for each case keeps the final check honest: a configuration folder found there
  // can come from this run alone.
  for (const Case& c : cases) {
    TempDir tmp;
    std::vector<std::string> args{"import-ocr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A default library in the configuration never stands in for --lib.
    write_file(tmp.path() / "xdg" / "kovrin" / "cli-config.json", R"({"default_lib":"/d"})");
    auto r = run_kovrin(args, {tmp.path(),
                               {{"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()},
                                {"KOVRIN_APP_CONFIG_DIR", (tmp.path() / "cfg").string()}}});
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + usage_tail());
    // A recorded consent would have created this folder, so its absence shows that the refusal
    // came first, even in the last row, where --consent-ai was given.
    EXPECT_FALSE(fs::exists(tmp.path() / "cfg"));
  }
}

// Gives each test a library folder holding just an empty .index, and a configuration path that is
// not created. The runs in these tests end with status 1 before any OCR or AI server is needed, so
// none is started.
class ImportOcrConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tmp_.path() / "lib";
    fs::create_directories(lib_ / ".index");
  }
  // Both keys are set by default; passing false leaves one out of the environment to reach the
  // missing-key refusal.
  RunOptions options(bool ocr_key = true, bool ai_key = true) const {
    RunOptions o{tmp_.path(), {{"KOVRIN_APP_CONFIG_DIR", cfg().string()}}};
    if (ocr_key) o.env["KOVRIN_OCR_KEY"] = kOcrKey;
    if (ai_key) o.env["KOVRIN_AI_KEY"] = kAiKey;
    return o;
  }
  // SetUp leaves this folder absent on purpose, so its existence after a run tells whether the
  // program wrote there.
  fs::path cfg() const { return tmp_.path() / "cfg"; }
  fs::path consent() const { return cfg() / "ai-consent.json"; }
  TempDir tmp_;
  fs::path lib_;
};

TEST_F(ImportOcrConsent, WithoutTheFlagOrAKeyNothingIsWritten) {
  // Both keys are present here, so the missing flag is the reason for the refusal. The second run
  // turns this round: the flag is given and the AI key is absent.
  auto r = run_kovrin({"import-ocr", "a.pdf", "--lib", lib_.string()}, options());
  EXPECT_EQ(r.status, 1);
  auto s = run_kovrin({"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai"},
                      options(true, false));
  EXPECT_EQ(s.status, 1);
  // One missing key gives the same message as two, naming both variables.
  EXPECT_EQ(s.err, "缺少环境变量 KOVRIN_OCR_KEY / KOVRIN_AI_KEY" + usage_tail());
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(ImportOcrConsent, TheFlagRecordsTheConsentBeforeTheProvidersAreRead) {
  auto r =
      run_kovrin({"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai", "--ocr", "custom"},
                 options());
  EXPECT_EQ(r.status, 1);
  // The provider is rejected after the consent step, so this run fails and still leaves the
  // consent file read below. Unlike an argument error, the message comes without the usage lines.
  EXPECT_TRUE(r.err.starts_with("未知 OCR provider custom：")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.err.find("用法"), std::string::npos);
  const std::string text = read_file(consent());
  // regex_match must cover the whole file, so this also fixes the two-space indent, the UTC time
  // in whole seconds and the absence of a final line break.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n  \"consented\": true,\n  \"consented_at\": "
                       "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\n\\}")))
      << text;
  auto m = run_kovrin(
      {"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai", "--ocr", "MathPix"},
      options());
  // Provider names are compared with their case, and the message repeats the name as it was typed.
  EXPECT_TRUE(m.err.starts_with("未知 OCR provider MathPix：")) << m.err;
  auto a = run_kovrin(
      {"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai", "--ai", "custom"}, options());
  EXPECT_EQ(a.status, 1);
  EXPECT_TRUE(a.err.starts_with("未知 AI provider custom：")) << a.err;
}

TEST_F(ImportOcrConsent, AnEarlierConsentKeepsItsFirstTime) {
  // The earlier record says false but carries a time. The flag turns it to true, keeps the 2020
  // time and rewrites the compact text in the indented layout.
  write_file(consent(), R"({"consented":false,"consented_at":"2020-01-02T03:04:05Z"})");
  auto r = run_kovrin(
      {"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai", "--ocr", "nope"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(consent()),
            "{\n  \"consented\": true,\n  \"consented_at\": \"2020-01-02T03:04:05Z\"\n}");
}

TEST_F(ImportOcrConsent, AnUnreadableLibrarySettingsFileStopsTheRun) {
  // The library has its own consent setting in this file. It is handled before the application's
  // record, so a parse failure here leaves ai-consent.json unwritten, as the last check shows.
  write_file(lib_ / ".index" / "ai-settings.json", "{not json");
  auto r = run_kovrin({"import-ocr", "a.pdf", "--lib", lib_.string(), "--consent-ai"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("写入题库 AI 同意设置失败：解析 ai-settings.json 失败：")) << r.err;
  EXPECT_FALSE(fs::exists(consent()));
}

TEST(ImportOcrReport, StageLinesAndCountsOfTheSummary) {
  // The seconds are rounded to one decimal and right-aligned in seven columns: 0.4 gets four
  // spaces, while 12.06 becomes 12.1 and gets three.
  EXPECT_EQ(stage_line(0.4, "extracting"), "[    0.4s] extracting\n");
  EXPECT_EQ(stage_line(12.06, "cleaning"), "[   12.1s] cleaning\n");
  EXPECT_EQ(stage_line(3.04, "x"), "[    3.0s] x\n");
  // The candidates cover the edges: a blank answer, a null type, a flag without a code, a
  // confidence on each side of 0.7 and one with no confidence at all.
  const auto summary = json::parse(
      R"({"candidates":[
        {"type":"单选题","answer":"  ","confidence":0.69,"flags":[{"code":"A"},{"code":"A"},{}],"lint":[1,2]},
        {"type":null,"tex":"x \\begin{solution} y","confidence":0.7,"count_mismatch_warning":"w"},
        {"type":"判断题","answer":"对","confidence":1,"answer_verification":{"status":"verified"}},
        {"type":"解答题","answer":"a","tex":"t"}
      ],"sourcePageCount":3,"contentPageIndices":[0,1],"lowQualityCount":1,"failedPageCount":1,
      "answerPairing":{"pairedObjectiveAnswered":5,"pairedSubjectiveAnswered":0}})");
  ASSERT_TRUE(summary);
  auto report = build_import_ocr_report(*summary, 2.5, {{"extracting", 0.25}});
  TempDir tmp;
  const std::string text = import_ocr_report_text(report);
  EXPECT_EQ(text, python_rendering(text, tmp.path()));
  // A missing confidence counts as 0, so the average is (0.69 + 0.7 + 1 + 0) / 4, printed as
  // 0.5974999999999999 in floating point. Low confidence means below 0.7, which gives 2: the 0.69
  // and the missing one. The flag without a code is counted under "?", and the two content page
  // indices give 2 covered pages.
  EXPECT_EQ(
      jq("[.candidates,.lowConfidence,.averageConfidence,.byType,.flags,.lintItems,"
         ".countMismatchWarnings,.coveredPages,.failedPageCount,.lowQualityPages]",
         text, tmp.path()),
      R"~([4,2,0.5974999999999999,{"(未识别)":1,"判断题":1,"单选题":1,"解答题":1},{"?":1,"A":2},2,1,2,1,1])~"
      "\n");
  // The blank answer does not count, so 1 of 2 objective questions is answered and the coverage is
  // 0.5. Taking off the 5 paired answers would give -4, but the count before pairing stops at 0.
  // The candidate with the null type falls on the subjective side.
  EXPECT_EQ(jq(".answerCoverage", text, tmp.path()),
            R"({"objective":2,"objectiveAnswered":1,"objectiveAnsweredBeforePairing":0,)"
            R"("objectiveCoverage":0.5,"objectiveCoverageBeforePairing":0,"objectivePaired":5,)"
            R"("subjective":2,"subjectiveAnswered":1,"subjectiveAnsweredBeforePairing":1,)"
            R"("subjectivePaired":0})"
            "\n");
  // Samples follow the order of the candidates and hold null where a candidate has no tex, so
  // positions still line up.
  EXPECT_EQ(jq(".samples", text, tmp.path()), R"([null,"x \\begin{solution} y",null,"t"])"
                                              "\n");
  // A null summary must still give a report: the average is 0 rather than a division by zero, the
  // groups are empty and the unknown page count stays null.
  const auto empty = import_ocr_report_text(build_import_ocr_report(json::Value(nullptr), 0, {}));
  EXPECT_EQ(
      jq("[.candidates,.averageConfidence,.byType,.samples,.sourcePageCount]", empty, tmp.path()),
      "[0,0,{},[],null]\n");
}

TEST(ImportOcrReport, ApprovalReasonsAreKeyedByTheirFirstEightyCharacters) {
  // The character takes three bytes in UTF-8, so a cut after 80 bytes would split one. The two
  // reasons differ at the 101st character, beyond the cut, and so fall together under one key with
  // the count 2.
  std::string long_reason;
  for (int i = 0; i < 100; ++i) long_reason += "题";
  const auto reply =
      json::parse(R"({"succeeded":[{"qid":"q-1"}],"failed":[{"item_id":"a","error":")" +
                  long_reason + R"("},{"item_id":"b","error":")" + long_reason + "尾" + R"("}]})");
  ASSERT_TRUE(reply);
  // The number attempted comes from the caller, while the approved and failed counts come from the
  // lengths of the reply's two lists.
  const auto outcome = approve_outcome_from_reply(*reply, 3);
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "题";
  EXPECT_EQ(json::to_text(outcome).value(),
            R"({"approved":1,"attempted":3,"failed":2,"failureReasons":{")" + first80 +
                R"(":2},"qids":["q-1"]})");
}

TEST(ImportOcrReport, TheFailureErrorLosesTheKeysAndHomePaths) {
  // The empty third key must be skipped, since an empty text matches at every position. The home
  // path is replaced up to and including the file name, and the comma after it stays.
  EXPECT_EQ(redact_report_error("POST Bearer " + kOcrKey + " at /home/ann/a.pdf, key " + kAiKey,
                                {kOcrKey, kAiKey, ""}),
            "POST Bearer [REDACTED] at [REDACTED], key [REDACTED]");
}

// The whole command against the loopback stand-ins: MinerU through KOVRIN_MINERU_BASE, the chat
// fake as the library's LM Studio server.
class ImportOcrRun : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tmp_.path();
    // The AI key's endpoint binding lives in the credential store: the program runs inside a
    // private D-Bus session with its own unlocked keyring, never the user's.
    fs::create_directories(work_ / "run");
    // The runtime folder is for the owner alone (mode 0700), as the XDG rules demand of
    // XDG_RUNTIME_DIR.
    fs::permissions(work_ / "run", fs::perms::owner_all);
    wrapper_ = work_ / "kovrin-in-keyring.sh";
    // The inner sh takes the word "sh" as its $0, so "$@" is the program with its arguments and
    // exec passes its exit status on. Status 97 marks a keyring that did not start, apart from the
    // program's own 1.
    write_file(wrapper_,
               std::string("#!/bin/sh\nexec dbus-run-session -- sh -c 'printf %s kovrin-test | "
                           "gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                           "2>&1 || exit 97; exec \"$@\"' sh ") +
                   KOVRIN_CLI_BINARY + " \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    // Two questions stand on the first page and one on the second, hence 3 candidates from 2
    // pages. The Latin words identify each question later in the searches and in the inbox.
    pages_ = {
        "一、选择题\n1. qalpha 第一题：下列说法正确的是哪一项\n2. qbeta "
        "第二题：下列说法正确的是哪一项",
        "3. qgamma 第三题：下列说法正确的是哪一项"};
    pdf_ = app::testing::libreoffice_pdf(work_ / "doc", "two", pages_);
    ASSERT_FALSE(pdf_.empty());
    ASSERT_EQ(app::testing::shell("qpdf --show-npages '" + pdf_.string() + "'"), "2\n");
    // The fake OCR service returns the same page texts the PDF was made from, so the recognised
    // text is known in advance.
    mineru_.set_archive(app::testing::mineru_archive(work_ / "doc", pages_));
    {
      // The lock guards the fields the fake's server shares with the test. The first poll already
      // says "done" and points to the archive, so no waiting is simulated.
      std::lock_guard lock(mineru_.m);
      mineru_.poll_body =
          R"({"code":0,"data":{"extract_result":[{"state":"done","full_zip_url":")" +
          mineru_.zip_url + R"("}]}})";
    }
  }
  // Must be called before library(), which writes this server's address into the settings and
  // would otherwise read an empty optional.
  void chat(const std::string& script) {
    chat_.emplace(app::testing::FakeOpenAiServer::RawScript{}, script);
    ASSERT_TRUE(chat_->up());
  }
  // Creates a library whose LM Studio endpoint is the chat fake. The tests use a new name for each
  // run, so candidates of one run cannot show up in the next.
  fs::path library(const std::string& name) {
    const fs::path root = work_ / name;
    fs::create_directories(root / ".index");
    app::testing::write_library_descriptor(root, "数学");
    write_file(
        root / ".index" / "ai-settings.json",
        R"({"default_provider":{"kind":"lm_studio"},"ollama_endpoint":"","lmstudio_endpoint":")" +
            chat_->url() +
            R"(/v1","milm_endpoint":"","selected_model":null,"embedding_model":null})");
    return root;
  }
  // Runs the command through the keyring wrapper with its configuration, runtime and data folders
  // inside work_, so what is stored there falls under the key search. Both spellings of the proxy
  // variable are set to keep loopback traffic off a proxy. The words in extra come last and so
  // override the fixed ones.
  testing::RunResult run(const fs::path& lib, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"import-ocr", pdf_.string(),  "--lib",
                                  lib.string(), "--consent-ai", "--ai",
                                  "lm_studio",  "--model",      "m"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_kovrin(args, {work_,
                               {{"KOVRIN_APP_CONFIG_DIR", (work_ / "cfg").string()},
                                {"XDG_RUNTIME_DIR", (work_ / "run").string()},
                                {"XDG_DATA_HOME", (work_ / "data").string()},
                                {"DISPLAY", ""},
                                {"KOVRIN_MINERU_BASE", mineru_.url("")},
                                {"KOVRIN_OCR_KEY", kOcrKey},
                                {"KOVRIN_AI_KEY", kAiKey},
                                {"no_proxy", "127.0.0.1,localhost"},
                                {"NO_PROXY", "127.0.0.1,localhost"}},
                               wrapper_.string()});
    // The session bus of the wrapper may complain about its own limits; that is not ours.
    r.err = std::regex_replace(r.err, std::regex("(^|\n)dbus-daemon\\[[^\n]*\n"), "$1");
    return r;
  }
  // The test passes the keys through the environment and writes them to no file itself, so a hit
  // under work_ comes from the run. That covers the library, the configuration, the keyring data
  // and the saved reports.
  void expect_no_key_anywhere(const testing::RunResult& r) {
    for (const std::string& key : {kOcrKey, kAiKey}) {
      EXPECT_EQ(r.err.find(key), std::string::npos);
      EXPECT_EQ(r.out.find(key), std::string::npos);
      EXPECT_EQ(grep_r(key, work_), "");
    }
  }

  // Members are destroyed in reverse order, so both servers are gone before this folder is.
  TempDir tmp_;
  fs::path work_;
  std::vector<std::string> pages_;
  fs::path pdf_;
  fs::path wrapper_;
  app::testing::FakeMineru mineru_{""};
  std::optional<app::testing::FakeOpenAiServer> chat_;
};

TEST_F(ImportOcrRun, ATwoPagePdfPrintsItsStagesAndAReportPythonRendersAlike) {
  chat(app::testing::echo_script(0));
  const fs::path lib = library("lib");
  auto r = run(lib);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The first stage is extracting, within the first second (a sanitizer build starts slower).
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^\\[    0\\.[0-9]s\\] extracting\n"))) << r.err;
  // The whole of standard error must consist of stage lines with these four names; one stray
  // warning fails the test.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("(\\[ {0,6}[0-9]+\\.[0-9]s\\] (extracting|recognizing|cleaning|"
                        "structuring)\n)+")))
      << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // Standard output adds one line break after the report; it is cut off before the comparison with
  // Python's text.
  const std::string text = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(text, python_rendering(text, work_ / "oracle"));
  EXPECT_EQ(jq("[.ok,.candidates,.sourcePageCount,.byType,(.stages|map(.stage)|.[0])]", text,
               work_ / "oracle"),
            R"([true,3,2,{"单选题":3},"extracting"])"
            "\n");
  {
    std::lock_guard lock(mineru_.m);
    // Shows that the key really reached the provider, without which the search for leaked keys
    // would prove little.
    EXPECT_EQ(mineru_.auth, "Bearer " + kOcrKey);
  }
  // Offset 4 is the first member's place: two characters for the brace and its line break, then
  // two spaces of indent.
  EXPECT_EQ(read_file(work_ / "cfg" / "ai-consent.json").find("\"consented\": true"), 4u);
  expect_no_key_anywhere(r);

  // The same run into another library with --report: the file holds the text, no final break.
  const fs::path lib2 = library("lib2");
  auto f = run(lib2, {"--report", (work_ / "out.json").string()});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  const std::string file = read_file(work_ / "out.json");
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_EQ(file, python_rendering(file, work_ / "oracle"));
  EXPECT_EQ(jq("[.ok,.candidates]", file, work_ / "oracle"), "[true,3]\n");
  expect_no_key_anywhere(f);

  // A report folder that does not exist: the message, status 1.
  const fs::path lib3 = library("lib3");
  auto g = run(lib3, {"--report", (work_ / "no" / "out.json").string()});
  EXPECT_EQ(g.status, 1);
  // The message is searched for rather than expected at the start, because stage lines share
  // standard error. The empty output below shows that the report does not fall back to standard
  // output.
  EXPECT_TRUE(g.err.find("写报告失败：No such file or directory\n") != std::string::npos) << g.err;
  EXPECT_EQ(g.out, "");
}

TEST_F(ImportOcrRun, AFailedRunWritesTheFailureFormWithoutTheKeys) {
  chat(app::testing::echo_script(0));
  const fs::path lib = library("lib");
  // The grammar accepts 401, as it does any positive 32-bit number; the limit of 400 is enforced
  // later. The failure therefore arrives as a JSON report and not as a usage message.
  auto r = run(lib, {"--max-windows", "401", "--approve"});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out << r.err;
  const std::string text = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(text, python_rendering(text, work_ / "oracle"));
  // keys_unsorted lists the members as written, so this checks their sorted order too. There is no
  // "approve" member although --approve was given.
  EXPECT_EQ(jq("keys_unsorted", text, work_ / "oracle"),
            R"(["elapsedSeconds","error","ok","stages"])"
            "\n");
  EXPECT_NE(jq(".error", text, work_ / "oracle").find("AI 窗口预算必须在 1–400 之间，收到 401"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(work_ / "cfg" / "ai-consent.json"));
  expect_no_key_anywhere(r);
}

TEST_F(ImportOcrRun, ApproveTakesTheConfidentCandidatesAndLeavesTheThirdInTheInbox) {
  // The quotes are escaped because this JSON travels inside a JSON string of the chat script. The
  // text is also a printf format, so a literal percent sign would have to be doubled.
  const std::string question =
      R"({\"type\":\"单选题\",\"question\":\"%s 第%d题：下列说法正确的是哪一项\",)"
      R"(\"choices\":[{\"label\":\"A\",\"content\":\"甲\",\"isCorrect\":true},)"
      R"({\"label\":\"B\",\"content\":\"乙\",\"isCorrect\":false}],)"
      R"(\"answer\":\"A\",\"confidence\":%s})";
  auto q = [&](const char* word, int n, const char* conf) {
    // snprintf cuts at the buffer's size without an error, so a much longer template needs a
    // larger buffer to remain valid JSON.
    char buf[1024];
    std::snprintf(buf, sizeof buf, question.c_str(), word, n, conf);
    return std::string(buf);
  };
  // The confidences sit around the approval limit: 0.95 and exactly 0.7 pass, 0.69 does not.
  const std::string split = "[" + q("qalpha", 1, "0.95") + "," + q("qbeta", 2, "0.7") + "," +
                            q("qgamma", 3, "0.69") + "]";
  // Replies are chosen by a phrase in the request: the solving prompt gets the answer A, which
  // agrees with the candidates, and the splitting prompt gets the three questions.
  chat(
      std::string(
          R"({"rules":[{"contains":"你是一位学科解题专家","content":"{\"answer\":\"A\",\"reason\":\"r\"}"},)") +
      R"({"contains":"<<<待处理内容开始>>>","content":")" + split +
      R"("}],"replies":[{"content":"[]"}]})");
  const fs::path lib = library("lib");
  auto r = run(lib, {"--approve"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::string text = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(text, python_rendering(text, work_ / "oracle"));
  // The refused candidate counts as attempted and failed, so 3 = 2 + 1, yet the command still ends
  // with status 0.
  EXPECT_EQ(jq("[.candidates,.approve.attempted,.approve.approved,.approve.failed,"
               "(.approve.qids|length)]",
               text, work_ / "oracle"),
            "[3,3,2,1,2]\n")
      << text;
  EXPECT_EQ(jq(".approve.failureReasons|to_entries|map(.value)", text, work_ / "oracle"), "[1]\n");
  EXPECT_NE(jq(".approve.failureReasons|keys[0]", text, work_ / "oracle").find("E-CMD-OCR-BATCH"),
            std::string::npos)
      << text;
  // The third candidate waits in the inbox; the two approved ones are found by the program.
  std::vector<fs::path> waiting;
  // Folders with a leading dot are not candidates and are passed over, as are plain files.
  for (const auto& e : fs::directory_iterator(lib / ".pending-import"))
    if (e.is_directory() && !e.path().filename().string().starts_with("."))
      waiting.push_back(e.path());
  ASSERT_EQ(waiting.size(), 1u) << app::testing::shell(
      "find '" + (lib / ".pending-import").string() + "' -maxdepth 2");
  const auto left = json::parse(read_file(waiting[0] / "candidate.json"));
  ASSERT_TRUE(left);
  // The confidence is compared as JSON text, so it must come back as 0.69 with no floating-point
  // tail.
  EXPECT_EQ(json::to_text(*left->find("confidence")).value(), "0.69");
  EXPECT_NE(left->find("tex")->as_string().find("qgamma"), std::string::npos);
  for (const char* word : {"qalpha", "qbeta"}) {
    auto s = run_kovrin({"search", word, "--lib", lib.string()}, {work_, {}});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out, "") << word;
  }
  // The candidate left in the inbox must not be searchable. The empty output means something
  // because the same search found the two approved questions.
  auto s = run_kovrin({"search", "qgamma", "--lib", lib.string()}, {work_, {}});
  EXPECT_EQ(s.out, "");
  expect_no_key_anywhere(r);
}

}  // namespace
}  // namespace kovrin::cli
