/*
 * Tests the figure step and the semantic check behind it, with a fake chat server playing the
 * model. FakeRender replaces the compile where a test needs to decide its result; passing no
 * renderer leaves the real one in place. The tests compare the finished candidate, the prompts the
 * server received and the fragments that reached the renderer, so they show both the result and
 * the path taken. The insertion itself is also tested alone, on plain strings.
 */
#include "app/import_verify/figure_step.hpp"

#include <gtest/gtest.h>

#include "app/import_verify/testing/verify_fixture.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeChatServer;
using testing::FakeScript;

const std::string kPicture = "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}";

// The writer escapes the backslashes of the TeX code. The explanation field the prompt asks for is
// left out, and the step accepts the reply without it.
std::string tikz_json(const std::string& code) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tikz");
  w.string(code);
  w.end_object();
  return out;
}

// The default confidence of 0.9 lies above the limit of the semantic check, so the figure tests
// count no extra request. The note is there to show that new lines are added to it and do not
// replace it.
CandidateQuestion with_figure(std::string tex, double confidence = 0.9) {
  CandidateQuestion c;
  c.item_id = "f-1";
  c.tex = std::move(tex);
  c.confidence = confidence;
  c.source_type = "text-ai";
  c.status = "pending";
  c.note = "原有备注";
  return c;
}

// Has what the figure step needs: a keyword in the body, no picture yet, and a choices list that
// the figure must precede.
const std::string kChoiceSource =
    "%%KOVRIN-META v=0.1\n%% id: pending\n%%END-META\n\\begin{question}\n如图，三角形 ABC 中，"
    "∠C=90°。\n\\begin{choices}\n\\item 1\n\\item 2\n\\end{choices}\n\\end{question}\n";

// The renderer of a test: fails the first `failures` compiles with `message`.
struct FakeRender {
  int failures = 0;
  std::string message = "! Undefined control sequence.";
  // Holds the fragments in the order they were compiled; its size doubles as the attempt counter.
  std::vector<std::string> fragments{};
  // The returned function points back to this object, which must therefore outlive the context it
  // is put into.
  FigureRenderer fn() {
    return [this](std::string_view fragment, const fs::path&,
                  const fs::path& cache) -> std::expected<fs::path, FigureRenderFailure> {
      fragments.emplace_back(fragment);
      // The fragment is recorded first, so with failures = 1 the first compile compares 1 <= 1 and
      // fails, the second 2 <= 1 and succeeds.
      if (static_cast<int>(fragments.size()) <= failures)
        return std::unexpected(FigureRenderFailure{false, message});
      // No file is written at this path; the figure step looks only at whether the render
      // succeeded.
      return cache / "figure.png";
    };
  }
};

class FigureStep : public testing::AgainstFake {
 protected:
  // Passing null leaves the renderer empty, which selects the real XeLaTeX one. Tests do that when
  // no compile should be reached, or when its refusal is the point.
  FigureStepContext context(FakeRender* render) {
    FigureStepContext ctx{.render_dirs = RenderDirs{lib_.path() / "tpl", lib_.path() / "cache"},
                          .library_root = lib_.path(),
                          .provider = Provider{ProviderKind::deep_seek},
                          .model = "deepseek-chat",
                          .api_key = std::string("sk"),
                          .store = &store_};
    if (render) ctx.render = render->fn();
    return ctx;
  }
};

