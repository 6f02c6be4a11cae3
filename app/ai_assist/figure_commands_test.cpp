/*
 * Checks the retry loop of both figure commands without TeX or the Typst worker. FigureChat plays
 * scripted model replies and FakeRenderer takes the place of the real renderer, so a test controls
 * both sides of each attempt. The assertions then compare the prompts sent, the fragments handed
 * over and the fields of the final reply. The Typst reply parser is also tested on its own.
 */
#include "app/ai_assist/figure_commands.hpp"

#include <gtest/gtest.h>

#include "app/ai_assist/testing/figure_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using testing::figure_json;
using testing::FigureChat;

const std::string kPicture = "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}";

std::string detail(const AppError& e) { return testing::command_detail(e); }

TEST(FigureReplies, TypstCodeMustPassTheSafetyRules) {
  // The surrounding spaces are gone from the result; the next case has nothing left after the same
  // trim.
  EXPECT_EQ(parse_typst_figure_candidate(figure_json("typst", "  #circle(radius: 1cm) ")),
            "#circle(radius: 1cm)");
  EXPECT_EQ(parse_typst_figure_candidate(figure_json("typst", "  ")),
            std::unexpected(std::string("typst 字段不能为空")));
  EXPECT_EQ(parse_typst_figure_candidate(figure_json("typst", "#import \"@preview/cetz:0.2.2\"")),
            std::unexpected(std::string(
                "Typst 绘图代码未过安全校验：kvqtypst 直通块含禁止的文件/系统访问：#import")));
  auto missing = parse_typst_figure_candidate("{\"explanation\": \"x\"}");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the JSON parser may add more after the field name.
  EXPECT_TRUE(missing.error().starts_with("Typst 绘图响应不是合法 JSON：missing field `typst`"))
      << missing.error();
}

// A renderer that records what it was handed and fails the first `failures` renders.
struct FakeRenderer {
  // With the default 0 every render succeeds.
  int failures = 0;
  std::string message = "! Undefined control sequence.";
  std::vector<std::string> fragments{};
  // The returned function captures this, so the FakeRenderer must outlive it and must not be moved
  // while it is in use.
  FigureRenderer fn() {
    return [this](std::string_view fragment, const fs::path&,
                  const fs::path& cache) -> std::expected<fs::path, FigureRenderFailure> {
      fragments.emplace_back(fragment);
      // The fragment is recorded first, so size() is the number of this render counted from 1.
      // With failures = 1 the first render gives 1 <= 1 and fails, the second gives 2 <= 1 and
      // succeeds.
      if (static_cast<int>(fragments.size()) <= failures) {
        return std::unexpected(FigureRenderFailure{false, message});
      }
      // Only a path is answered; no file is created, so tests may compare it but not open it.
      return cache / "figure.png";
    };
  }
};

FigureRequest request(const TempDir& dir) {
  return {.provider = {ProviderKind::deep_seek},
          .model = "deepseek-chat",
          .prompt = "画一个直角三角形",
          .template_dir = dir.path().string(),
          .cache_dir = (dir.path() / "cache").string(),
          .qid_hash = "qh"};
}

TEST(GenerateTikz, AnInvalidReplyIsDiagnosedAndTheNextAttemptRenders) {
  TempDir lib;
  FigureChat chat;
  // The first answer is prose without a JSON object, the second is usable.
  chat.answers({"我画不出来", figure_json("tikz", kPicture)});
  FakeRenderer renderer;
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->attempts, 2u);
  EXPECT_EQ(reply->diagnostics, std::vector<std::string>{"TikZ 响应缺少 JSON 对象"});
  EXPECT_EQ(reply->code, kPicture);
  EXPECT_EQ(reply->png_path, (lib.path() / "cache" / "figure.png").string());
  // Each scripted call reports 10 input and 20 output tokens; two calls give 20 and 40, the
  // unusable one included.
  EXPECT_EQ(reply->usage, (TokenUsage{20, 40}));
  // One fragment for two attempts: the prose reply never reached the renderer.
  EXPECT_EQ(renderer.fragments, std::vector<std::string>{kPicture});
  EXPECT_EQ(chat.prompts(),
            (std::vector<std::string>{
                "画一个直角三角形",
                "画一个直角三角形\n\n上一次 AI 输出无效，诊断：\nTikZ 响应缺少 JSON 对象"}));
  auto body = json::parse(chat.server.last().body).value();
  EXPECT_FLOAT_EQ(static_cast<float>(body.find("temperature")->as_double()), 0.2f);
  EXPECT_EQ(body.find("max_tokens")->as_uint(), 2000u);
  // Both calls are logged as successes, because an unusable answer is still a completed model
  // call.
  EXPECT_EQ(testing::log_rows(lib.path()),
            "deepseek|deepseek-chat|tikz|success||10|20|qh|[]\n"
            "deepseek|deepseek-chat|tikz|success||10|20|qh|[]\n");
}

