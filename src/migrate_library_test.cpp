/*
 * Runs the library migration on real temporary folders: a test writes a small source tree,
 * migrates it into a second folder and compares the files on disk, the report and its warnings
 * with literal expectations. Trees are compared as maps from relative path to content, so a stray
 * or missing entry fails just as a wrong byte does. The tests do not predict new question ids;
 * they find a migrated question by a marker string planted in its source and take the id from the
 * report. Several tests also snapshot the source before the call and compare it afterwards,
 * because migration must leave it untouched. The fixture near the end combines the single cases
 * and checks the counts against a separately written walk.
 */
#include "src/migrate_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/unprivileged.hpp"
#include "src/ids.hpp"
#include "src/lint.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;

using kovrin::testing::TempDir;

// Tests pass nested paths without creating the parents first, so they depend on write_file making
// the missing folders.
void put(const fs::path& file, std::string_view bytes) { kovrin::testing::write_file(file, bytes); }

// Takes the value unconditionally, so a file that cannot be read ends the test with an exception
// instead of comparing as empty text.
std::string read(const fs::path& file) { return read_file_bytes(file).value(); }

// Every entry below `root`, links not followed: files with their bytes, folders, link targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // By default this iterator does not descend into linked folders, so a link shows up as one entry
  // and nothing behind it is recorded.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Keys are relative to `root`, which lets two trees in different places compare equal.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // The link test has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as "dir" and a copied link could not be told from a copied folder.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read(it->path());
    }
  }
  return out;
}

// The closing line is glued straight onto `lines`, so whatever is passed must end in "\n". An
// empty argument gives a block that is well formed but has no fields.
std::string meta(std::string_view lines) {
  return "%%KOVRIN-META v=0.1\n" + std::string(lines) + "%%END-META\n";
}

// Gives an id of the kind that marks a folder as already being in the new layout. The first
// argument is fixed, so ids differ only through `n`; tests that need two of them must pass
// different numbers.
std::string generated_id(std::uint32_t n) { return encode_question_id(1700000000000ULL, n); }

// The migrated question whose source holds `marker`.
const MigratedQuestion* find_by_marker(const LibraryMigrationReport& r, const fs::path& target,
                                       std::string_view marker) {
  // Returns the first match, so a marker must occur in just one migrated source. The pointer
  // refers into `r` and is good only while that report lives. Carried-over questions are not
  // searched. Since read() throws on a missing file, the search also shows that the reported
  // questions it passes really have a source.kvq.
  for (const MigratedQuestion& q : r.migrated_questions) {
    if (read(target / "items" / (q.id + ".q") / "source.kvq").find(marker) != std::string::npos) {
      return &q;
    }
  }
  return nullptr;
}

bool has_warning(const LibraryMigrationReport& r, std::string_view text) {
  for (const std::string& w : r.warnings) {
    // Compares the whole message, not a part of it, so the exact wording and the path inside a
    // warning are under test.
    if (w == text) return true;
  }
  return false;
}

TEST(MigrateLibraryLayout, EmptyLibraryGivesEmptyItems) {
  TempDir src, dst;
  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->migrated_questions.empty());
  EXPECT_TRUE(r->carried_over_ids.empty());
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->asset_dirs_copied, 0u);
  // items/ is created even when there is nothing to put in it, while shared/ does not appear
  // because the source has none.
  EXPECT_EQ(snapshot(dst.path()), (std::map<std::string, std::string>{{"items", "dir"}}));
}

