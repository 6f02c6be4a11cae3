/*
 * Builds small libraries on disk, runs the listing and the text lookup over them, and compares the
 * entries, the JSON text and the error texts. The fixture tests lay down their files first and
 * then call scan, since get_conflict needs the loaded index in state, whereas conflict_overview
 * and conflict_texts take the root directly. The last test uses no library at all. The file names
 * carry markers in several spellings, along with names that must not match.
 */
#include "app/drive_conflicts/conflict_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::write_file;

class ConflictListing : public testing::QuestionLibrary {
 protected:
  void put_file(const fs::path& rel, const std::string& text) { write_file(root / rel, text); }
};

TEST_F(ConflictListing, ListsPairsOrphansAssetsAndFoldersWithTheirPartners) {
  put_file("items/t.q/题目.kvq", "mine");
  put_file("items/t.q/题目 (冲突副本).kvq", "theirs");
  put_file("items/t.q/assets/photo.PNG", "12345");
  put_file("items/t.q/assets/photo (conflicted copy).PNG", "123");
  // The folder's name makes it a folder copy, with the empty abc.q below as its partner;
  // source.kvq inside has no marker and is listed nowhere.
  put_file("abc (conflicted copy).q/source.kvq", "copy");
  fs::create_directories(root / "abc.q");
  // A question-file copy inside a folder copy is still found by the question-file walk.
  put_file("abc (conflicted copy).q/x (conflict).kvq", "orphan");
  put_file("lone (冲突).kvq", "orphan at the root");
  // The upper-case extension keeps this out of the question-file lists, and KVQ is no media
  // extension either, so it appears in no list.
  put_file("upper (conflicted copy).KVQ", "not a question-file copy");
  put_file("q (1).kvq", "no marker");
  scan();

  const ConflictOverview got = conflict_overview(root);
  ASSERT_EQ(got.pairs.size(), 1u);
  EXPECT_EQ(got.pairs[0], (DirConflict{"items/t.q/题目 (冲突副本).kvq", "题目",
                                       "items/t.q/题目.kvq", "items/t.q/题目 (冲突副本).kvq"}));
  std::vector<std::string> orphans;
  for (const DirConflict& o : got.orphans) {
    EXPECT_EQ(o.canonical_rel, std::nullopt) << o.id;
    orphans.push_back(o.id);
  }
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::string>{"abc (conflicted copy).q/x (conflict).kvq",
                                               "lone (冲突).kvq"}));
  ASSERT_EQ(got.assets.size(), 1u);
  const AssetConflict& a = got.assets[0];
  EXPECT_EQ(a.id, "items/t.q/assets/photo (conflicted copy).PNG");
  EXPECT_EQ(a.canonical_rel, "items/t.q/assets/photo.PNG");
  EXPECT_EQ(a.file_name, "photo.PNG");
  EXPECT_EQ(a.mine_abs, (root / "items/t.q/assets/photo.PNG").string());
  EXPECT_EQ(a.theirs_abs, (root / "items/t.q/assets/photo (conflicted copy).PNG").string());
  // The two files differ in length, 5 and 3 bytes, so swapped sizes would show.
  EXPECT_EQ(a.mine_size, 5u);
  EXPECT_EQ(a.theirs_size, 3u);
  ASSERT_EQ(got.dirs.size(), 1u);
  EXPECT_EQ(got.dirs[0],
            (DirConflict{"abc (conflicted copy).q", "abc", "abc.q", "abc (conflicted copy).q"}));
}

TEST_F(ConflictListing, AMissingPartnerGivesNullsAndTheReplyKeepsItsKeyOrder) {
  put_file("m/pic (conflict).jpg", "xy");
  // An empty source.kvq is enough here: a folder copy is listed by its name, without its META id
  // being read.
  put_file("d (conflict).q/source.kvq", "");
  scan();
  // The raw text is compared rather than a parsed value, so a change of key order fails too.
  // fileName is "pic.jpg" although no such file exists, and theirsSize is 2 for the bytes "xy".
  EXPECT_EQ(
      conflict_overview_json(conflict_overview(root)),
      R"({"pairs":[],"orphans":[],"assets":[{"id":"m/pic (conflict).jpg","canonicalRel":null,)"
      R"("copyRel":"m/pic (conflict).jpg","fileName":"pic.jpg","mineAbs":null,"theirsAbs":")" +
          (root / "m/pic (conflict).jpg").string() +
          R"(","mineSize":null,"theirsSize":2}],"dirs":[{"id":"d (conflict).q","baseName":"d",)"
          R"("canonicalRel":null,"copyRel":"d (conflict).q"}]})");
}

