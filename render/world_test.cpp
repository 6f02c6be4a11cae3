/*
 * Checks the id rules, the mapping from virtual paths to files, and the list of files handed to
 * the engine. The world tests build real folders and links in a temporary directory, because the
 * rules under test depend on what the file system resolves. Expected paths go through
 * fs::canonical, as the lookup returns canonical paths for files in the folders. In the virtual
 * paths, 61 and 62 are the hex keys of the ids "a" and "b".
 */
#include "render/world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/testing/temp_dir.hpp"

namespace kovrin::render {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(TypstQuestionIdTest, AcceptsOnlyLowerCaseDigitsAndHyphens) {
  // The two lengths lie on either side of the limit: 64 bytes pass and 65 do not.
  const std::string long64(64, 'a'), long65(65, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"a", true},    {"0-9", true},  {long64, true}, {"", false},   {long65, false},
      {"Abc", false}, {"a_b", false}, {"a b", false}, {"题", false}, {"a\"b", false},
  };
  // The Chinese character fails because the check goes byte by byte, and no byte of its UTF-8 form
  // falls in the accepted ranges.
  for (const auto& [id, ok] : cases) {
    auto r = check_typst_question_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!ok) {
      EXPECT_THAT(r.error(), HasSubstr("非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）："));
    }
  }
  EXPECT_EQ(check_typst_question_id("a_b").error(),
            "非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：\"a_b\"");
  // A quote inside the id appears escaped in the message, so the quoted id can still be told from
  // the text around it.
  EXPECT_EQ(check_typst_question_id("a\"b").error(),
            "非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：\"a\\\"b\"");
}

TEST(TypstQuestionIdTest, VirtualPathsAndIncludes) {
  // The key is the id byte by byte: q is 71, the hyphen 2d and the digit 1 is 31.
  EXPECT_EQ(question_virtual_path("q-1").value(), "/kovrin-spike/questions/712d31/body.typ");
  EXPECT_EQ(question_include_directive("a").value(),
            "#include \"/kovrin-spike/questions/61/body.typ\"");
  // The include directive passes the id error on unchanged instead of wrapping it in text of its
  // own.
  EXPECT_EQ(question_include_directive("A").error(), check_typst_question_id("A").error());
}

class WorldTest : public ::testing::Test {
 protected:
  // Must stay declared before root and templ, whose initializers call dir.path(); members are
  // initialized in the order of their declaration.
  testing::TempDir dir;
  fs::path root = dir.path() / "assets";
  fs::path templ = dir.path() / "template";
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(templ);
  }
};

TEST_F(WorldTest, CanonicalDirErrors) {
  testing::write_file(dir.path() / "file.txt", "x");
  // The error for a missing folder names the path as it was passed, since there is no canonical
  // form to show. The error for a plain file below names the canonical path.
  EXPECT_EQ(canonical_dir(dir.path() / "missing", "assets 根目录").error(),
            "读取assets 根目录 " + (dir.path() / "missing").string() +
                " 失败: No such file or directory");
  EXPECT_EQ(canonical_dir(dir.path() / "file.txt", "exam-zh 模板目录").error(),
            "exam-zh 模板目录不是目录: " + fs::canonical(dir.path() / "file.txt").string());
  // A link to a folder is accepted, and the result is the folder it points to, not the link.
  fs::create_directory_symlink(root, dir.path() / "link");
  EXPECT_EQ(canonical_dir(dir.path() / "link", "x").value(), fs::canonical(root));
}

// Each world here has more than one fault or a fault at a later stage, and the message shows which
// check came first.
TEST_F(WorldTest, QuestionErrorsComeBeforeFolderErrors) {
  // The assets root is missing as well, so seeing the repeated id proves that the questions are
  // checked before the folders are touched.
  auto dup =
      world_with_questions("m", {{"a", "1", {}}, {"a", "2", {}}}, dir.path() / "nope", templ);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "题目 ID 重复：a");
  auto bad =
      world_with_questions("m", {{"a", "1", {}}, {"B", "2", {}}}, dir.path() / "nope", templ);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("非法题目 ID"));
  // Both folders are missing; the assets root is the one reported.
  auto no_root =
      world_with_questions("m", {{"a", "1", {}}}, dir.path() / "nope", dir.path() / "nope2");
  ASSERT_FALSE(no_root);
  EXPECT_THAT(no_root.error(), HasSubstr("读取assets 根目录"));
  auto no_templ = world_from_main("m", root, dir.path() / "nope2");
  ASSERT_FALSE(no_templ);
  EXPECT_THAT(no_templ.error(), HasSubstr("读取exam-zh 模板目录"));
}