TEST(MigrateLibraryLayout, NewLayoutFoldersCarriedOverWhole) {
  TempDir src, dst;
  const std::string a = generated_id(1), b = generated_id(2);
  // The folder name decides what is carried over, not the META block: this one claims the id "x"
  // and the second folder has no block at all, yet both keep their names and bytes.
  put(src.path() / "items" / (a + ".q") / "source.kvq", meta("%% id: x\n") + "A");
  put(src.path() / "items" / (a + ".q") / "assets" / "fig.png", "png-a");
  put(src.path() / "items" / (a + ".q") / "notes.txt", "n");
  // A question file kept inside a carried-over folder travels with the folder only.
  put(src.path() / "items" / (a + ".q") / "assets" / "draft.kvq", meta("") + "draft");
  put(src.path() / "items" / (a + ".q") / "old" / "v1.kvq", meta("") + "v1");
  put(src.path() / "items" / (b + ".q") / "source.kvq", "B, not even META");
  const auto before = snapshot(src.path());

  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The order of a folder listing is not fixed, so the ids are compared as a set. The size check
  // after it catches an id reported twice, which a set would hide.
  EXPECT_EQ(std::set<std::string>(r->carried_over_ids.begin(), r->carried_over_ids.end()),
            (std::set<std::string>{a, b}));
  EXPECT_EQ(r->carried_over_ids.size(), 2u);
  EXPECT_TRUE(r->migrated_questions.empty());
  // Comparing the whole items/ tree also covers notes.txt and the two nested .kvq files, which
  // must arrive without becoming questions of their own.
  EXPECT_EQ(snapshot(dst.path() / "items"), snapshot(src.path() / "items"));
  EXPECT_EQ(snapshot(src.path()), before);
}

TEST(MigrateLibraryLayout, OldQuestionFolderUnderItemsKeepsItsAssets) {
  TempDir src, dst;
  // Not a generated id: this folder is old layout and gets a new id.
  put(src.path() / "items" / "func-01.q" / "source.kvq", meta("%% id: func-01\n") + "F1");
  put(src.path() / "items" / "func-01.q" / "assets" / "graph.png", "graph");
  put(src.path() / "items" / "func-01.q" / "assets" / "sub" / "b.png", "b");
  // A flat assets folder of the same id is merged in; the question's own file wins a clash.
  put(src.path() / "assets" / "func-01" / "graph.png", "old graph");
  put(src.path() / "assets" / "func-01" / "flat.png", "flat");

  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->migrated_questions.size(), 1u);
  const std::string id = r->migrated_questions[0].id;
  // A generated id has 13 characters, so its folder name with ".q" has 15; later checks in this
  // file use that length.
  EXPECT_EQ(id.size(), 13u);
  const fs::path assets = dst.path() / "items" / (id + ".q") / "assets";
  // graph.png exists in both places with different bytes. The expected "graph" comes from the
  // question's own folder, and "old graph" would mean the flat folder had overwritten it. flat.png
  // exists only in the flat folder and shows that the merge took place.
  EXPECT_EQ(snapshot(assets), (std::map<std::string, std::string>{{"flat.png", "file:flat"},
                                                                  {"graph.png", "file:graph"},
                                                                  {"sub", "dir"},
                                                                  {"sub/b.png", "file:b"}}));
  EXPECT_EQ(r->asset_dirs_copied, 1u);  // only the flat folder counts
  EXPECT_FALSE(fs::exists(dst.path() / "items" / "func-01.q"));
}

