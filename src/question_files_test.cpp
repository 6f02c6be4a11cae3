/*
 * Exercises the file-name rules, the spelling of the library layout and the folder walk. The walk
 * tests build real trees in a temporary folder, run the walk and compare the result with a list
 * worked out by hand. Most of these lists are in byte order of names, so a wrong order fails as
 * well as a wrong set. LintWalkTest repeats the walk with the lint's options, while the other walk
 * tests vary depth, start name, links and unreadable folders. Tests that lock a folder keep the
 * results in variables and unlock it before the asserts that could leave the test early.
 */
#include "src/question_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/unprivileged.hpp"

namespace kovrin {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Keeps the order of `files`, because callers compare order too. The work is on path text alone,
// so links are not resolved and "." components stay.
std::vector<std::string> rel_names(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(f.lexically_relative(root).generic_string());
  return out;
}

TEST(IsQuestionFileName, ExactLowerCaseThreeByteExtension) {
  struct Case {
    std::string_view name;
    bool plain;
    bool legacy;
  };
  // The stem is what precedes the last four bytes: ".kvq" has an empty stem and fails, while
  // "..kvq" has the stem "." and passes. The "_" rule holds for both extensions, and the extension
  // must match in case.
  const Case cases[] = {
      {"a.kvq", true, true},    {"题目 1.kvq", true, true}, {"a.b.kvq", true, true},
      {"_a.kvq", false, false}, {"a.KVQ", false, false},    {"a.kvq.bak", false, false},
      {".kvq", false, false},   {"kvq", false, false},      {"a.kvqx", false, false},
      {"a.tex", false, true},   {"_a.tex", false, false},   {"a.", false, false},
      {"", false, false},       {"..kvq", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_question_file_name(c.name, false), c.plain) << c.name;
    EXPECT_EQ(is_question_file_name(c.name, true), c.legacy) << c.name;
  }
}

TEST(QuestionLayout, EveryPlaceOfAQuestionIsSpelledFromItsId) {
  const fs::path root = "/lib";
  EXPECT_EQ(questions_dir(root), fs::path("/lib/items"));
  EXPECT_EQ(question_folder_name("q-1"), "q-1.q");
  EXPECT_EQ(question_dir(root, "q-1"), fs::path("/lib/items/q-1.q"));
  EXPECT_EQ(question_source(root, "q-1"), fs::path("/lib/items/q-1.q/source.kvq"));
  EXPECT_EQ(question_assets_dir(root, "q-1"), fs::path("/lib/items/q-1.q/assets"));
  EXPECT_EQ(question_dir_rel("q-1"), "items/q-1.q");
  EXPECT_EQ(question_source_rel("q-1"), "items/q-1.q/source.kvq");
  // The relative form is the absolute one below the root, with "/" whatever the platform.
  EXPECT_EQ(question_source(root, "a").lexically_relative(root).generic_string(),
            question_source_rel("a"));
}

// Comparing optionals keeps two outcomes apart: ".q" gives an empty id, while "q-1" gives none.
// Only one suffix is taken off, so "a.q.q" stands for "a.q".
TEST(QuestionLayout, AFolderNameGivesItsIdOnlyWithTheSuffix) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> id;
  };
  const Case cases[] = {
      {"q-1.q", "q-1"},         {".q", ""},
      {"a.q.q", "a.q"},         {"题.q", "题"},
      {"q-1", std::nullopt},    {"q-1.Q", std::nullopt},
      {"q-1.qq", std::nullopt}, {"q", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(question_folder_id(c.name), c.id) << c.name;
}

TEST(WalkQuestionFiles, NamesDepthOrderAndSkippedFolders) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  for (const char* name :
       {"_hidden.kvq", ".kvq", "X.KVQ", "a.b.kvq", "b.kvq", "B.kvq", "c.txt", ".git/x.kvq",
        "node_modules/x.kvq", "target/x.kvq", "sub/target.kvq", "sub/.q/x.kvq"})
    write_file(lib / name, "x");
  // Depth 20 below the start is still collected, depth 21 is not.
  fs::path deep = lib;
  // Runs 19 times, so `deep` is a folder at level 19 and a file directly inside it is at level 20.
  for (int i = 1; i < 20; ++i) deep /= "d";
  write_file(deep / "at20.kvq", "x");
  write_file(deep / "d" / "at21.kvq", "x");
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "elsewhere" / "linked.kvq", "x");
  // Both links lead outside `lib` to a file with a valid question name, so following either one
  // would add an entry to the list.
  fs::create_symlink(dir.path() / "elsewhere", lib / "link-dir");
  fs::create_symlink(dir.path() / "elsewhere" / "linked.kvq", lib / "link-file.kvq");
  // A pipe would block the reader for ever.
  ASSERT_EQ(::mkfifo((lib / "pipe.kvq").c_str(), 0644), 0);

  const auto files = walk_question_files(lib).value();
  std::string at20;
  for (int i = 1; i < 20; ++i) at20 += "d/";
  // Byte order puts "B" (0x42) before "a" (0x61), and the folders "d" and "sub" take their places
  // among the file names. "sub/target.kvq" stays because "target" is skipped only as a whole
  // folder name.
  EXPECT_EQ(rel_names(lib, files), (std::vector<std::string>{"B.kvq", "a.b.kvq", "b.kvq",
                                                             at20 + "at20.kvq", "sub/target.kvq"}));

  // The skip rules also apply to the start itself, as `judge_start_name` is on by default. Each
  // folder holds a valid a.kvq, so an empty list can only come from the folder's name.
  for (const char* skipped : {".lib", "node_modules", "target"}) {
    write_file(dir.path() / skipped / "a.kvq", "x");
    EXPECT_TRUE(walk_question_files(dir.path() / skipped).value().empty()) << skipped;
  }
  EXPECT_TRUE(walk_question_files(lib / "link-dir").value().empty());
}

