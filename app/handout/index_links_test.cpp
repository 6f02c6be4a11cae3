// The handout's LaTeX document hands its questions' pictures to TeX as the paper does: a
// picture that is the library's index under a picture's name (a link or a hard link to it or
// one of its journals) is refused with the picture named, never read nor copied into the
// build folder, with the index held as the desktop holds it. A read of the index through a
// descriptor of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/db/testing/held_database.hpp"
#include "app/exam/paper_pictures.hpp"
#include "app/handout/handout_latex.hpp"
#include "app/handout/testing/handout_library.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using handout_testing::handout_plan;
using handout_testing::handout_question;
using test_support::describe;
using test_support::files_holding_database;
using test_support::HeldDatabase;
using test_support::kEveryPlant;
using test_support::Plant;

class HandoutBesideTheIndex : public handout_testing::HandoutLibraryTest {};

TEST_F(HandoutBesideTheIndex, APictureThatIsTheIndexStopsTheHandoutUnread) {
  add("kdb00001", handout_question("kdb00001", "", "如图 \\includegraphics{db.png}"));
  index();
  auto held = HeldDatabase::index_of(root());
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path picture = root() / "ch1/kdb00001/assets/db.png";
  const fs::path build = root() / ".index/build/h-1";
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picture);
    auto idx = open_library_index(root());
    ASSERT_TRUE(idx.has_value());
    PaperPictures pictures(build);
    auto tex = handout_tex_document(handout_plan({HandoutExample{"kdb00001", {}}}), *idx, root(),
                                    services, &pictures);
    ASSERT_FALSE(tex.has_value());
    const auto* c = std::get_if<AppError::Command>(&tex.error().value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->detail, "图片 db.png 印不到纸上：它是数据库文件或数据库的日志文件");
    EXPECT_TRUE(held.locks_seen_by_another_process());
    EXPECT_EQ(files_holding_database(root(), {picture}), std::vector<fs::path>{});
  }
}

}  // namespace
}  // namespace kovrin::app