TEST(MigrateLibraryLayout, SubjectBackFill) {
  TempDir src, dst;
  // This source mixes three difficulties: \r\n line ends, an indented closing line and a subject
  // folder that is not the direct parent of the file.
  put(src.path() / "数学" / "函数" / "001.kvq",
      "%%KOVRIN-META v=0.1\r\n%% id: f-1\r\n  %%END-META\r\n\\begin{question}Q001\\end{question}");
  put(src.path() / "数学" / "函数" / "002.kvq", "\\begin{question}Q002\\end{question}");
  // META and path disagree here. The subject in META wins and the file must stay as it is.
  put(src.path() / "数学" / "003.kvq", meta("%% subject: 物理\n") + "Q003");
  put(src.path() / "杂项" / "004.kvq", meta("") + "Q004");
  // The closing line that counts is the one of the META block, not a stray one above it.
  put(src.path() / "化学" / "005.kvq", "%%END-META\n" + meta("") + "Q005");
  put(src.path() / "化学" / "006.kvq", "%%KOVRIN-META v=0.1\n%% id: open\nQ006");
  const auto before = snapshot(src.path());

  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->migrated_questions.size(), 6u);
  // Reads the migrated source through the id in the report, so a wrong id shows up as a missing
  // file.
  auto text_of = [&](const MigratedQuestion* q) {
    return read(dst.path() / "items" / (q->id + ".q") / "source.kvq");
  };

  const MigratedQuestion* q1 = find_by_marker(*r, dst.path(), "Q001");
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(q1->subject, "数学");
  // The new line goes before the closing line together with that line's indentation, and it ends
  // in a bare "\n" although the file uses "\r\n". The other bytes are kept as they were.
  EXPECT_EQ(text_of(q1),
            "%%KOVRIN-META v=0.1\r\n%% id: f-1\r\n%% subject: 数学\n  %%END-META\r\n"
            "\\begin{question}Q001\\end{question}");

  const MigratedQuestion* q2 = find_by_marker(*r, dst.path(), "Q002");
  ASSERT_NE(q2, nullptr);
  // The path does name a subject, but without a META block there is no place to write it, so the
  // report leaves it empty too. Report and file must agree.
  EXPECT_EQ(q2->subject, std::nullopt);
  EXPECT_EQ(text_of(q2), "\\begin{question}Q002\\end{question}");
  EXPECT_TRUE(
      has_warning(*r, "无法为 数学/函数/002.kvq 回填 subject（缺 %%END-META 锚点），内容保持原样"));

  const MigratedQuestion* q3 = find_by_marker(*r, dst.path(), "Q003");
  ASSERT_NE(q3, nullptr);
  EXPECT_EQ(q3->subject, "物理");
  EXPECT_EQ(text_of(q3), read(src.path() / "数学" / "003.kvq"));

  const MigratedQuestion* q4 = find_by_marker(*r, dst.path(), "Q004");
  ASSERT_NE(q4, nullptr);
  // The folder 杂项 is not a subject, so there is nothing to fill in. That is no problem worth a
  // warning, as the count at the end of the test shows.
  EXPECT_EQ(q4->subject, std::nullopt);
  EXPECT_EQ(text_of(q4), read(src.path() / "杂项" / "004.kvq"));

  const MigratedQuestion* q5 = find_by_marker(*r, dst.path(), "Q005");
  ASSERT_NE(q5, nullptr);
  EXPECT_EQ(q5->subject, "化学");
  // The stray closing line at the top stays first and the subject goes before the second one.
  // Inserting at the first match would have put it outside the block.
  EXPECT_EQ(text_of(q5), "%%END-META\n%%KOVRIN-META v=0.1\n%% subject: 化学\n%%END-META\nQ005");

  const MigratedQuestion* q6 = find_by_marker(*r, dst.path(), "Q006");
  ASSERT_NE(q6, nullptr);
  // An opening line without its closing line is treated like a missing block: no subject,
  // unchanged text and the same warning.
  EXPECT_EQ(q6->subject, std::nullopt);
  EXPECT_TRUE(
      has_warning(*r, "无法为 化学/006.kvq 回填 subject（缺 %%END-META 锚点），内容保持原样"));

  // The two warnings belong to 002 and 006. Files 001, 003, 004 and 005 must add none.
  EXPECT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(snapshot(src.path()), before);
}