TEST(WalkQuestionFiles, StartingFolderSpelledWithDotOrSlashIsWalked) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  write_file(lib / "a.kvq", "x");
  fs::create_directories(lib / "sub");
  // All three spellings name `lib`, whose only question file is a.kvq. The last component ".."
  // begins with a dot but must not be taken for a hidden name.
  for (const fs::path& start : {lib / ".", fs::path(lib.string() + "/"), lib / "sub" / ".."}) {
    EXPECT_EQ(walk_question_files(start).value().size(), 1u) << start;
  }
  // The path ends in a separator, so its last component is empty. The walk has to look past that
  // and judge ".hidden".
  const fs::path hidden = dir.path() / ".hidden";
  write_file(hidden / "b.kvq", "x");
  EXPECT_TRUE(walk_question_files(fs::path(hidden.string() + "/")).value().empty());
}

// The test framework builds a new fixture for each test, so every test starts with its own empty
// `tmp_`.
class LintWalkTest : public ::testing::Test {
 protected:
  // Results are relative to the temporary folder, not to `p`, so expected names begin with "r/".
  // The start's own spelling, such as "r/sub/.", stays visible in them.
  std::vector<std::string> collect(const fs::path& p, bool legacy = false) {
    // The lint's walk: pipes and devices are collected to be reported.
    const auto out =
        walk_question_files(p, {.legacy_tex = legacy, .regular_files_only = false}).value();
    std::vector<std::string> rel;
    for (auto& f : out) rel.push_back(f.lexically_relative(tmp_.path()).string());
    return rel;
  }
  void touch(const std::string& rel) { write_file(tmp_.path() / rel, "x"); }
  TempDir tmp_;
};

TEST_F(LintWalkTest, TakesQuestionFilesAndSkipsHiddenVendorAndLinkedFolders) {
  // "r/x.kvq" is a folder with a question name: it must be entered for y.kvq, but not collected
  // itself.
  for (auto f : {"r/a.kvq", "r/_a.kvq", "r/A.KVQ", "r/a.kvq.bak", "r/.kvq", "r/b.tex",
                 "r/.git/x.kvq", "r/.hidden/x.kvq", "r/node_modules/x.kvq", "r/target/x.kvq",
                 "r/sub/c.kvq", "r/x.kvq/y.kvq"})
    touch(f);
  const fs::path r = tmp_.path() / "r";
  fs::create_symlink(r / "a.kvq", r / "link.kvq");
  fs::create_directory_symlink(r / "sub", r / "dirlink");
  // Points back to its own ancestor, so a walk that followed links would go round and list the
  // same files again under longer paths.
  fs::create_directory_symlink(r, r / "sub/loop");

  EXPECT_EQ(collect(r), (std::vector<std::string>{"r/a.kvq", "r/sub/c.kvq", "r/x.kvq/y.kvq"}));
  EXPECT_EQ(collect(r, true),
            (std::vector<std::string>{"r/a.kvq", "r/b.tex", "r/sub/c.kvq", "r/x.kvq/y.kvq"}));
  // The folder tests apply to given paths too; links are not followed even when named.
  EXPECT_TRUE(collect(r / "target").empty());
  EXPECT_TRUE(collect(r / ".git").empty());
  EXPECT_TRUE(collect(r / "dirlink").empty());
  EXPECT_TRUE(collect(r / "link.kvq").empty());
  EXPECT_TRUE(collect(r / "missing").empty());
  // Naming a file directly does not get it past the name rules: "_a.kvq" is refused as a start,
  // while "a.kvq" on the next line gives a list of just itself.
  EXPECT_EQ(collect(r / "_a.kvq"), std::vector<std::string>{});
  EXPECT_EQ(collect(r / "a.kvq"), std::vector<std::string>{"r/a.kvq"});
  // A trailing separator or "." still names the folder.
  EXPECT_TRUE(collect(tmp_.path() / "r/.git/").empty());
  EXPECT_EQ(collect(tmp_.path() / "r/sub/."), std::vector<std::string>{"r/sub/./c.kvq"});
}