TEST(FigureInsertion, ThePictureGoesOnItsOwnLineBeforeProblemOrChoices) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // The cases cover a marker on its own line, two markers on one line where the earlier one wins,
  // no marker at all, and a marker inside a comment, which must not attract the figure.
  const Case cases[] = {
      {"\\begin{question}\n题干\n\\begin{choices}\n\\item 1\n\\end{choices}\n\\end{question}",
       "\\begin{question}\n题干\nP\n\\begin{choices}\n\\item 1\n\\end{choices}\n\\end{question}"},
      {"\\begin{question}题干\\begin{problem}解\\end{problem}\\begin{choices}\\end{choices}"
       "\\end{question}",
       "\\begin{question}题干\nP\n\\begin{problem}解\\end{problem}\\begin{choices}\\end{choices}"
       "\\end{question}"},
      // A line feed already ends the part before; nothing is added after an empty rest.
      {"前\\begin{question}\n题干\n\\end{question}后",
       "前\\begin{question}\n题干\nP\\end{question}后"},
      {"\\begin{question}题干\\end{question}", "\\begin{question}题干\nP\\end{question}"},
      {"\\begin{question}\n% \\begin{choices} 注释里\n题干\\end{question}",
       "\\begin{question}\n% \\begin{choices} 注释里\n题干\nP\\end{question}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = insert_tikz_into_question(c.source, blank_tex_comments(c.source), "P");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // The three errors are checked from the outside in: no start, a start without an end, and both
  // with nothing between them.
  EXPECT_EQ(insert_tikz_into_question("题", "题", "P").error(), "候选题面缺少 question 起始环境");
  EXPECT_EQ(insert_tikz_into_question("\\begin{question}x", "\\begin{question}x", "P").error(),
            "候选题面缺少 question 结束环境");
  EXPECT_EQ(insert_tikz_into_question("\\begin{question}\\end{question}",
                                      "\\begin{question}\\end{question}", "P")
                .error(),
            "候选题面 question 环境为空");
}

// The whole candidate is compared, so not even the note or the update time may change when the
// step does not apply.
TEST_F(FigureStep, AFigureOnlyInACommentOrAlreadyDrawnLeavesTheCandidateAlone) {
  FakeChatServer server(FakeScript{.replies = {tikz_json(kPicture)}});
  serve(server, ProviderKind::deep_seek);
  const CandidateQuestion cases[] = {
      with_figure("\\begin{question}\n% 如图\n题干\\end{question}"),
      with_figure("\\begin{question}如图\n" + kPicture + "\\end{question}"),
  };
  for (const CandidateQuestion& c : cases) {
    EXPECT_EQ(finish_text_candidate(c, context(nullptr)), c);
  }
  // Without render folders the step does not run either.
  FigureStepContext no_dirs = context(nullptr);
  // Only the cache folder is empty; one missing path is enough to switch the step off.
  no_dirs.render_dirs = RenderDirs{lib_.path(), {}};
  EXPECT_EQ(finish_text_candidate(with_figure(kChoiceSource), no_dirs), with_figure(kChoiceSource));
  // The fake server was ready to answer, so an empty record shows that the step stopped before the
  // call, not that the call failed.
  EXPECT_TRUE(server.records().empty());
}

// The first reply holds no JSON, so it uses up an attempt without being compiled; the second one
// compiles and is inserted.
TEST_F(FigureStep, AnInvalidFirstReplyAndAValidSecondCompileOnAttemptTwo) {
  FakeChatServer server(FakeScript{.replies = {"我画不出来", tikz_json(kPicture)}});
  serve(server, ProviderKind::deep_seek);
  FakeRender render;
  CandidateQuestion got = finish_text_candidate(with_figure(kChoiceSource), context(&render));
  EXPECT_EQ(got.tex,
            "%%KOVRIN-META v=0.1\n%% id: pending\n%%END-META\n\\begin{question}\n如图，三角形 ABC "
            "中，∠C=90°。\n" +
                kPicture +
                "\n\\begin{choices}\n\\item 1\n\\item 2\n\\end{choices}\n\\end{question}\n");
  EXPECT_EQ(got.note, "原有备注\nTikZ 已生成并编译成功，请人工审核后再入库。");
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_TRUE(got.updated_at);
  // Just one fragment reached the renderer although there were two replies.
  EXPECT_EQ(render.fragments, std::vector<std::string>{kPicture});
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // Spelled out in full and not built with build_figure_prompt, so an accidental change to the
  // wording fails here.
  const std::string first =
      "你是熟悉 exam-zh 模板的数学几何图形专家。请根据题干中的图形语义生成一个可编译的 TikZ "
      "几何图形。\n\n图形描述：\n" +
      std::string(kovrin::trim(blank_tex_comments(kChoiceSource))) + "\n\n当前题干：\n" +
      std::string(kovrin::trim(kChoiceSource)) +
      "\n\n要求：\n"
      "- 只输出 JSON：{\"tikz\":\"\\\\begin{tikzpicture}...\\\\end{tikzpicture}\","
      "\"explanation\":\"简短说明\"}\n"
      "- tikz 字段必须是且只能是一个完整的 tikzpicture 环境\n"
      "- 不要输出 documentclass、preamble、\\\\input、\\\\include、shell escape 或外部文件路径\n"
      "- 图形应与当前题干语义一致，使用清晰的坐标、标签和必要标注\n"
      "- 生成结果只进入人工审核收件箱，不要把题目自动批准入库。";
  EXPECT_EQ(prompts[0], first);
  EXPECT_EQ(prompts[1], first + "\n\n上一次 AI 输出无效，诊断：\nTikZ 响应缺少 JSON 对象");
  const auto body = *server.records()[0].find("body");
  EXPECT_EQ(body.find("max_tokens")->as_uint(), 2000u);
}

// The reply is valid both times and only the first compile fails, which leads to the repair prompt
// with the code and the compiler's message, not to the one for invalid replies.
TEST_F(FigureStep, ACompileFailureSendsThePartsRepairPrompt) {
  FakeChatServer server(FakeScript{.replies = {tikz_json(kPicture), tikz_json(kPicture)}});
  serve(server, ProviderKind::deep_seek);
  FakeRender render{.failures = 1};
  CandidateQuestion got = finish_text_candidate(with_figure(kChoiceSource), context(&render));
  EXPECT_EQ(got.error, std::nullopt);
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1],
            prompts[0] + "\n\n上一次候选图形代码：\n" + kPicture +
                "\n\n编译诊断：\n! Undefined control sequence.\n请只返回修复后的 JSON。");
}