TEST(MigrateLibraryLayout, FlatAssetsFollowTheOldId) {
  TempDir src, dst;
  // One file per kind of id: a usable one, two with characters that are not allowed, one without a
  // folder, two files sharing an id, a list and an integer.
  put(src.path() / "a.kvq", meta("%% id: abc-1\n") + "QA");
  put(src.path() / "assets" / "abc-1" / "p.png", "p");
  put(src.path() / "assets" / "abc-1" / ".hidden" / "h", "h");
  put(src.path() / "b.kvq", meta("%% id: ABC\n") + "QB");
  // The folder exists and matches the id by name, yet it must not be copied because capital
  // letters are not allowed in the id. The text "never" would betray a copy.
  put(src.path() / "assets" / "ABC" / "p.png", "never");
  put(src.path() / "c.kvq", meta("%% id: a b\n") + "QC");
  put(src.path() / "d.kvq", meta("%% id: no-folder\n") + "QD");
  put(src.path() / "e.kvq", meta("%% id: dup\n") + "QE");
  put(src.path() / "f.kvq", meta("%% id: dup\n") + "QF");
  put(src.path() / "assets" / "dup" / "d.png", "d");
  put(src.path() / "g.kvq", meta("%% id: [x]\n") + "QG");  // a list has no text form
  put(src.path() / "h.kvq", meta("%% id: 12\n") + "QH");   // an integer does
  put(src.path() / "assets" / "12" / "n.png", "n");

  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto assets_of = [&](std::string_view marker) -> std::map<std::string, std::string> {
    const MigratedQuestion* q = find_by_marker(*r, dst.path(), marker);
    // A question that is not found yields an entry no expectation contains, so it cannot pass for
    // a question without assets.
    if (q == nullptr) return {{"missing", std::string(marker)}};
    const fs::path dir = dst.path() / "items" / (q->id + ".q") / "assets";
    // snapshot() would throw on a missing folder. An empty map therefore stands for "no assets
    // folder" as well as for an empty one.
    if (!fs::exists(dir)) return {};
    return snapshot(dir);
  };
  EXPECT_EQ(assets_of("QA"),
            (std::map<std::string, std::string>{
                {".hidden", "dir"}, {".hidden/h", "file:h"}, {"p.png", "file:p"}}));
  EXPECT_TRUE(assets_of("QB").empty());
  EXPECT_TRUE(assets_of("QC").empty());
  EXPECT_TRUE(assets_of("QD").empty());
  // Both questions with the id "dup" get their own full copy, since neither can be shown to be the
  // rightful owner of the pictures.
  EXPECT_EQ(assets_of("QE"), (std::map<std::string, std::string>{{"d.png", "file:d"}}));
  EXPECT_EQ(assets_of("QF"), (std::map<std::string, std::string>{{"d.png", "file:d"}}));
  EXPECT_TRUE(assets_of("QG").empty());
  EXPECT_EQ(assets_of("QH"), (std::map<std::string, std::string>{{"n.png", "file:n"}}));
  // Copies are counted, not source folders: one for abc-1, two for dup and one for 12 make 4.
  EXPECT_EQ(r->asset_dirs_copied, 4u);
  EXPECT_TRUE(has_warning(*r,
                          "META id `ABC` 含非法字符，已跳过旧版扁平 assets 迁移（源库 assets/ABC/ "
                          "未搬运）；若该题图片缺失请手动搬迁"));
  // This warning comes although the source has no folder `assets/a b`. The id alone triggers it,
  // before any question of whether there is something to move.
  EXPECT_TRUE(has_warning(*r,
                          "META id `a b` 含非法字符，已跳过旧版扁平 assets 迁移（源库 assets/a b/ "
                          "未搬运）；若该题图片缺失请手动搬迁"));
  // A valid id without a folder (no-folder) and an id without a text form ([x]) pass silently, so
  // only the two ids with forbidden characters warn.
  EXPECT_EQ(r->warnings.size(), 2u);
}

TEST(CollectQuestionSources, SkipsAndDepthLimit) {
  TempDir src;
  const fs::path& root = src.path();
  // Only a.kvq may be found. The others fail on a leading underscore, nothing before the dot,
  // upper case, a further extension, and no extension at all.
  for (std::string_view name : {"_old.kvq", ".kvq", "q.KVQ", "q.kvq.bak", "kvq", "a.kvq"}) {
    put(root / "sub" / name, "x");
  }
  put(root / ".index" / "x.kvq", "x");
  put(root / "node_modules" / "x.kvq", "x");
  put(root / "target" / "x.kvq", "x");
  // Skipping goes by the exact folder name, so "target2" is searched although "target" is not.
  put(root / "sub" / "target2" / "x.kvq", "x");
  put(root / ".hidden.kvq", "x");  // "." then "hidden": something precedes the last "."
  // A folder whose name looks like a question file must not be listed, as only regular files
  // count.
  fs::create_directories(root / "folder.kvq");
  fs::path deep = root;
  // After step i, `deep` is the folder at level i. The file at level 20 must be found and the one
  // at level 21 must not, which pins the limit from both sides.
  for (int i = 1; i <= 21; ++i) {
    deep /= "d" + std::to_string(i);
    if (i == 20) put(deep / "at20.kvq", "x");
    if (i == 21) put(deep / "at21.kvq", "x");
  }

  std::vector<fs::path> list;
  std::vector<std::string> warnings;
  auto r = collect_question_sources(root, list, warnings);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::set<std::string> found;
  for (const fs::path& p : list) found.insert(p.generic_string());
  std::string at20 = "d1";
  for (int i = 2; i <= 20; ++i) at20 += "/d" + std::to_string(i);
  at20 += "/at20.kvq";
  EXPECT_EQ(found, (std::set<std::string>{"sub/a.kvq", "sub/target2/x.kvq", ".hidden.kvq", at20}));
  // The set above would swallow duplicates, so the sizes are compared to show that no path was
  // listed twice.
  EXPECT_EQ(list.size(), found.size());
  // Folders skipped by name or cut off by the depth limit leave no trace in the warnings.
  EXPECT_TRUE(warnings.empty());
}