TEST_F(LintWalkTest, DepthLimitIsTwentyBelowTheGivenPath) {
  std::string nested = "r";
  // With "r" at level 0, this ends at d19 on level 19, which puts deep.kvq at level 20 and
  // too-deep.kvq at 21.
  for (int i = 1; i <= 19; ++i) nested += "/d" + std::to_string(i);
  touch(nested + "/deep.kvq");          // depth 20
  touch(nested + "/d20/too-deep.kvq");  // depth 21
  auto found = collect(tmp_.path() / "r");
  // Must stop the test on failure, because `found[0]` below needs an element.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].ends_with("d19/deep.kvq"));
}

TEST_F(LintWalkTest, DotAndDotDotAreWalked) {
  touch("r/s/a.kvq");
  // The start resolves to "r", so the walk goes down into "s" again. The result keeps the ".."
  // because the start is not normalized.
  EXPECT_EQ(collect(tmp_.path() / "r/s/.."), std::vector<std::string>{"r/s/../s/a.kvq"});
}

TEST(WalkQuestionFiles, MigrationOptionsLookOneLevelDeeperAndHearOfLinks) {
  TempDir dir;
  const fs::path lib = dir.path() / ".lib";  // a hidden name, not judged here
  fs::path deep = lib;
  // Runs 20 times, one more than in the default-depth test, so at21.kvq sits exactly on the raised
  // limit of 21 and at22.kvq just past it.
  for (int i = 1; i <= 20; ++i) deep /= "d";
  write_file(deep / "at21.kvq", "x");
  write_file(deep / "d" / "at22.kvq", "x");
  write_file(lib / "a.kvq", "x");
  fs::create_directory_symlink(lib / "d", lib / "link");
  std::vector<fs::path> links;
  const auto files =
      walk_question_files(lib, {.max_depth = kMaxQuestionDepth + 1,
                                .judge_start_name = false,
                                .on_symlink = [&](const fs::path& p) { links.push_back(p); }});
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->front(), lib / "a.kvq");
  EXPECT_TRUE(files->back().native().ends_with("/at21.kvq"));
  // The callback gets the path of the link, not of its target. The link is reported once and
  // nothing below it is listed a second time.
  EXPECT_EQ(links, std::vector<fs::path>{lib / "link"});
  EXPECT_TRUE(walk_question_files(lib).value().empty());  // judged by its own name
}

TEST(WalkQuestionFiles, UnreadableFolderFailsOnlyWhenAsked) {
  TempDir dir;
  write_file(dir.path() / "lib" / "locked" / "a.kvq", "x");
  write_file(dir.path() / "lib" / "b.kvq", "x");
  // Root can list a folder whatever its mode bits, so the locked folder would be readable without
  // this change of user.
  kovrin::testing::as_unprivileged_user({dir.path()}, [&] {
    ASSERT_EQ(::chmod((dir.path() / "lib" / "locked").c_str(), 0), 0);
    EXPECT_EQ(walk_question_files(dir.path() / "lib").value().size(), 1u);
    // The result is kept and checked only after the mode is restored. A failing ASSERT leaves the
    // lambda at once and would otherwise leave the folder locked when the temporary tree is
    // removed.
    auto strict = walk_question_files(dir.path() / "lib", {.fail_on_unreadable = true});
    ::chmod((dir.path() / "lib" / "locked").c_str(), 0755);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().folder, dir.path() / "lib" / "locked");
    EXPECT_FALSE(strict.error().entry);
  });
}

