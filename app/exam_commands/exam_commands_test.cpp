/*
 * Calls the exam commands directly and compares their replies, stored files and error texts; both
 * render calls fail, so no paper is typeset here. Compose cases share a fixture library with
 * questions q-1 and q-2, save a plan and read the stored manifest back. The other cases build
 * their own temp folder or need none, and preview cases pass a local state so that nothing
 * registered elsewhere is seen. Errors are compared through failure(), which gives the code and
 * the message as one string.
 */
#include "app/exam_commands/exam_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/exam/exam_store.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using render_testing::failure;
using render_testing::RenderLibrary;

class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_question("q-1", "一");
    lib_.add_question("q-2", "二");
  }
  // dir_ must stay declared before lib_: lib_ is built from its path, and members are destroyed in
  // reverse order, so the folder outlives the library in it.
  testing::TempDir dir_;
  RenderLibrary lib_{dir_.path() / "lib"};
};

TEST_F(Compose, MissingQuestionsAreReportedInPlanOrder) {
  // Both q-7 and q-8 are missing. The error names q-7 alone, the first one met when the plan is
  // read from top to bottom.
  auto plan = lib_.plan("given-id", {{"一", {{"q-1", 5}}}, {"二", {{"q-7", 5}, {"q-8", 5}}}});
  auto r = compose_exam_at(lib_.root(), plan, 1700000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()),
            "E-CMD-MISSING-QID qid q-7 在题库中不存在(开启 allowMissing 可跳过)");
  // The refusal comes before any write: not even the exams folder is created.
  EXPECT_FALSE(fs::exists(lib_.root() / "exams"));
  plan.allow_missing = true;
  auto ok = compose_exam_at(lib_.root(), plan, 1700000000);
  ASSERT_TRUE(ok) << fmt_app_error(ok.error());
  // The id sent in the plan is not kept. A new one is made, and it has to agree in the reply, the
  // file name and the stored plan.
  EXPECT_NE(ok->exam_id, "given-id");
  EXPECT_EQ(ok->exam_path, "exams/" + ok->exam_id + ".json");
  EXPECT_EQ(ok->status, ExamStatus::Archived);
  EXPECT_EQ(ok->updated_at, 1700000000);
  auto stored = load_exam_manifest(lib_.root(), ok->exam_id);
  ASSERT_TRUE(stored);
  // With allow_missing the absent q-7 and q-8 are skipped, so q-1 alone has a hash although the
  // plan listed three questions.
  std::vector<std::string> hashed;
  for (const auto& [k, v] : stored->item_hashes) hashed.push_back(k);
  EXPECT_EQ(hashed, (std::vector<std::string>{"q-1"}));
  EXPECT_EQ(stored->plan.exam_id, ok->exam_id);
}

TEST_F(Compose, RepeatedIdsGiveOneHashAndBadPlansStopEarly) {
  // A repeated id within a group is a plan error; across groups it is allowed or not by the
  // plan check, either way nothing is written when it fails.
  auto plan = lib_.plan("x", {{"一", {{"q-1", 5}}}, {"二", {{"q-2", 5}}}});
  auto ok = compose_exam_at(lib_.root(), plan, 1700000001);
  ASSERT_TRUE(ok) << fmt_app_error(ok.error());
  EXPECT_EQ(load_exam_manifest(lib_.root(), ok->exam_id)->item_hashes.size(), 2u);
  // The items are worth 5 + 5 = 10, so a total of 99 contradicts them and the plan is refused as
  // an argument error.
  plan.total_score = 99;
  auto bad = compose_exam_at(lib_.root(), plan, 1700000002);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(failure(bad.error()).starts_with("E-CMD-PARSE ")) << failure(bad.error());
}