TEST(CollectQuestionSources, MissingFolderIsOneMessage) {
  TempDir src;
  std::vector<fs::path> list;
  std::vector<std::string> warnings;
  const fs::path missing = src.path() / "nope";
  auto r = collect_question_sources(missing, list, warnings);
  ASSERT_FALSE(r.has_value());
  // The root itself can be the folder that fails to list. It is named in full, followed by the
  // system's own error text.
  EXPECT_EQ(r.error(), "读取目录失败 " + missing.string() + "：No such file or directory");
}

TEST(MigrateLibraryLayout, SymlinksAreNotFollowed) {
  TempDir src, dst, outside;
  put(outside.path() / "q" / "x.kvq", meta("") + "OUTSIDE");
  put(outside.path() / "pic.png", "pic");
  // The id "lnk" matches assets/lnk below, which is a link. If links were followed, this question
  // would receive the outside folder as its assets.
  put(src.path() / "real.kvq", meta("%% id: lnk\n") + "REAL");
  fs::create_directory_symlink(outside.path() / "q", src.path() / "linked");
  fs::create_symlink(outside.path() / "q" / "x.kvq", src.path() / "file-link.kvq");
  fs::create_directories(src.path() / "assets");
  fs::create_directory_symlink(outside.path(), src.path() / "assets" / "lnk");
  fs::create_directories(src.path() / "shared");
  fs::create_symlink(outside.path() / "pic.png", src.path() / "shared" / "pic.png");
  put(src.path() / "shared" / "ok.png", "ok");
  const auto before = snapshot(src.path());

  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both links lead to the outside question, one through a folder and one directly. Only real.kvq
  // may remain.
  ASSERT_EQ(r->migrated_questions.size(), 1u);
  EXPECT_NE(find_by_marker(*r, dst.path(), "REAL"), nullptr);
  // A link in place of a flat assets folder is not copied and so does not count.
  EXPECT_EQ(r->asset_dirs_copied, 0u);
  auto warn = [](std::string_view rel) {
    return "跳过符号链接：" + std::string(rel) +
           "（不跟随符号链接，避免遍历到任意位置；如果这是你的题目，需要手动搬迁）";
  };
  // The walk sees assets/lnk and shared/pic.png, and the copies see them again.
  EXPECT_TRUE(has_warning(*r, warn("linked")));
  EXPECT_TRUE(has_warning(*r, warn("file-link.kvq")));
  EXPECT_TRUE(has_warning(*r, warn("assets/lnk")));
  EXPECT_TRUE(has_warning(*r, warn("shared/pic.png")));
  // This link lies outside assets/ and shared/, so only the walk meets it and exactly one warning
  // is due. The links seen by walk and copy are checked above for presence only.
  EXPECT_EQ(std::count(r->warnings.begin(), r->warnings.end(), warn("linked")), 1);
  // The link is left out without stopping the copy: the regular file beside it still arrives.
  EXPECT_EQ(snapshot(dst.path() / "shared"),
            (std::map<std::string, std::string>{{"ok.png", "file:ok"}}));
  EXPECT_EQ(snapshot(src.path()), before);
}

TEST(MigrateLibraryLayout, OnlyItemsAndSharedReachTheTarget) {
  TempDir src, dst;
  put(src.path() / "q.kvq", meta("") + "Q");
  // The next four entries belong neither to items/ nor to shared/, and they must not show up in
  // the target.
  put(src.path() / "folders.json", "{}");
  put(src.path() / "library.json", "{}");
  put(src.path() / ".index" / "index.db", "db");
  put(src.path() / "exams" / "e.json", "{}");
  put(src.path() / "shared" / "media" / "m.png", "m");
  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(dst.path())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"items", "shared"}));
  EXPECT_EQ(read(dst.path() / "shared" / "media" / "m.png"), "m");
}

TEST(MigrateLibraryLayout, InvalidUtf8EndsTheCall) {
  TempDir src, dst;
  // The byte 0xff cannot occur in UTF-8. One such file fails the whole call instead of being
  // skipped with a warning.
  put(src.path() / "bad.kvq", "\xff\xfe META");
  auto r = migrate_library_layout(src.path(), dst.path());
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared, which fixes the operation and the path but leaves the wording
  // of the reason open.
  EXPECT_TRUE(r.error().starts_with("读取失败 " + (src.path() / "bad.kvq").string() + "："))
      << r.error();
}