TEST(WalkQuestionFiles, MissingStartIsAnEmptyListOrAnErrorWhenStrict) {
  TempDir dir;
  EXPECT_TRUE(walk_question_files(dir.path() / "nope").value().empty());
  auto strict = walk_question_files(dir.path() / "nope", {.fail_on_unreadable = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().folder, dir.path() / "nope");
  // The comparison goes through the portable error condition, so it holds for the system's own
  // error code.
  EXPECT_EQ(strict.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kovrin

namespace kovrin {
namespace {

// A folder with many sub-folders is walked on several threads; the files and the links told
// must still come in the order of a walk on one thread, and the start's spelling must be kept.
TEST(WalkQuestionFiles, ManySubFoldersGiveTheOneThreadOrder) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  const fs::path items = lib / "items";
  std::vector<std::string> want;
  std::vector<std::string> want_links;
  fs::create_directories(lib / "zz");
  write_file(lib / "a.kvq", "x");
  // The expected lists are built by hand in walk order. The walk starts at `lib / "."`, so each
  // entry carries "lib/./".
  want.push_back("lib/./a.kvq");
  for (int i = 0; i < 300; ++i) {
    char id[16];
    // Zero padding makes number order equal byte order: q0000.q up to q0299.q. Without it "q10.q"
    // would sort before "q2.q".
    std::snprintf(id, sizeof id, "q%04d.q", i);
    const fs::path q = items / id;
    const std::string rel = std::string("lib/./items/") + id;
    write_file(q / "source.kvq", "x");
    if (i % 7 == 0) {
      write_file(q / "b" / "deep.kvq", "x");
      // Pushed before source.kvq because "b" sorts before "source.kvq". The hidden folder and
      // "_draft.kvq" are written but never expected.
      want.push_back(rel + "/b/deep.kvq");
    }
    if (i % 11 == 0) write_file(q / ".hidden" / "x.kvq", "x");
    if (i % 13 == 0) {
      fs::create_symlink(lib / "zz", q / "link");
      want_links.push_back(rel + "/link");
    }
    want.push_back(rel + "/source.kvq");
    if (i % 17 == 0) write_file(q / "_draft.kvq", "x");
  }
  write_file(items / "top.kvq", "x");
  want.push_back("lib/./items/top.kvq");
  write_file(lib / "zz" / "last.kvq", "x");
  want.push_back("lib/./zz/last.kvq");

  std::vector<std::string> links;
  const auto files =
      walk_question_files(lib / ".", {.on_symlink = [&](const fs::path& p) {
                            // Cuts the temporary folder and one separator off the raw text, so any
                            // change in spelling shows. `links` has no lock, so this relies on the
                            // callback not running on two threads at once.
                            links.push_back(p.native().substr(dir.path().native().size() + 1));
                          }});
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> got;
  for (const fs::path& f : *files) got.push_back(f.native().substr(dir.path().native().size() + 1));
  EXPECT_EQ(got, want);
  EXPECT_EQ(links, want_links);
  // The depth limit holds inside the spread folders too.
  const auto shallow = walk_question_files(lib, {.max_depth = 3});
  ASSERT_TRUE(shallow.has_value());
  // Each source.kvq is at level 3 (items, question folder, file), which gives 300. The other three
  // are a.kvq, items/top.kvq and zz/last.kvq; the b/deep.kvq files are at level 4 and drop out.
  EXPECT_EQ(shallow->size(), 300u + 3u);
}

}  // namespace
}  // namespace kovrin

namespace kovrin {
namespace {

// A folder that cannot be listed among many walked on several threads: the strict walk fails
// with that folder, the lenient one passes it over and keeps the others in order.
TEST(WalkQuestionFiles, UnreadableFolderAmongManyFailsWithThatFolder) {
  TempDir dir;
  const fs::path lib = dir.path() / "lib";
  for (int i = 0; i < 200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "q%03d.q", i);
    write_file(lib / id / "source.kvq", "x");
  }
  // A folder from the middle of the list, so the entries on both sides of the gap can be checked.
  const fs::path locked = lib / "q150.q";
  kovrin::testing::as_unprivileged_user({dir.path()}, [&] {
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const auto lenient = walk_question_files(lib);
    auto strict = walk_question_files(lib, {.fail_on_unreadable = true});
    ::chmod(locked.c_str(), 0755);
    ASSERT_TRUE(lenient.has_value());
    ASSERT_EQ(lenient->size(), 199u);
    EXPECT_EQ(lenient->at(149), lib / "q149.q" / "source.kvq");
    // Index 150 holds q151 because q150 is missing: entries before the gap keep their index and
    // later ones move down by one.
    EXPECT_EQ(lenient->at(150), lib / "q151.q" / "source.kvq");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().folder, locked);
    EXPECT_EQ(strict.error().code, std::errc::permission_denied);
    EXPECT_FALSE(strict.error().entry);
  });
}

}  // namespace
}  // namespace kovrin
