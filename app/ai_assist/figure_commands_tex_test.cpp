// The figure commands with the real renderers: XeLaTeX and pdftoppm for TikZ, the Typst worker
// for Typst, behind a fake chat server on loopback.
#include <gtest/gtest.h>

#include "app/ai_assist/figure_commands.hpp"
#include "app/ai_assist/testing/figure_fixture.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using testing::figure_json;
using testing::FigureChat;

std::string detail(const AppError& e) { return testing::command_detail(e); }

// Creates the template folder because the renderer refuses a missing one. The cache folder is only
// named, so the renderers have to cope with its absence.
FigureRequest request(const TempDir& dir) {
  fs::create_directories(dir.path() / "template");
  return {.provider = {ProviderKind::deep_seek},
          .model = "deepseek-chat",
          .prompt = "画一个直角三角形",
          .template_dir = (dir.path() / "template").string(),
          .cache_dir = (dir.path() / "cache").string()};
}

// gtest's ASSERT macros need a function returning void. A failed one leaves this helper only, and
// the calling test carries on.
void expect_png(const std::optional<std::string>& path) {
  ASSERT_TRUE(path);
  ASSERT_TRUE(fs::exists(*path)) << *path;
  // Compares the first six bytes of the PNG signature, so an empty or text file under the right
  // name does not pass. The hex escape ends at P, which is no hex digit.
  EXPECT_TRUE(kovrin::testing::read_file(*path).starts_with("\x89PNG\r\n"));
}

// The Chinese label makes the compile depend on a font with those characters, not just on line
// drawing.
const std::string kTriangle =
    "\\begin{tikzpicture}\n\\draw (0,0) -- (3,0) -- (0,2) -- cycle;\n"
    "\\node at (0,0) [below left] {直角 C};\n\\end{tikzpicture}";

TEST(TikzFigureTex, AFilePrimitiveIsRefusedBeforeTexAndASafePictureCompiles) {
  TempDir lib;
  FigureChat chat;
  // The file named here is outside the library folder; the reply must be refused by the scan and
  // not by a compile error.
  const std::string unsafe =
      "\\begin{tikzpicture}\\node {\\input{/etc/hostname}};\\end{tikzpicture}";
  chat.answers({figure_json("tikz", unsafe), figure_json("tikz", kTriangle)});
  // No renderer is passed, so the default argument, the real XeLaTeX one, is used.
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store);
  ASSERT_TRUE(reply) << detail(reply.error());
  ASSERT_EQ(reply->diagnostics.size(), 1u);
  // The error code shows which stage refused: it comes from the scan, before TeX runs.
  EXPECT_TRUE(reply->diagnostics[0].starts_with("E-RENDER-UNSAFE-TEX: ")) << reply->diagnostics[0];
  EXPECT_NE(reply->diagnostics[0].find("\\input"), std::string::npos);
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->attempts, 2u);
  EXPECT_EQ(reply->code, kTriangle);
  expect_png(reply->png_path);
  EXPECT_EQ(fs::path(*reply->png_path).parent_path(), lib.path() / "cache");
  // Nothing of the builds is left beside the picture.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(lib.path() / "cache")) ++entries;
  // The one entry is the finished PNG, so build folders and logs must have been removed by the
  // time the command returns.
  EXPECT_EQ(entries, 1u);
}

TEST(TikzFigureTex, AFilePrimitiveTheScanCannotSeeStillReadsNothing) {
  TempDir lib;
  // Sits in the library root, beside the cache folder rather than inside it, so a build has to
  // reach out of its folder to read it.
  kovrin::testing::write_file(lib.path() / "secret.tex", "SECRET-TEXT");
  FigureChat chat;
  // \input through a PGF helper the scan does not know: TeX's paranoid reading refuses the file
  // outside its folder.
  const std::string hidden = "\\begin{tikzpicture}\\makeatletter\\pgfutil@InputIfFileExists{" +
                             (lib.path() / "secret.tex").string() +
                             "}{}{\\errmessage{secret not found}}\\node {x};\\end{tikzpicture}";
  // The same reply is scripted three times because every attempt is expected to fail and the loop
  // asks again each time.
  chat.answers(
      {figure_json("tikz", hidden), figure_json("tikz", hidden), figure_json("tikz", hidden)});
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store);
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_FALSE(reply->success);
  ASSERT_EQ(reply->diagnostics.size(), 3u);
  // Without this code the scan let the picture through, so the refusal that follows is TeX's own.
  EXPECT_EQ(reply->diagnostics[0].find("E-RENDER-UNSAFE-TEX"), std::string::npos);
  EXPECT_EQ(reply->diagnostics[0].find("SECRET-TEXT"), std::string::npos);
  // The words come from the \errmessage in the helper's last argument, the branch taken when the
  // file cannot be opened. That proves the helper really ran and found nothing to read.
  EXPECT_NE(reply->diagnostics[0].find("not found"), std::string::npos) << reply->diagnostics[0];
}

