/*
 * Runs the library commands against real directories and checks both the replies and what is left
 * on disk, after success and after refusal. Cases that create files work in their own `TempDir`,
 * so their order does not matter. A fake clock fixes the id and creation time, and a file size
 * limit makes the marker write fail midway.
 */
#include "app/library/library_commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/library/descriptor.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/testing/file_size_limit.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::as_command;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Comparing as text checks key order as well as values. `value()` throws if the value cannot be
// written, which fails the test.
std::string compact(const json::Value& v) { return json::to_text(v).value(); }

// The rows pin the edges of the device rule: case does not matter, what follows the first "." is
// ignored, and "COM10" is no device. The suffix test does heed case, so "数学.Library" gets a second
// ending. The two bytes of U+0085 become a single "_".
TEST(LibraryDirName, FollowsTheNameRules) {
  // The literal in the last row is split because a hex escape takes every hex digit after it:
  // "\x01b" would be one character.
  const struct {
    std::string_view name, dir;
  } cases[] = {
      {"数学", "数学.library"},
      {"a/b:c?", "a_b_c_.library"},
      {"...", "题库.library"},
      {". x .", "x.library"},
      {"con", "con_.library"},
      {"Con.2024", "Con.2024_.library"},
      {"COM10", "COM10.library"},
      {"lpt9", "lpt9_.library"},
      {"CON.library", "CON.library_.library"},
      {"数学.library", "数学.library"},
      {"数学.Library", "数学.Library.library"},
      {"a\x01"
       "b\u0085c|d",
       "a_b_c_d.library"},
  };
  for (const auto& c : cases) EXPECT_EQ(library_dir_name(c.name), c.dir) << c.name;
}