TEST_F(ConflictListing, SkippedFoldersAndLinksAreNeverEntered) {
  kovrin::testing::TempDir outside;
  write_file(outside.path() / "via link (conflict).kvq", "x");
  write_file(outside.path() / "via link (conflict).png", "x");
  fs::create_symlink(outside.path(), root / "linked");
  // A link to a file is tried as well as a link to a folder; its own name has the marker, so only
  // its being a link keeps it out.
  fs::create_symlink(outside.path() / "via link (conflict).kvq", root / "file link (conflict).kvq");
  // Skipped names are tried at the root and below it, and each folder gets a copy of all three
  // kinds, so a single walk that enters one breaks the comparison with an empty overview.
  for (const char* folder : {".hidden", ".index/sync-conflicts/c1", "target", "node_modules",
                             "sub/target", "sub/.git"}) {
    put_file(fs::path(folder) / "q (conflict).kvq", "x");
    put_file(fs::path(folder) / "p (conflict).png", "x");
    fs::create_directories(root / folder / "d (conflict).q");
  }
  scan();
  EXPECT_EQ(conflict_overview(root), ConflictOverview{});
}

TEST_F(ConflictListing, DeeplyNestedCopiesAreFound) {
  fs::path deep;
  // 150 nested folders named "d" make a relative path of about 300 characters, deep in levels yet
  // short in length.
  for (int i = 0; i < 150; ++i) deep /= "d";
  put_file(deep / "q (conflict).kvq", "x");
  scan();
  const ConflictOverview got = conflict_overview(root);
  ASSERT_EQ(got.orphans.size(), 1u);
  EXPECT_EQ(got.orphans[0].id, deep.string() + "/q (conflict).kvq");
}

TEST_F(ConflictListing, GetConflictGivesBothTextsWhole) {
  // The line break is CR LF so that a newline conversion on the way would show in both the text
  // and the JSON.
  put_file("items/t.q/题目.kvq", "正本\r\n全文");
  put_file("items/t.q/题目 (冲突副本).kvq", "副本");
  put_file("plain.kvq", "any file the guard accepts");
  scan();
  auto both = conflict_texts(root, "items/t.q/题目 (冲突副本).kvq");
  ASSERT_TRUE(both.has_value()) << fmt_app_error(both.error());
  EXPECT_EQ(both->mine, "正本\r\n全文");
  EXPECT_EQ(both->theirs, "副本");
  auto plain = conflict_texts(root, "plain.kvq");
  ASSERT_TRUE(plain.has_value()) << fmt_app_error(plain.error());
  EXPECT_EQ(plain->mine, std::nullopt);

  auto reply = get_conflict(state, "items/t.q/题目 (冲突副本).kvq");
  ASSERT_TRUE(reply.has_value()) << fmt_app_error(reply.error());
  EXPECT_EQ(json::to_text(*reply).value(), R"({"mine":"正本\r\n全文","theirs":"副本"})");
}

// A link on the way, the copy's folder or the copy itself, is named as the library names its
// files, as the id in the other refusals is: never by a path on the disk.
TEST_F(ConflictListing, GetConflictRefusesUnsafeIdsUnreadableCopiesAndLinks) {
  kovrin::testing::TempDir outside;
  write_file(outside.path() / "s (conflict).kvq", "secret");
  write_file(outside.path() / "s.kvq", "secret too");
  fs::create_symlink(outside.path(), root / "linked");
  put_file("items/t.q/source.kvq", "mine");
  fs::create_symlink(outside.path() / "s (conflict).kvq", root / "items/t.q/source (冲突副本).kvq");
  // The bytes FF and FE cannot occur in UTF-8, so the read fails although the file exists.
  put_file("bad (conflict).kvq", std::string("\xff\xfe"));
  scan();
  struct Case {
    std::string id, detail;
    bool whole;  // the detail is the whole text, not its start
  };
  // The failed reads end in a reason that is not fixed here, so only their start is compared. For
  // "linked/s (conflict).kvq" the message names just "linked", the component that is the link.
  const Case cases[] = {
      {"../x (conflict).kvq", "不允许路径上跳（含 ..）：../x (conflict).kvq", true},
      {"/etc/passwd", "不允许根路径前缀：/etc/passwd", true},
      {"linked/s (conflict).kvq", "路径包含符号链接：linked", true},
      {"items/t.q/source (冲突副本).kvq", "路径包含符号链接：items/t.q/source (冲突副本).kvq",
       true},
      {"bad (conflict).kvq", "读副本失败 bad (conflict).kvq：", false},
      {"gone (conflict).kvq", "读副本失败 gone (conflict).kvq：", false},
  };
  for (const Case& c : cases) {
    auto r = get_conflict(state, c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    const std::string shown = fmt_app_error(r.error());
    if (c.whole) {
      EXPECT_EQ(shown, "E-CMD-IO: " + c.detail) << c.id;
    } else {
      EXPECT_TRUE(shown.starts_with("E-CMD-IO: " + c.detail)) << c.id << ": " << shown;
    }
  }
}

TEST(ConflictCommands, WithoutALoadedLibraryTheyFailWithItsText) {
  SearchState empty;
  // The id is well formed, so the refusal comes from the missing index and not from the name.
  for (auto r : {list_conflicts(empty), get_conflict(empty, "a (conflict).kvq")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_app_error(r.error()), "E-CMD-IO: 题库尚未加载");
  }
}

}  // namespace
}  // namespace kovrin::app