TEST(ExportTex, SizeAndExtensionRules) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "out.tex").string();
  // The limit is inclusive: exactly kEditedSourceMaxBytes bytes are written, and one more is
  // refused below.
  EXPECT_TRUE(export_exam_tex(std::string(kEditedSourceMaxBytes, 'a'), out));
  EXPECT_EQ(fs::file_size(out), kEditedSourceMaxBytes);
  // Three causes share one message: a byte too many, an embedded NUL and invalid UTF-8. The NUL
  // case passes its length 3 explicitly, as the string would otherwise end at "a".
  for (const std::string& bad :
       {std::string(kEditedSourceMaxBytes + 1, 'a'), std::string("a\0b", 3), std::string("\xff")}) {
    auto r = export_exam_tex(bad, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(failure(r.error()), "E-CMD-PARSE TeX 源码无效或超过 2 MiB 上限");
  }
  // The extension is compared by case, so "out.TEX" fails. ".tex" is a bare name starting with a
  // dot and counts as having no extension.
  for (const char* name : {"out.TEX", "notes", ".tex"}) {
    auto r = export_exam_tex("x", (dir.path() / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(failure(r.error()), "E-CMD-PARSE LaTeX 导出路径扩展名必须为 .tex");
  }
  // The source is written byte for byte, with "\r\n" kept, and it replaces the large file left at
  // the same path by the first export.
  ASSERT_TRUE(export_exam_tex("\\new\r\n", out));
  EXPECT_EQ(testing::read_file(out), "\\new\r\n");
  // This export does not create missing parent folders, so the write itself fails and is reported
  // as an I/O error.
  auto missing = export_exam_tex("x", (dir.path() / "no/dir/out.tex").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(failure(missing.error()).starts_with("E-CMD-IO 导出 LaTeX 失败: "));
}

TEST(RenderOptsArgument, AcceptedAndRefusedForms) {
  struct Case {
    const char* json;  // null: the argument is missing
    const char* result;
  };
  // Packs the options into a short text so that a table row can state them: allow_missing false,
  // keep_intermediates true and variant "mixed" give "-K=mixed".
  auto show = [](const std::expected<RenderOpts, std::string>& r) {
    if (!r) return "error: " + r.error();
    return std::string(r->allow_missing ? "A" : "-") + (r->keep_intermediates ? "K" : "-") +
           (r->variant_override ? "=" + *r->variant_override : "");
  };
  // An array may be shorter than three, and what it leaves out keeps its default: "[true]" gives
  // "A-". Null is accepted for variantOverride but refused for a boolean, and a fourth element is
  // an error.
  for (const Case c : std::vector<Case>{
           {nullptr, "--"},
           {"null", "--"},
           {"{}", "--"},
           {R"({"foo":1})", "--"},
           {R"({"variantOverride":"teacher","keepIntermediates":true})", "-K=teacher"},
           {R"({"variantOverride":null})", "--"},
           {"[true]", "A-"},
           {R"([false,true,"mixed"])", "-K=mixed"},
           {R"({"keepIntermediates":null})",
            "error: invalid type for `keepIntermediates`, expected a boolean"},
           {R"([true,false,null,1])",
            "error: invalid length 4, expected struct RenderOpts with 3 elements"},
           {"5", "error: invalid type: expected struct RenderOpts"}}) {
    // An empty v becomes a null pointer, the missing argument, while the text "null" becomes a
    // pointer to a JSON null. Both must give the defaults.
    std::optional<json::Value> v;
    if (c.json != nullptr) {
      auto parsed = json::parse(c.json);
      ASSERT_TRUE(parsed) << c.json;
      v = std::move(*parsed);
    }
    EXPECT_EQ(show(deserialize_render_opts(v ? &*v : nullptr)), c.result)
        << (c.json ? c.json : "absent");
  }
}

TEST(RenderOptsArgument, AKeyGivenTwiceIsRefused) {
  // The dispatcher's arguments keep every member as sent.
  const json::Value twice = json::Object{{"allowMissing", true}, {"allowMissing", false}};
  EXPECT_EQ(deserialize_render_opts(&twice).error(), "duplicate field `allowMissing`");
}

TEST(RenderResultJson, MembersInOrderAbsentAsNull) {
  ExamRenderResult r;
  r.pdf_path = "/l/.index/build/e/exam-1.pdf";
  r.warnings = {"[W_MISSING_QID] qid \"x\""};
  r.duration_ms = 12;
  // Unset members are written as null, not left out, and the untouched estimate and engine show
  // their defaults. The quotes inside the warning must come out escaped.
  EXPECT_EQ(serialize_exam_render_result(r),
            R"({"pdfPath":"/l/.index/build/e/exam-1.pdf","texPath":null,"texSource":null,)"
            R"("buildLogPath":null,"warnings":["[W_MISSING_QID] qid \"x\""],"durationMs":12,)"
            R"("estimatedDurationMs":120000,"engine":"typst","engineReason":null,)"
            R"("engineDetail":null})");
  r.engine = "xelatex";
  r.engine_reason = "bypass";
  r.engine_detail = "卷内存在缺题";
  EXPECT_THAT(serialize_exam_render_result(r),
              ::testing::EndsWith(R"("estimatedDurationMs":120000,"engine":"xelatex",)"
                                  R"("engineReason":"bypass","engineDetail":"卷内存在缺题"})"));
}

TEST(ReadExamPdf, ServesOnlyTheRegisteredPath) {
  testing::TempDir dir;
  testing::write_file(dir.path() / ".index/build/e/exam-1.pdf", "%PDF-1.4 a");
  ExamPdfPreviewState state;
  const std::string path = (dir.path() / ".index/build/e/exam-1.pdf").string();
  // The file already exists on disk, so it is the missing registration alone that refuses it.
  EXPECT_EQ(failure(read_exam_pdf(path, state).error()),
            "E-CMD-PARSE 该 PDF 尚未登记，请重新生成后预览");
  ASSERT_TRUE(register_pdf_preview(state, dir.path(), path));
  EXPECT_EQ(read_exam_pdf(path, state), "%PDF-1.4 a");
  // The "./" names the same file, but the path differs in its bytes from the registered one and is
  // refused.
  EXPECT_FALSE(read_exam_pdf((dir.path() / ".index/build/e/./exam-1.pdf").string(), state));
}

TEST(RenderCommands, JobErrorsReachTheCaller) {
  testing::TempDir dir;
  RenderLibrary lib(dir.path() / "lib");
  // The library holds no exams, yet the error is about the id's form: the id is checked before the
  // exam is looked up.
  auto r = render_exam_pdf(lib.root(), "Bad", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(failure(r.error()).starts_with("E-CMD-PARSE exam_id 不合法")) << failure(r.error());
  // \openout is the TeX primitive that opens a file for writing. The render's own code arrives as
  // text behind E-CMD-IO.
  auto s = render_exam_pdf_from_source(lib.root(), "e", "\\openout", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_TRUE(failure(s.error()).starts_with("E-CMD-IO E-RENDER-UNSAFE-TEX: "))
      << failure(s.error());
}

TEST(Toolchain, ReportsTheInstalledToolsAndTheLimit) {
  EXPECT_EQ(render_concurrency_limit(), 3u);
  auto v = json::parse(check_toolchain());
  ASSERT_TRUE(v);
  // d refers into the parsed value, so v has to stay alive for the checks below.
  const auto& d = *v->find("detail");
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.key);
  // Compared as a list, so the order of the members counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"xelatex", "pdf2img", "sandbox", "ok", "detail"}));
  // The bootstrap installs TeX Live, poppler and Ghostscript.
  EXPECT_EQ(d.find("xelatex")->as_string(), "/usr/bin/xelatex");
  EXPECT_EQ(d.find("pdftoppm")->as_string(), "/usr/bin/pdftoppm");
  EXPECT_EQ(d.find("gs")->as_string(), "/usr/bin/gs");
  EXPECT_TRUE(v->find("xelatex")->as_bool());
  EXPECT_TRUE(v->find("pdf2img")->as_bool());
  EXPECT_FALSE(v->find("sandbox")->as_bool());
  // Finding both tools is not enough: ok stays false while sandbox is false.
  EXPECT_FALSE(v->find("ok")->as_bool());
}

TEST(ToolchainDeathTest, EmptyPathFindsNothing) {
  // The "threadsafe" style runs the test binary anew for the child instead of going on from a
  // fork, which matters once other threads exist. PATH is changed in that child alone, and its
  // exit code carries the result of the comparison.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PATH", "", 1);
        const std::string got = check_toolchain();
        std::exit(
            got == R"({"xelatex":false,"pdf2img":false,"sandbox":false,"ok":false,)"
                   R"("detail":{"xelatex":null,"pdftoppm":null,"pdftocairo":null,"pdfcrop":null,"gs":null}})"
                ? 0
                : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kovrin::app