TEST(MigrateLibraryLayout, FileSystemFailuresAreOneMessage) {
  TempDir src, dst;
  put(src.path() / "q.kvq", meta("") + "Q");
  // The target is a regular file, so items/ cannot be created below it and the call fails at its
  // first write.
  put(dst.path() / "file", "not a folder");
  auto r = migrate_library_layout(src.path(), dst.path() / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "创建 items/ 失败：Not a directory");

  // A file where a copied folder must go.
  TempDir src2, dst2;
  const std::string id = generated_id(9);
  put(src2.path() / "items" / (id + ".q") / "source.kvq", "S");
  put(src2.path() / "items" / (id + ".q") / "assets" / "a.png", "a");
  // The folder is carried over under its own name, so its assets/ has to be created exactly where
  // this file already stands. The message names the target path, not the source path.
  put(dst2.path() / "items" / (id + ".q") / "assets", "in the way");
  auto r2 = migrate_library_layout(src2.path(), dst2.path());
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), "创建目录失败 " +
                            (dst2.path() / "items" / (id + ".q") / "assets").string() +
                            "：Not a directory");
}

TEST(MigrateLibraryLayout, RefusesTargetInsideSource) {
  TempDir src;
  put(src.path() / "shared" / "a.png", "a");
  put(src.path() / "q.kvq", meta("") + "Q");
  const auto before = snapshot(src.path());
  // Four ways to lie inside the source: the source itself, a folder that does not exist yet, one
  // nested deeper, and a path that leads out and back in through "..". The last one would slip
  // past a plain comparison of path text.
  for (const fs::path& target : {src.path(), src.path() / "staging", src.path() / "shared" / "x",
                                 src.path() / ".." / src.path().filename()}) {
    auto r = migrate_library_layout(src.path(), target);
    ASSERT_FALSE(r.has_value()) << target;
    // The message repeats the target as the caller wrote it, ".." included, not a resolved form.
    EXPECT_EQ(r.error(), "目标目录位于源库内：" + target.string());
  }
  // The reverse case: the target encloses the source, and the message names the source instead.
  auto r = migrate_library_layout(src.path(), src.path().parent_path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "源库位于目标目录内：" + src.path().string());
  // The refusal must come before the first write. Otherwise "staging" or "shared/x" would now
  // exist in the source.
  EXPECT_EQ(snapshot(src.path()), before);
}

// A library of the old free layout as teachers keep it, with the odd corners that a walk must
// treat right: subject folders, a flat assets folder, a link, files to skip, deep nesting, and
// questions already in the new layout.
struct FixtureLibrary {
  // `outside` is a separate folder so that the link in the fixture really leads out of the
  // library.
  TempDir root, outside;
  // Set before the constructor body runs, which uses it for the folder name and for META.
  std::string carried_id = generated_id(42);