TEST(TikzFigureTex, ACompileErrorIsSentBackInTheRepairPrompt) {
  TempDir lib;
  FigureChat chat;
  // An undefined macro passes the reply check and fails only in the compile, which leads to the
  // repair prompt instead of the shorter one for unusable replies.
  const std::string broken = "\\begin{tikzpicture}\\nosuchmacro\\end{tikzpicture}";
  chat.answers({figure_json("tikz", broken), figure_json("tikz", kTriangle)});
  auto reply = ai_generate_tikz(lib.path(), request(lib), chat.store);
  ASSERT_TRUE(reply) << detail(reply.error());
  ASSERT_EQ(reply->diagnostics.size(), 1u);
  EXPECT_NE(reply->diagnostics[0].find("Undefined control sequence"), std::string::npos)
      << reply->diagnostics[0];
  EXPECT_TRUE(reply->success);
  const auto prompts = chat.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The diagnosis in the prompt must equal the one in the reply, since both come from the same
  // clipped string.
  EXPECT_EQ(prompts[1], "画一个直角三角形\n\n上一次候选图形代码：\n" + broken + "\n\n编译诊断：\n" +
                            reply->diagnostics[0] + "\n请只返回修复后的 JSON。");
  expect_png(reply->png_path);
}

TEST(TypstFigureTex, AnImportIsRefusedAndTheNextCodeRendersInTheWorker) {
  TempDir lib;
  FigureChat chat;
  chat.answers({figure_json("typst", "#import \"@preview/cetz:0.2.2\": canvas"),
                figure_json("typst", "#circle(radius: 12pt, fill: blue)")});
  auto reply = ai_generate_typst_figure(lib.path(), request(lib), chat.store);
  ASSERT_TRUE(reply) << detail(reply.error());
  // Checks for any entry before indexing, as reading element 0 of an empty vector would be
  // undefined.
  ASSERT_FALSE(reply->diagnostics.empty());
  EXPECT_EQ(reply->diagnostics[0],
            "Typst 绘图代码未过安全校验：kvqtypst 直通块含禁止的文件/系统访问：#import");
  // On failure the last diagnosis is printed, which is the worker's or translator's own message.
  ASSERT_TRUE(reply->success) << reply->diagnostics.back();
  EXPECT_EQ(reply->attempts, 2u);
  expect_png(reply->png_path);
}

TEST(TikzFigureTex, AMissingTemplateFolderFailsEveryRender) {
  TempDir lib;
  FigureChat chat;
  chat.answers({figure_json("tikz", kTriangle), figure_json("tikz", kTriangle),
                figure_json("tikz", kTriangle)});
  FigureRequest r = request(lib);
  // The path is not blank, so it passes the command's input check and only the renderer notices
  // that the folder is missing.
  r.template_dir = (lib.path() / "no-such-template").string();
  auto reply = ai_generate_tikz(lib.path(), r, chat.store);
  ASSERT_TRUE(reply) << detail(reply.error());
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->attempts, 3u);
  ASSERT_EQ(reply->diagnostics.size(), 3u);
  EXPECT_TRUE(reply->diagnostics[2].starts_with("exam 模板目录不存在：")) << reply->diagnostics[2];
  // A missing folder does not end the loop early: every attempt still costs a model call.
  EXPECT_EQ(chat.server.count(), 3u);
}

}  // namespace
}  // namespace kovrin::app