TEST_F(WorldTest, FilesResolveOnlyInsideTheirFolders) {
  testing::write_file(root / "img" / "a.png", "A");
  // The file really exists beside the assets root. The cases that aim at it therefore fail because
  // of where it lies, not because it is missing.
  testing::write_file(dir.path() / "secret.txt", "S");
  fs::path qa = dir.path() / "qa";
  testing::write_file(qa / "fig.png", "Q");
  fs::create_symlink(dir.path() / "secret.txt", qa / "out.png");
  // This link stays within the folder, so it is served, and the answer is the path of its target
  // fig.png.
  fs::create_symlink(qa / "fig.png", qa / "in.png");
  auto world = world_with_questions("m", {{"a", "x", qa}, {"b", "y", {}}}, root, templ);
  ASSERT_TRUE(world) << world.error();
  // The refused paths fail at different steps: "/assets" has too few parts, "/assets/" ends in an
  // empty one, "/assets/img" is a folder, and out.png resolves to a file outside. Question "b" has
  // no assets folder, so nothing is found under 62.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"/assets/img/a.png", fs::canonical(root / "img" / "a.png")},
      {"/assets/", std::nullopt},
      {"/assets", std::nullopt},
      {"/assets/img", std::nullopt},
      {"/assets/../secret.txt", std::nullopt},
      {"/kovrin-spike/questions/61/assets/fig.png", fs::canonical(qa / "fig.png")},
      {"/kovrin-spike/questions/61/assets/in.png", fs::canonical(qa / "fig.png")},
      {"/kovrin-spike/questions/61/assets/out.png", std::nullopt},
      {"/kovrin-spike/questions/61/assets", std::nullopt},
      {"/kovrin-spike/questions/61/other/fig.png", std::nullopt},
      {"/kovrin-spike/questions/62/assets/fig.png", std::nullopt},
      {"/kovrin-spike/assets/img/a.png", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& [vpath, want] : cases)
    EXPECT_EQ(resolve_world_file(*world, vpath), want) << vpath;
}

TEST_F(WorldTest, ShadowFilesHoldSourcesOwnAssetsAndNamedSharedFiles) {
  testing::write_file(root / "logo.png", "L");
  // No source names this file, so it must not appear in the list although it lies in the shared
  // root.
  testing::write_file(root / "unused.png", "U");
  testing::write_file(dir.path() / "secret.txt", "S");
  fs::path qa = dir.path() / "qa";
  testing::write_file(qa / "sub" / "fig.png", "Q");
  fs::create_symlink(dir.path() / "secret.txt", qa / "out.png");
  // The main source names logo.png by its literal shared path. The question's own image has a
  // relative path, which is not collected as a shared reference; that file arrives through the
  // walk of the assets folder.
  auto world = world_with_questions(
      "#image(\"/assets/logo.png\")\n#include \"/kovrin-spike/questions/61/body.typ\"",
      {{"a", "#image(\"assets/sub/fig.png\")", qa}}, root, templ);
  ASSERT_TRUE(world) << world.error();
  std::vector<std::string> paths;
  for (const auto& f : world_shadow_files(*world)) paths.push_back(f.virtual_path);
  // Sorted so that the comparison does not depend on the order in which the list is built.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/logo.png", "/kovrin-spike/main.typ",
                                             "/kovrin-spike/questions/61/assets/sub/fig.png",
                                             "/kovrin-spike/questions/61/body.typ"}));
}

// Pictures placed under names of their own are served by those names, before a namesake in
// the question's assets folder and once among the engine's files, and only while they are
// files.
TEST_F(WorldTest, PlacedPicturesAreServedUnderTheirNames) {
  // The folder holds both kinds of picture: one inside assets, and tri.png beside it, which only a
  // placed name can reach. The img-1.png written below has other content and must lose to the
  // placed picture of that name.
  fs::path folder = dir.path() / "questions" / "q-old-1";
  testing::write_file(folder / "assets" / "圆.png", "P");
  testing::write_file(folder / "tri.png", "T");
  testing::write_file(folder / "assets" / "img-1.png", "namesake");
  testing::write_file(folder / "assets" / "other.png", "O");
  TypstQuestion q{"a", "x", folder / "assets"};
  q.pictures = {{"img-1.png", fs::canonical(folder / "assets" / "圆.png")},
                {"img-2.png", fs::canonical(folder / "tri.png")}};
  auto world = world_with_questions("m", {q}, root, templ);
  ASSERT_TRUE(world) << world.error();
  EXPECT_EQ(resolve_world_file(*world, "/kovrin-spike/questions/61/assets/img-1.png"),
            fs::canonical(folder / "assets" / "圆.png"));
  EXPECT_EQ(resolve_world_file(*world, "/kovrin-spike/questions/61/assets/img-2.png"),
            fs::canonical(folder / "tri.png"));
  // A name that was not placed still falls through to the question's assets folder.
  EXPECT_EQ(resolve_world_file(*world, "/kovrin-spike/questions/61/assets/other.png"),
            fs::canonical(folder / "assets" / "other.png"));
  // Placed names belong to one question, so the same name under another key finds nothing.
  EXPECT_EQ(resolve_world_file(*world, "/kovrin-spike/questions/62/assets/img-2.png"),
            std::nullopt);
  std::map<std::string, std::optional<fs::path>> shadows;
  // The map would hide a path listed twice by overwriting it, so the entries are counted
  // separately.
  std::size_t count = 0;
  for (const auto& f : world_shadow_files(*world)) {
    shadows[f.virtual_path] = f.disk_path;
    ++count;
  }
  // Has to come before the lookups below, because operator[] adds an entry for a path that is
  // absent and would change the size.
  EXPECT_EQ(count, shadows.size());  // no path twice
  EXPECT_EQ(shadows["/kovrin-spike/questions/61/assets/img-1.png"],
            fs::canonical(folder / "assets" / "圆.png"));
  EXPECT_EQ(shadows["/kovrin-spike/questions/61/assets/img-2.png"],
            fs::canonical(folder / "tri.png"));
  EXPECT_TRUE(shadows.contains("/kovrin-spike/questions/61/assets/other.png"));
  EXPECT_EQ(question_assets_virtual_dir("a"), "/kovrin-spike/questions/61/assets/");

  // The world is not rebuilt after the removal: the lookup asks the disk on each call, so a
  // picture deleted later is no longer found.
  fs::remove(folder / "tri.png");
  EXPECT_EQ(resolve_world_file(*world, "/kovrin-spike/questions/61/assets/img-2.png"),
            std::nullopt);
}

}  // namespace
}  // namespace kovrin::render