  // Eight files here count as questions: f1, g1, p1, e1, x, the carried-over one, readable and
  // d20. Adding or removing one changes the expected count in the test below, and a migrated one
  // also needs its marker and subject there.
  FixtureLibrary() {
    const fs::path& r = root.path();
    put(r / "数学" / "函数" / "f1.kvq",
        meta("%% id: func-1\n%% type: 单选题\n") +
            "\\begin{question}F1\\begin{choices}\\item* A\\item B\\end{choices}\\end{question}\n");
    put(r / "数学" / "几何" / "立体" / "g1.kvq",
        meta("%% id: g-1\n%% subject: 数学\n%% type: 解答题\n") +
            "\\begin{question}G1\\end{question}\n");
    put(r / "物理" / "p1.kvq", meta("%% id: p-1\n%% type: 判断题\n") +
                                   "\\begin{question}P1 \\paren[\\true]\\end{question}\n");
    put(r / "assets" / "p-1" / "a.png", "a");
    put(r / "assets" / "p-1" / "more" / "b.png", "b");
    // No question has the id "unused", so this folder must not be copied or counted.
    put(r / "assets" / "unused" / "c.png", "c");
    put(r / "英语" / "e1.kvq",
        "%%KOVRIN-META v=0.1\r\n%% id: e-1\r\n%% type: 填空题\r\n%%END-META\r\n"
        "\\begin{question}E1 \\fillin[is]\\end{question}\r\n");
    put(r / "杂项" / "x.kvq", meta("%% id: x-1\n") + "\\begin{question}X1\\end{question}\n");
    put(r / "items" / (carried_id + ".q") / "source.kvq",
        meta("%% id: " + carried_id + "\n%% subject: 化学\n") +
            "\\begin{question}C1\\end{question}\n");
    put(r / "items" / (carried_id + ".q") / "assets" / "c.png", "c");
    put(r / "items" / (carried_id + ".q") / "assets" / "old.kvq", "stays an asset");
    // "readable" is not a generated id, so this folder is old layout in spite of its place under
    // items/ and gets a new id.
    put(r / "items" / "readable.q" / "source.kvq",
        meta("%% id: readable\n%% subject: 生物\n") + "\\begin{question}R1\\end{question}\n");
    put(r / "items" / "readable.q" / "assets" / "r.png", "r");
    put(r / "shared" / "m.png", "m");
    put(r / "folders.json", "[]");
    for (std::string_view skipped : {"_draft.kvq", "q.kvq.bak", "Q.KVQ"})
      put(r / "数学" / skipped, "x");
    put(r / "node_modules" / "n.kvq", "x");
    put(r / ".index" / "i.kvq", "x");
    put(r / "target" / "t.kvq", "x");
    put(outside.path() / "o.kvq", meta("") + "OUT");
    fs::create_directory_symlink(outside.path(), r / "数学" / "link");
    fs::path deep = r / "深";  // level 1
    // `deep` starts at level 1, so after step i it is at level i. d20.kvq is the last file within
    // reach, and d21.kvq, written after the loop, is one folder too deep.
    for (int i = 2; i <= 21; ++i) {
      deep /= "层" + std::to_string(i);
      if (i == 20) {
        put(deep / "d20.kvq", meta("%% id: d-20\n") + "\\begin{question}D20\\end{question}\n");
      }
    }
    put(deep / "d21.kvq", meta("") + "D21");
  }
};

// Question files as an independent walk sees them: ".kvq" files outside skipped folders, at
// most 20 folders deep, links not followed, files inside carried-over question folders not
// counted on their own.
std::size_t count_question_files(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    const fs::path rel = it->path().lexically_relative(root);
    if (it->is_directory() && !it->is_symlink()) {
      // Entries directly in the root have depth 0, so a folder with depth 20 is at level 21. It is
      // not entered, while the folder at level 20 still is.
      if (name.starts_with(".") || name == "node_modules" || name == "target" || it.depth() >= 20) {
        it.disable_recursion_pending();
      }
      continue;
    }
    // is_symlink() is needed here because a link to a folder does not enter the branch above and
    // falls through to this line.
    if (it->is_symlink() || name.starts_with("_") || !name.ends_with(".kvq") || name == ".kvq")
      continue;
    auto part = rel.begin();
    // items/<id>.q/source.kvq has three parts. Anything longer lies deeper in a question folder,
    // such as items/<id>.q/assets/old.kvq with four.
    if (*part == "items" && std::distance(rel.begin(), rel.end()) > 3) {
      ++part;
      // A folder name of 15 characters, 13 for the id and 2 for ".q", is enough to recognise a
      // carried-over folder in this fixture: "readable.q" has only 10.
      if (fs::exists(root / "items" / *part / "source.kvq") && part->string().size() == 15)
        continue;
    }
    ++n;
  }
  return n;
}