TEST(CreateLibrary, MakesTheDirectoryAndATenLineDescriptor) {
  TempDir dir;
  // Milliseconds: 1740816309 seconds is 2025-03-01T08:05:09Z, and the same number in base 36 is
  // ssfqgl, the tail of the expected id.
  kovrin::ScopedFakeClock clock(1740816309000);
  auto reply = create_library(dir.path().string(), " 数学\u3000", " 数学 ", "高中 ", false);
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  const fs::path root = dir.path() / "数学.library";
  EXPECT_EQ(reply->path, root.string());
  const json::Value meta = library_meta_value(reply->meta);
  EXPECT_EQ(meta.find("name")->as_string(), "数学");
  EXPECT_EQ(meta.find("subject")->as_string(), "数学");
  EXPECT_EQ(meta.find("stage")->as_string(), "高中");
  EXPECT_EQ(meta.find("id")->as_string(), "lib_ssfqgl");
  EXPECT_EQ(meta.find("schema")->as_string(), "0.2");
  EXPECT_EQ(meta.find("createdAt")->as_string(), "2025-03-01T08:05:09Z");
  EXPECT_EQ(meta.find("uuid")->as_string().size(), 36u);
  EXPECT_TRUE(meta.find("legacyId")->is_null());

  const std::string text = read_file(root / ".kovrinlib");
  // Two brace lines and eight fields; the null `legacyId` is written too.
  EXPECT_EQ(split_lines(text).size(), 10u);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  auto stored = library::read_library(root);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(library_meta_value(*stored), meta);
  // Only the directory and its marker are made.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// Each row blanks one text and keeps the others valid. The location does not exist either, so
// getting the text's message proves that the texts are checked first.
TEST(CreateLibrary, ChecksTheTextsFirst) {
  const struct {
    std::string_view name, subject, stage, message;
  } cases[] = {
      {" \u3000", "数学", "高中", "题库名称不能为空"},
      {"库", "  ", "高中", "主学科不能为空"},
      {"库", "数学", "\t", "学段不能为空"},
  };
  for (const auto& c : cases) {
    auto r = create_library("/no/such/location", std::string(c.name), std::string(c.subject),
                            std::string(c.stage), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(as_command(r.error()).code, "E-CMD-IO");
    EXPECT_EQ(as_command(r.error()).message_key, "errors.cmd.io");
    EXPECT_EQ(as_command(r.error()).detail, c.message);
  }
}

TEST(CreateLibrary, ChecksTheLocation) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const std::string missing = (dir.path() / "missing").string();
  const std::string file = (dir.path() / "file").string();
  EXPECT_EQ(as_command(create_library(missing, "a", "b", "c", false).error()).detail,
            "位置不存在：" + missing);
  EXPECT_EQ(as_command(create_library(file, "a", "b", "c", false).error()).detail,
            "不是目录：" + file);
}

TEST(CreateLibrary, TakesAnEmptyDirectoryAndRefusesAForeignOneUnlessForced) {
  TempDir dir;
  const std::string loc = dir.path().string();
  fs::create_directories(dir.path() / "空.library");
  EXPECT_TRUE(create_library(loc, "空", "s", "t", false).has_value());

  write_file(dir.path() / "苹果.library" / ".DS_Store", "");
  EXPECT_TRUE(create_library(loc, "苹果", "s", "t", false).has_value());

  const fs::path busy = dir.path() / "满.library";
  write_file(busy / "notes.txt", "keep");
  auto refused = create_library(loc, "满", "s", "t", false);
  ASSERT_FALSE(refused.has_value());
  const auto& err = as_command(refused.error());
  EXPECT_EQ(err.code, "E-LIB-DIR-NOT-EMPTY");
  EXPECT_EQ(err.message_key, "errors.legacy.lib_dir_not_empty");
  EXPECT_EQ(err.detail,
            "位置下已存在同名非空文件夹（" + busy.string() + "），继续会把其中内容并入新题库");
  EXPECT_FALSE(fs::exists(busy / ".kovrinlib"));

  ASSERT_TRUE(create_library(loc, "满", "s", "t", true).has_value());
  EXPECT_TRUE(fs::exists(busy / ".kovrinlib"));
  EXPECT_EQ(read_file(busy / "notes.txt"), "keep");
}

// `force` lifts the non-empty check and nothing else: an existing marker, a plain file and a link
// are refused with it as well.
TEST(CreateLibrary, RefusesExistingLibrariesFilesAndLinks) {
  TempDir dir;
  const std::string loc = dir.path().string();
  ASSERT_TRUE(create_library(loc, "库", "s", "t", false).has_value());
  const fs::path lib = dir.path() / "库.library";
  const std::string before = read_file(lib / ".kovrinlib");
  for (bool force : {false, true}) {
    auto again = create_library(loc, "库", "s", "t", force);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(as_command(again.error()).detail,
              "该目录已经是一个题库（含 .kovrinlib）：" + lib.string());
  }
  EXPECT_EQ(read_file(lib / ".kovrinlib"), before);

  write_file(dir.path() / "文件.library", "plain");
  EXPECT_EQ(as_command(create_library(loc, "文件", "s", "t", true).error()).detail,
            "不是目录：" + (dir.path() / "文件.library").string());
  EXPECT_EQ(read_file(dir.path() / "文件.library"), "plain");

  fs::create_directories(dir.path() / "elsewhere");
  // The link leads to an empty directory and `force` is set, so the link check alone can refuse
  // it. The last line shows that nothing was written behind the link.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "链接.library");
  auto linked = create_library(loc, "链接", "s", "t", true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(as_command(linked.error()).detail,
            (dir.path() / "链接.library").string() +
                " 是一个符号链接（symlink），出于安全考虑拒绝写入（它可能指向意料之外的位置）："
                "请先移除或重命名该链接，或换一个题库名称");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(CreateLibrary, NeverWritesTheMarkerThroughALink) {
  TempDir dir;
  const fs::path lib = dir.path() / "库.library";
  fs::create_directories(lib);
  // A dangling link where the marker goes: its metadata cannot be read, so the checks pass,
  // but the marker must not be created at the link's target.
  fs::create_symlink(dir.path() / "outside", lib / ".kovrinlib");
  // `force` is needed to get as far as the marker: without it the link counts as a foreign entry
  // and gives E-LIB-DIR-NOT-EMPTY. The exclusive open then fails because the name is taken, even
  // by a dangling link.
  auto r = create_library(dir.path().string(), "库", "s", "t", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(as_command(r.error()).detail.starts_with("写 .kovrinlib 失败："))
      << as_command(r.error()).detail;
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
}

TEST(CreateLibrary, RemovesOnlyTheDirectoryItMadeWhenTheMarkerFails) {
  TempDir dir;
  fs::create_directories(dir.path() / "旧.library");
  // Eight bytes let the marker be created but not filled, so the cleanup after a partial write
  // runs. The optional ends the limit right after the two calls, before the assertions.
  std::optional<kovrin::testing::ScopedFileSizeLimit> limit(std::in_place, 8);
  auto made = create_library(dir.path().string(), "新", "s", "t", false);
  auto existing = create_library(dir.path().string(), "旧", "s", "t", false);
  limit.reset();

  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(as_command(made.error()).detail.starts_with("写 .kovrinlib 失败："));
  // The directory can only be gone if the partial marker was unlinked first, since `rmdir` refuses
  // a directory with entries.
  EXPECT_FALSE(fs::exists(dir.path() / "新.library"));
  ASSERT_FALSE(existing.has_value());
  // This one was there before the call, so `created` stayed false: the directory remains and the
  // partial marker is gone.
  EXPECT_TRUE(fs::is_directory(dir.path() / "旧.library"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "旧.library"));
}

TEST(ListLibraries, OneEntryPerPathInOrder) {
  TempDir dir;
  EXPECT_EQ(compact(list_libraries({}).value()), "[]");

  const fs::path old_lib = dir.path() / "old";
  // An old descriptor without a uuid. Reading it upgrades it: it gets a uuid, and its id is kept
  // as `legacyId`.
  write_file(
      old_lib / ".kovrinlib",
      R"({"schema":"0.2","id":"lib_o","name":"n","subject":"s","stage":"t","createdAt":"c"})");
  const std::string missing = (dir.path() / "missing").string();
  // The repeated path must give its own entry, and the failures on both sides must not stop the
  // good one.
  auto reply = list_libraries({missing, old_lib.string(), missing});
  ASSERT_TRUE(reply.has_value());
  const auto& entries = reply->as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(compact(entries[0]), R"({"path":")" + missing +
                                     R"(","meta":null,"error":"目录不存在：)" + missing + R"("})");
  EXPECT_EQ(entries[2], entries[0]);
  const json::Value& meta = *entries[1].find("meta");
  EXPECT_EQ(meta.find("legacyId")->as_string(), "lib_o");
  EXPECT_EQ(meta.find("uuid")->as_string().size(), 36u);
  EXPECT_TRUE(entries[1].find("error")->is_null());
  EXPECT_EQ(entries[1].as_object()[0].key, "path");
  // The upgrade was written back.
  EXPECT_EQ(library::read_library(old_lib)->uuid, meta.find("uuid")->as_string());
}

TEST(ReadLibraryCommand, RepliesTheDescriptorOrTheReadersMessage) {
  TempDir dir;
  ASSERT_TRUE(create_library(dir.path().string(), "库", "s", "t", false).has_value());
  auto ok = read_library((dir.path() / "库.library").string());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->find("name")->as_string(), "库");
  auto missing = read_library((dir.path() / "x").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(as_command(missing.error()).code, "E-CMD-IO");
  EXPECT_EQ(as_command(missing.error()).detail, "目录不存在：" + (dir.path() / "x").string());
}

// Covers three ways to give a field: blank keeps the old name, text is trimmed and stored, absent
// keeps the stage. The schema stays "0.1": an update does not raise it.
TEST(UpdateLibraryMeta, ReplacesGivenNonBlankFieldsAndRewritesTheFile) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  write_file(lib / ".kovrinlib",
             R"({"schema":"0.1","id":"lib_o","name":"旧","subject":"s","stage":"t",)"
             R"("createdAt":"c","uuid":"u","extra":true})");
  auto reply = update_library_meta(lib.string(), std::string("  \u3000"), std::string(" 物理 "),
                                   std::nullopt);
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  // This descriptor has a uuid already, so `legacyId` stays null, unlike the old one in the list
  // test.
  EXPECT_EQ(compact(*reply),
            R"({"schema":"0.1","id":"lib_o","name":"旧","subject":"物理","stage":"t",)"
            R"("createdAt":"c","uuid":"u","legacyId":null})");
  const std::string text = read_file(lib / ".kovrinlib");
  EXPECT_EQ(split_lines(text).size(), 10u);
  // `LibraryMeta` has no place for unknown keys, so reading and rewriting drops "extra".
  EXPECT_EQ(text.find("extra"), std::string::npos);

  auto missing =
      update_library_meta((dir.path() / "x").string(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(as_command(missing.error()).detail.starts_with("目录不存在："));
}

}  // namespace
}  // namespace kovrin::app
