// An Excel workbook the teacher picked that is the open library's index under another name (a
// link, a hard link, to the index or one of its journals): the preview and the commit refuse
// it, saying what it is, before anything of it is read, with the index held as the desktop
// holds it. A read of the index through a descriptor of our own, closed again, drops every
// lock the index's connections hold on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/import_xlsx/excel_commands.hpp"
#include "app/index/build.hpp"
#include "app/index/testing/held_index.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::kEveryPlant;
using test_support::Plant;

TEST(ExcelImportBesideTheIndex, APickedWorkbookThatIsTheIndexIsRefusedUnread) {
  kovrin::testing::TempDir lib, downloads;
  auto built = build_index(lib.path());
  ASSERT_TRUE(built.has_value()) << built.error().message;
  SearchState search;
  **search.lock() = std::move(built->index);
  auto held = test_support::HeldDatabase::index_of(lib.path());
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path picked = downloads.path() / "picked.xlsx";
  const std::string refusal = "E-CMD-IMPORT-EXCEL_MAP: 打开 " + picked.string() +
                              " 失败：拒绝打开 " + picked.string() +
                              "：它是数据库文件或数据库的日志文件";
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picked);
    auto preview = import_excel_preview(picked.string());
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(fmt_app_error(preview.error()), refusal);
    EXPECT_TRUE(held.locks_seen_by_another_process());
    auto commit =
        import_excel_commit(lib.path().string(), picked.string(), {"S", {"stem"}}, search);
    ASSERT_FALSE(commit.has_value());
    // The commit reads the workbook whole, the preview maps it: each says what it met.
    EXPECT_EQ(fmt_app_error(commit.error()), "E-CMD-IMPORT-EXCEL_MAP: 读 " + picked.string() +
                                                 " 失败：是数据库文件或数据库的日志文件，拒绝打开");
    EXPECT_TRUE(held.locks_seen_by_another_process());
  }
}

}  // namespace
}  // namespace kovrin::app
