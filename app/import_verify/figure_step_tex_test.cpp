// The figure step of the import with the real XeLaTeX and pdftoppm behind a fake chat server
// on loopback.
#include <gtest/gtest.h>

#include "app/import_verify/figure_step.hpp"
#include "app/import_verify/testing/verify_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Wraps TeX source in the JSON object the fake server returns as the model's reply. The writer
// does the escaping, so a backslash or newline in the code reaches the figure step unchanged after
// parsing.
std::string tikz_json(const std::string& code) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tikz");
  w.string(code);
  w.end_object();
  return out;
}

// This text has no newline after \end{tikzpicture}, and the first test relies on that when it
// compares the finished question character by character.
const std::string kTriangle =
    "\\begin{tikzpicture}\n\\draw (0,0) -- (3,0) -- (0,2) -- cycle;\n"
    "\\node at (0,0) [below left] {C};\n\\end{tikzpicture}";

class FigureStepTex : public testing::AgainstFake {};

TEST_F(FigureStepTex, AnUnsafeReplyIsRefusedAndTheRepairCompilesWithXelatex) {
  const std::string unsafe =
      "\\begin{tikzpicture}\\node {\\input{/etc/hostname}};\\end{tikzpicture}";
  // Replies go out in arrival order: the first request gets the code that reads a file with
  // \input, the second gets the triangle.
  testing::FakeChatServer server(
      testing::FakeScript{.replies = {tikz_json(unsafe), tikz_json(kTriangle)}});
  serve(server, ProviderKind::deep_seek);
  // Only the template folder is made here. The cache folder has to come from the step itself, or
  // the directory iterator at the end of the test throws.
  fs::create_directories(lib_.path() / "tpl");
  CandidateQuestion c;
  c.item_id = "f-1";
  c.tex = "\\begin{question}\n如图，直角三角形的斜边长为多少？\n\\end{question}";
  c.confidence = 0.9;
  c.source_type = "text-ai";
  c.status = "pending";
  FigureStepContext ctx{.render_dirs = RenderDirs{lib_.path() / "tpl", lib_.path() / "cache"},
                        .library_root = lib_.path(),
                        .provider = Provider{ProviderKind::deep_seek},
                        .model = "deepseek-chat",
                        .api_key = std::string("sk"),
                        .store = &store_};
  CandidateQuestion got = finish_text_candidate(c, ctx);
  // The streamed message is evaluated only when the assertion fails, which is exactly when the
  // error holds a value to dereference.
  ASSERT_EQ(got.error, std::nullopt) << got.error->message;
  // The picture lands directly before \end{question}, with the question text ahead of it
  // untouched.
  EXPECT_EQ(got.tex, "\\begin{question}\n如图，直角三角形的斜边长为多少？\n" + kTriangle +
                         "\\end{question}");
  EXPECT_EQ(got.note, "TikZ 已生成并编译成功，请人工审核后再入库。");
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The second prompt must quote the refused code and its diagnosis. The match stops after the
  // error code's colon, so the wording that follows may vary.
  EXPECT_NE(
      prompts[1].find("上一次候选图形代码：\n" + unsafe + "\n\n编译诊断：\nE-RENDER-UNSAFE-TEX: "),
      std::string::npos);
  // The compiled picture is the only thing left in the cache folder.
  std::size_t pngs = 0;
  // Each comparison adds 0 or 1, so the total is the number of .png entries; the refused first
  // attempt must not add one.
  for (const auto& e : fs::directory_iterator(lib_.path() / "cache"))
    pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 1u);
}

TEST_F(FigureStepTex, APictureXelatexRejectsCostsAllThreeAttempts) {
  // An undefined control sequence is a TeX error, so this picture fails in compilation, unlike the
  // \input case, which is refused as unsafe.
  const std::string broken = "\\begin{tikzpicture}\\undefinedmacro\\end{tikzpicture}";
  testing::FakeChatServer server(testing::FakeScript{.replies = {tikz_json(broken)}});
  serve(server, ProviderKind::deep_seek);
  fs::create_directories(lib_.path() / "tpl");
  CandidateQuestion c;
  c.item_id = "f-2";
  c.tex = "\\begin{question}\n作图：画出函数图象。\n\\end{question}";
  c.confidence = 0.9;
  c.source_type = "text-direct";
  c.status = "pending";
  FigureStepContext ctx{.render_dirs = RenderDirs{lib_.path() / "tpl", lib_.path() / "cache"},
                        .library_root = lib_.path(),
                        .provider = Provider{ProviderKind::deep_seek},
                        .model = "deepseek-chat",
                        .api_key = std::string("sk"),
                        .store = &store_};
  CandidateQuestion got = finish_text_candidate(c, ctx);
  // Failure is reported inside the returned candidate, with the question text left as it was. The
  // attempt count must agree with the number of prompts the server recorded.
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->attempts, 3u);
  EXPECT_EQ(got.tex, c.tex);
  EXPECT_EQ(server.prompts().size(), 3u);
}

}  // namespace
}  // namespace kovrin::app