TEST(MigrateLibraryLayout, FixtureLibraryMigratesWithoutTouchingTheSource) {
  FixtureLibrary lib;
  TempDir copy, dst;
  // copy_symlinks keeps links as links. Without it the copy would hold the contents of the outside
  // folder, and the snapshots would differ although the source had not changed.
  fs::copy(lib.root.path(), copy.path() / "lib",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  auto r = migrate_library_layout(lib.root.path(), dst.path());
  ASSERT_TRUE(r.has_value()) << r.error();

  // The source is byte for byte what it was.
  EXPECT_EQ(snapshot(lib.root.path()), snapshot(copy.path() / "lib"));

  // Counts agree with a walk of the source and with what the target holds.
  const std::size_t expected = count_question_files(lib.root.path());
  // Checks the independent walk itself against the number known from the fixture, so that two
  // equal but wrong counts cannot pass.
  EXPECT_EQ(expected, 8u);
  EXPECT_EQ(r->migrated_questions.size() + r->carried_over_ids.size(), expected);
  EXPECT_EQ(r->carried_over_ids, std::vector<std::string>{lib.carried_id});
  std::size_t in_target = 0;
  for (const auto& e : fs::directory_iterator(dst.path() / "items")) {
    EXPECT_EQ(e.path().filename().string().size(), 15u) << e.path();
    EXPECT_TRUE(fs::is_regular_file(e.path() / "source.kvq")) << e.path();
    ++in_target;
  }
  EXPECT_EQ(in_target, expected);
  // Only assets/p-1 counts. assets/unused has no question, and the pictures of readable.q come
  // from its own folder, not from a flat one.
  EXPECT_EQ(r->asset_dirs_copied, 1u);

  std::map<std::string, std::optional<std::string>> subjects;
  for (const char* marker : {"F1", "G1", "P1", "E1", "X1", "R1", "D20"}) {
    const MigratedQuestion* q = find_by_marker(*r, dst.path(), marker);
    ASSERT_NE(q, nullptr) << marker;
    subjects[marker] = q->subject;
  }
  // X1 and D20 lie under folders that are no subject and have none in META. R1 has no subject in
  // its path either, but META supplies it.
  EXPECT_EQ(subjects, (std::map<std::string, std::optional<std::string>>{{"F1", "数学"},
                                                                         {"G1", "数学"},
                                                                         {"P1", "物理"},
                                                                         {"E1", "英语"},
                                                                         {"X1", std::nullopt},
                                                                         {"R1", "生物"},
                                                                         {"D20", std::nullopt}}));
  const auto p1 = find_by_marker(*r, dst.path(), "P1");
  EXPECT_EQ(snapshot(dst.path() / "items" / (p1->id + ".q") / "assets"),
            (std::map<std::string, std::string>{
                {"a.png", "file:a"}, {"more", "dir"}, {"more/b.png", "file:b"}}));
  const auto r1 = find_by_marker(*r, dst.path(), "R1");
  EXPECT_EQ(read(dst.path() / "items" / (r1->id + ".q") / "assets" / "r.png"), "r");
  EXPECT_EQ(read(dst.path() / "items" / (lib.carried_id + ".q") / "assets" / "old.kvq"),
            "stays an asset");
  EXPECT_EQ(read(dst.path() / "shared" / "m.png"), "m");
  // Every question of the target reads as a question with a sound META block.
  SeenIds seen;
  for (const auto& e : fs::directory_iterator(dst.path() / "items")) {
    const fs::path file = e.path() / "source.kvq";
    // `seen` is shared by the calls, so it gathers ids across the whole target. The size check
    // after the loop then demands one entry per question.
    const LintOutcome out = lint_question_source(file.string(), read(file), seen, true, false);
    for (const LintIssue& issue : out.issues) {
      // Only the META rule is checked. Issues under other rules are ignored here.
      EXPECT_NE(issue.rule, "V-META") << file << ": " << issue.message;
    }
  }
  EXPECT_EQ(seen.size(), expected);

  // The comparison covers the full list: neither the questions without a subject nor the skipped
  // files may add a message.
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"跳过符号链接：数学/link（不跟随符号链接，避免遍历到任意位置；"
                                     "如果这是你的题目，需要手动搬迁）"});
}

TEST(MigrateLibraryLayout, UnreadableFolderIsOneMessage) {
  TempDir src, dst;
  put(src.path() / "locked" / "q.kvq", "Q");
  // The body runs without privileges because a privileged user could list the folder in spite of
  // its permissions, and the expected failure would not occur.
  kovrin::testing::as_unprivileged_user({src.path(), dst.path()}, [&] {
    fs::permissions(src.path() / "locked", fs::perms::none);
    auto r = migrate_library_layout(src.path(), dst.path());
    // The permissions are restored before the first assertion. A failing ASSERT leaves the lambda
    // at once, and the folder would stay locked for the cleanup.
    fs::permissions(src.path() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "读取目录失败 " + (src.path() / "locked").string() + "：Permission denied");
  });
}

}  // namespace
}  // namespace kovrin
