/*
 * Tests the folder services against real temporary directories and the retired map on plain local
 * state. The folder tests change the disk step by step, so each expectation depends on the files,
 * directories and links made before it. The map tests follow the generation stamps, which start at
 * 1 for a fresh state and decide which entry is evicted.
 */
#include "app/exam/preview_sessions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/exam/exam_error.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

TEST(PreviewSessionFolders, Names) {
  EXPECT_EQ(preview_session_dir("/lib", "s-1"), fs::path("/lib/.index/preview/s-1"));
  EXPECT_EQ(preview_page_file_name(0), "page-0.png");
  EXPECT_EQ(preview_page_file_name(12), "page-12.png");
}

TEST(PreviewSessionFolders, PagesPresent) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path session = preview_session_dir(root, "s");
  write_file(session / "page-0.png", "png");
  write_file(session / "page-1.png", "png");
  const auto present = [&](std::size_t n) {
    const auto r = preview_pages_present(root, session, n);
    return r ? (*r ? "yes" : "no") : r.error();
  };
  EXPECT_EQ(present(0), "yes");
  EXPECT_EQ(present(2), "yes");
  // Only page-0 and page-1 exist, so the loop stops at index 2.
  EXPECT_EQ(present(3), "no");
  // A directory with the right name must not pass for a page image.
  fs::create_directories(session / "page-2.png");
  EXPECT_EQ(present(3), "no");
  fs::remove(session / "page-2.png");
  write_file(dir.path() / "elsewhere.png", "png");
  fs::create_symlink(dir.path() / "elsewhere.png", session / "page-2.png");
  // The link's target is an existing file inside the root, yet the answer is the path check's
  // error, not "no".
  EXPECT_EQ(present(3), "路径包含符号链接：" + (session / "page-2.png").string());
  // No disk access for a count of 0, even for a folder outside the root.
  EXPECT_EQ(preview_pages_present(root / "sub", "/nowhere", 0).value(), true);
  // Here the library root is the subfolder "sub" and the session lies beside it, so the path check
  // fails before the existing page-0.png is looked at.
  EXPECT_EQ(preview_pages_present(root / "sub", session, 1).error(), "路径逃出题库目录");
}

TEST(PreviewSessionFolders, RemovingATree) {
  TempDir dir;
  const fs::path root = dir.path() / "lib";
  const fs::path session = preview_session_dir(root, "s");
  // Nothing has been created under the root yet; lstat reports ENOENT, which is success.
  EXPECT_TRUE(remove_dir_tree_if_exists(root, session));
  write_file(session / "page-0.png", "png");
  ASSERT_TRUE(remove_dir_tree_if_exists(root, session));
  EXPECT_FALSE(fs::exists(session));
  // Only the session folder goes; the parent shared by the sessions stays.
  EXPECT_TRUE(fs::exists(root / ".index/preview"));

  // A session folder whose parent is a link is refused and left alone.
  write_file(dir.path() / "real/s/page-0.png", "png");
  fs::remove_all(root / ".index/preview");
  fs::create_symlink(dir.path() / "real", root / ".index/preview");
  // lstat passes through the linked parent and finds real/s, so the refusal comes from the checked
  // removal.
  EXPECT_EQ(remove_dir_tree_if_exists(root, session).error(),
            "路径包含符号链接：" + (root / ".index/preview").string());
  EXPECT_TRUE(fs::exists(dir.path() / "real/s/page-0.png"));

  write_file(root / "file", "x");
  // "file" is a regular file used as a parent, so lstat fails with ENOTDIR, which is not treated
  // as absence.
  EXPECT_EQ(remove_dir_tree_if_exists(root, root / "file/s").error(),
            "检查 " + (root / "file/s").string() + " 失败: Not a directory");
}

TEST(RetiredPreviewSessions, KeepTheLatest64) {
  PreviewSessionData state;
  const PreviewSessionKey first{"/lib", "s-0"};
  EXPECT_FALSE(is_preview_session_retired(state, first));
  // The stamps run from 1 to 65. The last call finds 64 entries and erases stamp 1, which belongs
  // to s-0.
  for (int i = 0; i < 65; ++i) retire_preview_session(state, {"/lib", "s-" + std::to_string(i)});
  EXPECT_EQ(state.retired.size(), 64u);
  EXPECT_EQ(state.generation, 65u);
  EXPECT_FALSE(is_preview_session_retired(state, first));
  for (int i = 1; i < 65; ++i)
    EXPECT_TRUE(is_preview_session_retired(state, {"/lib", "s-" + std::to_string(i)})) << i;
  // Keys compare as paths and exact ids.
  EXPECT_TRUE(is_preview_session_retired(state, {fs::path("/") / "lib", "s-1"}));
  EXPECT_FALSE(is_preview_session_retired(state, {"/lib", "S-1"}));
  EXPECT_FALSE(is_preview_session_retired(state, {"/other", "s-1"}));
}

TEST(RetiredPreviewSessions, RetiringAgainWhenFullEvictsTheOldestFirst) {
  PreviewSessionData state;
  for (int i = 0; i < 64; ++i) retire_preview_session(state, {"/lib", "s-" + std::to_string(i)});
  // s-0 is the oldest: it is evicted and then inserted again with the newest stamp.
  retire_preview_session(state, {"/lib", "s-0"});
  EXPECT_EQ(state.retired.size(), 64u);
  EXPECT_EQ(state.retired.at({"/lib", "s-0"}), 65u);
  // Now s-5, an entry already present but not the oldest: s-1 goes, s-5 is renewed.
  retire_preview_session(state, {"/lib", "s-5"});
  // s-1 holds stamp 2, the smallest left. It is erased, and s-5 is then only restamped, not added,
  // so 64 entries become 63.
  EXPECT_EQ(state.retired.size(), 63u);
  EXPECT_FALSE(is_preview_session_retired(state, {"/lib", "s-1"}));
  EXPECT_EQ(state.retired.at({"/lib", "s-5"}), 66u);
}

TEST(RetiredPreviewSessions, GenerationSkipsZero) {
  PreviewSessionData state;
  // The next increment wraps to 0, which is replaced by 1.
  state.generation = UINT64_MAX;
  retire_preview_session(state, {"/lib", "a"});
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.retired.at({"/lib", "a"}), 1u);
}

TEST(PreviewMessages, Texts) {
  // The codes are given with hyphens, while the text form shows them in brackets with underscores.
  EXPECT_EQ(
      exam_error_text(typst_assembly_error(render::RenderError{render::RenderError::NoGroups{}})),
      "[E_CMD_RENDER] Typst 装配失败: 预览试卷至少需要一个大题");
  EXPECT_EQ(exam_error_text(preview_render_error(
                render::RenderError{render::RenderError::EmptyGroup{"一、选择"}})),
            "[E_CMD_PREVIEW] 预览大题 \"一、选择\" 至少需要一道题");
  EXPECT_EQ(exam_error_text(preview_cache_dir_error("磁盘已满")),
            "[E_CMD_IO] 创建预览缓存目录失败: 磁盘已满");
}

}  // namespace
}  // namespace kovrin::app
