// A question pack the teacher picked that is the library's index under another name (a link, a
// hard link, to the index or one of its journals): the import refuses it, saying what it is,
// before anything of it is read, while it holds the library's index as the window does. A read
// of the index through a descriptor of our own, closed again, drops every lock the index's
// connections hold on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/import_pack/pack_import.hpp"
#include "app/index/build.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/held_index.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::describe;
using test_support::kEveryPlant;
using test_support::Plant;

TEST(PackImportBesideTheIndex, APickedPackThatIsTheIndexIsRefusedUnread) {
  kovrin::testing::TempDir dir;
  // The import's temporary folders land here, so that one left behind shows.
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> restore =
      old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto made = create_library_at(dir.path().string(), "lib", "数学", "高中", false);
  ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
  const fs::path lib = made->path;
  auto built = build_index(lib);
  ASSERT_TRUE(built.has_value()) << built.error().message;
  SearchState state;
  **state.lock() = std::move(built->index);
  auto held = test_support::HeldDatabase::index_of(lib);
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path picked = dir.path() / "picked.kvpack";
  for (const Plant& p : kEveryPlant) {
    SCOPED_TRACE(describe(p));
    held.plant(p, picked);
    auto got = import_pack(state, lib.string(), picked.string());
    ASSERT_FALSE(got.has_value());
    const auto& cmd = std::get<AppError::Command>(got.error().value);
    EXPECT_EQ(cmd.detail, "E-CMD-IMPORT-PACK: 打开 " + picked.string() + " 失败：拒绝打开 " +
                              picked.string() + "：它是数据库文件或数据库的日志文件");
    EXPECT_TRUE(held.locks_seen_by_another_process());
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  auto counts = index_counts(***state.lock());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->questions, 0);
  if (restore)
    ::setenv("TMPDIR", restore->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kovrin::app