TEST(GenerateTikz, ThreeFailedCompilesReportEveryDiagnosisAndTheLastCode) {
  TempDir lib;
  FigureChat chat;
  const std::string a = "\\begin{tikzpicture}\\foo\\end{tikzpicture}";
  // Attempt 1 refused, 2 fails to compile, 3 refused: the code is the one of attempt 2.
  chat.answers({"{}", figure_json("tikz", a), figure_json("tikz", a + a)});
  // The message is longer than the diagnostic limit on purpose: 5000 characters go in and 4000 are
  // expected back. Although three failures are allowed for, only attempt 2 gets as far as a
  // render.
  FakeRenderer renderer{.failures = 3, .message = std::string(5000, 'e')};
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->attempts, 3u);
  EXPECT_EQ(reply->code, a);
  EXPECT_FALSE(reply->png_path);
  ASSERT_EQ(reply->diagnostics.size(), 3u);
  EXPECT_EQ(reply->diagnostics[1], std::string(4000, 'e'));
  // Joining the picture to itself gives two environments, which the reply check refuses.
  EXPECT_EQ(reply->diagnostics[2], "TikZ 必须且只能包含一个 tikzpicture 环境");
  const auto prompts = chat.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // The last prompt is built from attempt 2 alone: its code and its clipped diagnosis, with no
  // trace of the first refusal.
  EXPECT_EQ(prompts[2], "画一个直角三角形\n\n上一次候选图形代码：\n" + a + "\n\n编译诊断：\n" +
                            std::string(4000, 'e') + "\n请只返回修复后的 JSON。");

  std::string out;
  json::Writer w(out);
  serialize_figure_reply(w, *reply);
  auto parsed = json::parse(out).value();
  EXPECT_EQ(testing::object_keys(out),
            (std::vector<std::string>{"success", "tikz", "png_path", "attempts", "diagnostics",
                                      "usage", "cost_cny"}));
  // The key must be present with null, not missing.
  EXPECT_TRUE(parsed.find("png_path")->is_null());
}

TEST(GenerateTikz, TokenSumsSaturate) {
  TempDir lib;
  FigureChat chat;
  // Input passes the limit on the third call, 3 x 2000000000 = 6000000000. Output is at the limit
  // after the first call and must stay there instead of wrapping.
  chat.answers({"x", "x", "x"}, 2000000000, 4294967295);
  FakeRenderer renderer;
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_EQ(reply->usage, (TokenUsage{4294967295u, 4294967295u}));
  // None of the three replies holds a JSON object, so nothing was rendered.
  EXPECT_TRUE(renderer.fragments.empty());
}

TEST(GenerateFigures, InputRefusalsComeBeforeAnyModelCall) {
  TempDir lib;
  FigureChat chat;
  FakeRenderer renderer;
  // Prompt and cache folder are both blank here, which pins the order of the checks: the prompt is
  // named first.
  FigureRequest blank = request(lib);
  blank.prompt = "  ";
  blank.cache_dir = "";
  EXPECT_EQ(detail(ai_generate_tikz(lib.path(), blank, chat.store, renderer.fn()).error()),
            "E-CMD-IO TikZ prompt 不能为空");
  EXPECT_EQ(detail(ai_generate_typst_figure(lib.path(), blank, chat.store, renderer.fn()).error()),
            "E-CMD-IO Typst 绘图 prompt 不能为空");
  FigureRequest no_dir = request(lib);
  // A single space counts as blank, just like an empty folder.
  no_dir.template_dir = " ";
  EXPECT_EQ(detail(ai_generate_tikz(lib.path(), no_dir, chat.store, renderer.fn()).error()),
            "E-CMD-IO TikZ 渲染目录不能为空");
  EXPECT_EQ(detail(ai_generate_typst_figure(lib.path(), no_dir, chat.store, renderer.fn()).error()),
            "E-CMD-IO Typst 绘图渲染目录不能为空");
  // The server saw no request across all four refusals.
  EXPECT_EQ(chat.server.count(), 0u);
}

TEST(GenerateFigures, AFailedModelCallEndsTheCommandWithItsCode) {
  TempDir lib;
  FigureChat chat;
  // The first call succeeds with unusable text, so the failure comes in the middle of the loop.
  // The command must then answer an error, not a reply carrying the first diagnosis.
  chat.answers({"prose"});
  chat.server.reply({401, "{}"});  // the second attempt's call fails
  FakeRenderer renderer;
  auto reply = ai_generate_typst_figure(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(detail(reply.error()).starts_with("E-CMD-IO E-EXT-AI-401: "))
      << detail(reply.error());

  // With consent off, the first call already fails, and its own code must show up in the detail.
  testing::set_consent(false);
  auto off = ai_generate_tikz(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_FALSE(off);
  EXPECT_TRUE(detail(off.error()).starts_with("E-CMD-IO E-EXT-AI-DISABLED: "))
      << detail(off.error());
}

TEST(GenerateTypst, AnImportIsRefusedAndSafeCodeIsWrappedForTheRenderer) {
  TempDir lib;
  FigureChat chat;
  // The first code breaks the block rules, the second is fine apart from spaces to trim.
  chat.answers({figure_json("typst", "#import \"@preview/cetz:0.2.2\": canvas"),
                figure_json("typst", " #circle(radius: 1cm) ")});
  FakeRenderer renderer;
  auto reply = ai_generate_typst_figure(lib.path(), request(lib), chat.store, renderer.fn());
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->diagnostics,
            std::vector<std::string>{
                "Typst 绘图代码未过安全校验：kvqtypst 直通块含禁止的文件/系统访问：#import"});
  // The caller gets the bare code, while the renderer gets it inside the block; the single
  // fragment also shows that the import was never rendered.
  EXPECT_EQ(reply->code, "#circle(radius: 1cm)");
  EXPECT_EQ(renderer.fragments,
            std::vector<std::string>{"\\begin{kvqtypst}\n#circle(radius: 1cm)\n\\end{kvqtypst}"});
}

}  // namespace
}  // namespace kovrin::app
