// The paper's pictures on their way to TeX, with the library's index held as the desktop
// holds it: a picture that is the index or one of its journals under a picture's name is
// refused, named, and neither read nor copied nor handed to TeX. A read of the index through a
// descriptor of our own, closed again, drops every lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/exam/paper_pictures.hpp"
#include "app/index/testing/held_index.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::HeldDatabase;
using test_support::kEveryPlant;
using test_support::Plant;

TEST(PaperPicturesBesideTheIndex, APictureThatIsTheIndexIsRefusedAndNeverCopied) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  HeldDatabase held(lib / ".index" / "lib.db");
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path folder = lib / "items/kdb00001.q";
  const fs::path build = lib / ".index/build/exam-1";
  for (const char* as : {"db.png", "assets/db.png"}) {
    for (const Plant& p : kEveryPlant) {
      SCOPED_TRACE(describe(p) + " as " + as);
      fs::remove_all(folder);
      held.plant(p, folder / as);
      PaperPictures pictures(build);
      auto out = pictures.hand_over("如图 \\includegraphics[width=3cm]{db.png}", folder);
      ASSERT_FALSE(out.has_value());
      const auto* c = std::get_if<AppError::Command>(&out.error().value);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->code, "E-CMD-RENDER");
      EXPECT_EQ(c->detail, "图片 db.png 印不到纸上：它是数据库文件或数据库的日志文件");
      EXPECT_EQ(pictures.converted(), 0u);
      std::error_code ec;
      EXPECT_TRUE(fs::is_empty(build / "pictures", ec) || ec);
      EXPECT_TRUE(held.locks_seen_by_another_process());
    }
  }
}

}  // namespace
}  // namespace kovrin::app