// The replies fail in different ways: no JSON, code without a picture environment, and two
// pictures in one reply. The first has a message of its own, so the stored one shows that an early
// diagnostic does not stick.
TEST_F(FigureStep, ThreeInvalidRepliesKeepTheSourceWithTheThirdDiagnostic) {
  FakeChatServer server(
      FakeScript{.replies = {"无", tikz_json("\\draw;"), tikz_json(kPicture + kPicture)}});
  serve(server, ProviderKind::deep_seek);
  FakeRender render;
  const CandidateQuestion before = with_figure(kChoiceSource);
  CandidateQuestion got = finish_text_candidate(before, context(&render));
  EXPECT_EQ(got.tex, before.tex);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "E-CMD-IMPORT-TIKZ");
  EXPECT_EQ(got.error->message, "TikZ 必须且只能包含一个 tikzpicture 环境");
  EXPECT_EQ(got.error->attempts, 3u);
  EXPECT_TRUE(got.error->retryable);
  EXPECT_EQ(got.note, "原有备注\nTikZ 自动生成未完成，原题已保留，请人工审核或重试。");
  // None of the three passed the parser, so nothing was compiled.
  EXPECT_TRUE(render.fragments.empty());
  // Every retry prompt is built on the first one.
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // Carries the diagnostic of the second reply alone, without a trace of the first.
  EXPECT_EQ(prompts[2], prompts[0] +
                            "\n\n上一次 AI 输出无效，诊断：\n"
                            "TikZ 必须且只能包含一个 tikzpicture 环境");
}

// Uses the real renderer. The refusal counts as a compile failure, so the model is asked again,
// and after three attempts the refusal message becomes the candidate's error.
TEST_F(FigureStep, AnAbsoluteInputIsRefusedBeforeAnythingOfTeXRuns) {
  const std::string unsafe =
      "\\begin{tikzpicture}\\node {\\input{/etc/hostname}};\\end{tikzpicture}";
  FakeChatServer server(FakeScript{.replies = {tikz_json(unsafe)}});
  serve(server, ProviderKind::deep_seek);
  // With the template folder present, a missing folder cannot be what stops the compile.
  fs::create_directories(lib_.path() / "tpl");
  CandidateQuestion got = finish_text_candidate(with_figure(kChoiceSource), context(nullptr));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->attempts, 3u);
  EXPECT_TRUE(got.error->message.starts_with("E-RENDER-UNSAFE-TEX: ")) << got.error->message;
  // The compile makes the cache folder before it runs TeX; it never got that far.
  EXPECT_FALSE(fs::exists(lib_.path() / "cache"));
  EXPECT_NE(server.prompts()[1].find("编译诊断：\nE-RENDER-UNSAFE-TEX: "), std::string::npos);
}

TEST_F(FigureStep, AFailedCallEndsTheStepAndLowConfidenceGetsTheSemanticCheck) {
  // Without consent the AI call fails before any server is involved, which gives the call failure
  // without further attempts.
  testing::set_consent(false);
  CandidateQuestion failed = finish_text_candidate(with_figure(kChoiceSource), context(nullptr));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "TikZ AI 调用失败");
  EXPECT_EQ(failed.error->attempts, 1u);
  testing::set_consent(true);
  FakeChatServer server(FakeScript{
      .replies = {
          "[{\"code\":\"TYPE_UNCERTAIN\",\"reason\":\"题型存疑\",\"severity\":\"info\"}]"}});
  serve(server, ProviderKind::deep_seek);
  // The two values sit on either side of the strict limit: 0.5 is checked, 0.7 comes back
  // unchanged.
  for (double confidence : {0.5, 0.7}) {
    // The text mentions no figure, so a request seen by the server can only come from the semantic
    // check.
    CandidateQuestion c = with_figure("\\begin{question}题干\\end{question}", confidence);
    // The first flag is one the semantic check itself sets and has to give way to the fresh
    // result; the duplicate flag comes from elsewhere and must survive, ahead of the new one.
    c.flags = {{"TYPE_UNCERTAIN", "旧", "warn"}, {"SEMANTIC_DUPLICATE", "重复", "warn"}};
    CandidateQuestion got = finish_text_candidate(c, context(nullptr));
    if (confidence < 0.7) {
      EXPECT_EQ(got.flags, (std::vector<Flag>{{"SEMANTIC_DUPLICATE", "重复", "warn"},
                                              {"TYPE_UNCERTAIN", "题型存疑", "info"}}));
    } else {
      EXPECT_EQ(got, c);
    }
  }
  // One request for both rounds: the candidate at 0.7 never reached the service.
  EXPECT_EQ(server.records().size(), 1u);
}

}  // namespace
}  // namespace kovrin::app
