// The paper's render command over a question whose picture is the library's index under a
// picture's name (a link or a hard link to it or one of its journals), with the index held as
// the desktop holds it: the render is refused with the picture named, and nothing of the index
// reaches the build folder, TeX or a PDF. A read of the index through a descriptor of our own,
// closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/exam_commands/exam_commands.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "app/index/testing/held_index.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::files_holding_database;
using test_support::HeldDatabase;
using test_support::kEveryPlant;
using test_support::Plant;

TEST(RenderExamPdfBesideTheIndex, APictureThatIsTheIndexStopsThePaperUnread) {
  testing::TempDir dir;
  render_testing::RenderLibrary lib(dir.path() / "lib");
  lib.add_question("kdb00001", "如图 \\includegraphics[width=3cm]{db.png}");
  lib.add_exam("exam-1", {{"一、看图题", {{"kdb00001", 5}}}});
  auto held = HeldDatabase::index_of(lib.root());
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const std::optional<fs::path> resources = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
  const fs::path picture = lib.root() / "questions/kdb00001/assets/db.png";
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picture);
    ExamPdfPreviewState state;
    auto r =
        render_exam_pdf(lib.root().string(), "exam-1", std::nullopt, resources, nullptr, state);
    ASSERT_FALSE(r.has_value()) << r->pdf_path;
    const std::string said = fmt_app_error(r.error());
    EXPECT_NE(said.find("图片 db.png 印不到纸上：它是数据库文件或数据库的日志文件"),
              std::string::npos)
        << said;
    EXPECT_TRUE(held.locks_seen_by_another_process());
    EXPECT_EQ(files_holding_database(lib.root(), {picture}), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace kovrin::app
