/*
 * Exports small throwaway libraries into packs and checks what lands on disk, reading the archives
 * back with unzip, zipinfo and Python's zipfile so that they are judged by independent readers.
 * The fixture writes questions and assets as real files, while the folder tree comes from
 * FakeLibraryFiles, which also records the trees handed over for serializing. Failing exports are
 * checked twice: by the start of their message and by the exact list of names left in the output
 * folder. The last tests call list_question_dirs, the manifest writer and retain_folder_items
 * directly.
 */
#include "app/library/pack_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app/db/testing/held_database.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/unprivileged.hpp"
#include "src/mediaref.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibraryFiles;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// The text comes from format_mediaref itself, so these sidecars are well formed. Only the hash and
// the original name vary between tests.
std::string sidecar_text(const std::string& hash, const std::string& original) {
  return format_mediaref(MediaRefSidecar{hash, 5, "image/png", original});
}

// Sorted because directory_iterator promises no order. Dot files are listed too, so a temporary
// pack left behind shows up in every comparison made with this.
std::vector<std::string> names_in_dir(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own library and output folder under one temporary directory. `pack()` is the
// output path that `run` and `python` share, so a script reads what the last successful export
// wrote.
class PackExportTest : public ::testing::Test {
 protected:
  // The output folder has to exist beforehand, since the export does not create it. The descriptor
  // is what makes `lib()` count as a library; items/ appears only with the first question.
  void SetUp() override {
    fs::create_directories(out_dir());
    testing::write_fake_descriptor(lib(), testing::sample_meta("0.2"));
  }
  fs::path lib() const { return tmp.path() / "lib"; }
  fs::path out_dir() const { return tmp.path() / "out"; }
  fs::path pack() const { return out_dir() / "math.kvpack"; }
  // An empty `text` selects the default "题 <id>", so an empty source file cannot be made through
  // this helper.
  void question(const std::string& id, const std::string& text = "") {
    write_file(lib() / "items" / (id + ".q") / "source.kvq", text.empty() ? "题 " + id : text);
  }
  // `name` may hold a slash: "sub/deep.png" ends up in a folder below assets/.
  void asset(const std::string& id, const std::string& name, const std::string& bytes) {
    write_file(lib() / "items" / (id + ".q") / "assets" / name, bytes);
  }
  std::expected<ExportLibraryResult, LibraryError> run(
      std::optional<std::vector<std::string>> ids) {
    return export_library_zip(lib(), ids, pack(), ops);
  }
  // Entry names, one a line, from Python's zip reader.
  std::string python(const std::string& script) {
    // shell_quote takes a path, hence the wrapping of the script text. The pack becomes
    // sys.argv[1] in the script.
    auto r = run_command("python3 -c " + shell_quote(fs::path(script)) + " " + shell_quote(pack()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method must return a
    // string.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  TempDir tmp;
  FakeLibraryFiles files;
  // Built from `files`, so it must stay declared after it: members are initialised in declaration
  // order.
  LibraryFileOps ops = files.ops();
};

// One library with every kind of asset, exported whole. The ten entries are five for q1 (source,
// fig.png, the sidecar, its shared object, x.MEDIAREF), three for q2 (source and two sidecars),
// then folders.json and manifest.json.
TEST_F(PackExportTest, PackReadsWithUnzipZipinfoAndPython) {
  question("q1");
  asset("q1", "fig.png", "figure");
  // The first two characters of the hash name the store folder, so this sidecar leads to
  // shared/media/ab/ab12cd34ef56.png.
  asset("q1", "图.png.mediaref", sidecar_text("ab12cd34ef56", "photo.png"));
  // The suffix is matched with its case, so this one is packed as an ordinary asset and its text
  // is not parsed.
  asset("q1", "x.MEDIAREF", "not a sidecar");
  // Only files directly in assets/ are packed; this one must not add an eleventh entry.
  asset("q1", "sub/deep.png", "not packed");
  question("q2");
  asset("q2", "again.png.mediaref", sidecar_text("ab12cd34ef56", "other.png"));
  // A sidecar that does not parse is packed as it is, brings no shared object and does not fail
  // the export.
  asset("q2", "broken.mediaref", "garbage");
  write_file(lib() / "shared" / "media" / "ab" / "ab12cd34ef56.png", "shared!");
  // A link to a question directory is not a question, so the count below stays 2.
  fs::create_directory_symlink(lib() / "items" / "q1.q", lib() / "items" / "link.q");
  // The file has to be there, but its text is not what gets packed: the tree is the one put in
  // `files.trees` below.
  write_file(lib() / "folders.json", "{}");
  FolderNode child;
  child.id = "f2";
  child.items = {"gone"};
  FolderNode top;
  top.id = "f1";
  top.name = "函数";
  // "q2" stands before "q1" here, unlike in the export order, to show that filtering keeps the
  // folder's own order.
  top.items = {"q2", "gone", "q1"};
  top.children = {child};
  files.trees[lib()] = FolderTree{"0.2", "2024-01-02T03:04:05Z", {top}};

  // 1700000000000 milliseconds is 2023-11-14T22:13:20Z, the `exported_at` expected in the manifest
  // below.
  ScopedFakeClock clock(1700000000000);
  auto r = run(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->question_count, 2u);
  EXPECT_EQ(r->out_path, pack().string());
  EXPECT_EQ(serialize_export_library_result(*r),
            "{\"question_count\":2,\"out_path\":\"" + pack().string() + "\"}");
  EXPECT_EQ(names_in_dir(out_dir()), std::vector<std::string>{"math.kvpack"});

  auto t = run_command("unzip -t " + shell_quote(pack()));
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;

  auto info = run_command("zipinfo " + shell_quote(pack()));
  ASSERT_EQ(info.status, 0) << info.output;
  int entries = 0;
  // Counts the lines zipinfo prints for a deflated entry dated 1980-01-01 00:00. The step `++pos`
  // moves past a hit, without which find would return the same one forever.
  for (std::size_t pos = 0;
       (pos = info.output.find(" defN 80-Jan-01 00:00 ", pos)) != std::string::npos; ++pos)
    ++entries;
  EXPECT_EQ(entries, 10) << info.output;

  // Order: each question's source, then its assets in listing order with the shared object
  // right after the first sidecar that names it, then folders.json, then manifest.json.
  std::string listing = python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "  print(i.filename, i.compress_type, i.date_time == (1980,1,1,0,0,0), bool(i.flag_bits & "
      "0x800))\n");
  std::vector<std::string> got = testing::split_lines(listing);
  // Each line holds the name, the compression type (8 is deflate), whether the date is the zip
  // format's earliest, and whether the UTF-8 name flag 0x800 is set. The flag is expected only for
  // the name that is not ASCII.
  ASSERT_EQ(got.size(), 10u) << listing;
  EXPECT_EQ(got[0], "items/q1.q/source.kvq 8 True False");
  // Indexes 1 to 4, the end being exclusive. The order of assets follows the folder listing, which
  // is not fixed, so they are searched for and not compared by position.
  std::vector<std::string> q1_assets(got.begin() + 1, got.begin() + 5);
  EXPECT_TRUE(
      std::count(q1_assets.begin(), q1_assets.end(), "items/q1.q/assets/fig.png 8 True False"));
  EXPECT_TRUE(
      std::count(q1_assets.begin(), q1_assets.end(), "items/q1.q/assets/x.MEDIAREF 8 True False"));
  auto side = std::find(q1_assets.begin(), q1_assets.end(),
                        "items/q1.q/assets/图.png.mediaref 8 True True");
  ASSERT_NE(side, q1_assets.end()) << listing;
  // Needed before `side + 1` is read: if the sidecar came last in this copy, that would be its end
  // iterator.
  ASSERT_NE(side + 1, q1_assets.end()) << listing;
  EXPECT_EQ(*(side + 1), "shared_media/ab/ab12cd34ef56.png 8 True False");
  EXPECT_EQ(got[5], "items/q2.q/source.kvq 8 True False");
  // The second sidecar of the same object adds no second copy.
  std::vector<std::string> q2_assets(got.begin() + 6, got.begin() + 8);
  // Sorted for the same reason: either sidecar may be listed first.
  std::sort(q2_assets.begin(), q2_assets.end());
  EXPECT_EQ(q2_assets,
            (std::vector<std::string>{"items/q2.q/assets/again.png.mediaref 8 True False",
                                      "items/q2.q/assets/broken.mediaref 8 True False"}));
  EXPECT_EQ(got[8], "folders.json 8 True False");
  EXPECT_EQ(got[9], "manifest.json 8 True False");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.starts_with("shared_media/"); }),
            1);

  // Contents are the library's bytes; the manifest's keys in order.
  std::string content = python(
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.read('shared_media/ab/ab12cd34ef56.png').decode())\n"
      "print(z.read('items/q2.q/assets/broken.mediaref').decode())\n"
      "m = json.loads(z.read('manifest.json'), object_pairs_hook=lambda kv: kv)\n"
      "print([k for k, v in m])\n"
      "print(dict(m)['question_ids'], dict(m)['question_count'], dict(m)['exported_at'])\n");
  // object_pairs_hook hands the keys over as a list of pairs, so their order in the file is
  // checked as well as their values.
  EXPECT_EQ(content,
            "shared!\ngarbage\n"
            "['schema', 'source_library_uuid', 'source_library_name', 'exported_at', "
            "'app_version', 'question_count', 'question_ids']\n"
            "['q1', 'q2'] 2 2023-11-14T22:13:20Z\n");

  // The folder tree went in whole, its items cut to the exported questions.
  ASSERT_EQ(files.serialized_trees.size(), 1u);
  // The tree as it was passed on for serializing, after the filtering: "gone" is dropped
  // everywhere, and the child folder stays although nothing is left in it.
  const FolderTree& packed = files.serialized_trees[0];
  EXPECT_EQ(packed.modification_time, "2024-01-02T03:04:05Z");
  ASSERT_EQ(packed.folders.size(), 1u);
  EXPECT_EQ(packed.folders[0].items, (std::vector<std::string>{"q2", "q1"}));
  ASSERT_EQ(packed.folders[0].children.size(), 1u);
  EXPECT_TRUE(packed.folders[0].children[0].items.empty());
}

// An explicit selection is packed in the order given, not in the byte order used for a whole
// library.
TEST_F(PackExportTest, SelectionKeepsOrderAndDropsBadIds) {
  question("q1");
  question("q2");
  question("Q_1");
  write_file(pack(), "previous pack");  // replaced on success
  // Of seven ids three remain: "../x", "a b" and "题1" hold characters outside the permitted set
  // and "" is empty. Dropped ids cause no failure as long as one usable id is left.
  auto r = run(std::vector<std::string>{"q2", "../x", "", "a b", "题1", "q1", "Q_1"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->question_count, 3u);
  EXPECT_EQ(
      python("import sys, zipfile\n"
             "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n"),
      "items/q2.q/source.kvq\nitems/q1.q/source.kvq\nitems/Q_1.q/source.kvq\nmanifest.json\n");
}

// Every case starts with an older pack at the output path, which must come through unchanged.
TEST_F(PackExportTest, FailuresLeaveNeitherPackNorTemporaryFile) {
  question("q1");
  // These bytes are not valid UTF-8, so the question exists but its source cannot be read as text.
  question("bad", "\xff\xfe");
  question("q3");
  // The sidecar is well formed, but no object is stored for its hash.
  asset("q3", "p.png.mediaref", sidecar_text("cdef01", "p.png"));
  write_file(pack(), "previous pack");
  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::string message_start;
  };
  // Ids that are all dropped give the same message as an empty selection, while a well-formed id
  // with no question fails at its source file. The repeated "q1" is kept and fails because its
  // second source entry would have the name of the first. In the last case q1 goes in before q3
  // fails, so a pack already begun has to be discarded.
  const Case cases[] = {
      {std::vector<std::string>{}, "E-CMD-EXPORT: 没有可导出的题目"},
      {std::vector<std::string>{"..", "a/b"}, "E-CMD-EXPORT: 没有可导出的题目"},
      {std::vector<std::string>{"nope"}, "E-CMD-EXPORT: 读题目 nope 源文件失败："},
      {std::vector<std::string>{"bad"}, "E-CMD-EXPORT: 读题目 bad 源文件失败："},
      {std::vector<std::string>{"q1", "q1"}, "E-CMD-EXPORT: 写 zip entry 失败："},
      {std::vector<std::string>{"q1", "q3"},
       "E-CMD-EXPORT: 读共享媒体 cd/cdef01.png 失败（q3 的 p.png.mediaref 指向的实体缺失）："},
  };
  for (const Case& c : cases) {
    auto r = run(c.ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    // The cases share one output folder, so a leftover from one would also break the comparison of
    // those after it.
    EXPECT_EQ(names_in_dir(out_dir()), std::vector<std::string>{"math.kvpack"}) << c.message_start;
    EXPECT_EQ(read_file(pack()), "previous pack");
  }
}

// An export killed before its end leaves its temporary pack (and the zip writer's own, in which
// the archive is written first) beside the output. The next export to that output removes what
// gone processes left and nothing of a running one or of another output.
TEST_F(PackExportTest, TemporaryPacksOfKilledExportsGoAtTheNextExport) {
  // The names tried here are a dot, the output's file name, ".tmp-", a process id, "-" and a
  // number, with an optional dot and six characters for the zip writer's own file.
  question("q1");
  const std::string gone = std::to_string(kovrin::testing::gone_pid());
  // Has to stay in scope until the export is done: its id must belong to a running process while
  // the leftovers are examined.
  kovrin::testing::LiveChild running;
  const std::string live = std::to_string(running.pid());
  const std::string own = std::to_string(::getpid());
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Temp {
    std::string name;
    bool old;  // last changed an hour ago, before the running child began
    bool stays;
  };
  // A file is removed only if the whole name fits and its writer is gone. A seven-character
  // ending, "x" in place of the number or a missing leading dot each break the fit. The row with
  // this process's own id is old as well, yet stays: the exporter does not take its own files for
  // leftovers.
  const Temp temps[] = {
      {".math.kvpack.tmp-" + gone + "-0", false, false},
      {".math.kvpack.tmp-" + gone + "-0.AbC123", false, false},
      {".math.kvpack.tmp-" + live + "-1", false, true},
      {".math.kvpack.tmp-" + live + "-1.XyZ789", false, true},
      // The id of a process that started after the file's last change: its writer is gone.
      {".math.kvpack.tmp-" + live + "-2", true, false},
      {".math.kvpack.tmp-" + own + "-3", true, true},
      {".other.kvpack.tmp-" + gone + "-4", false, true},  // another output's
      {".math.kvpack.tmp-" + gone + "-5.TooLong7", false, true},
      {".math.kvpack.tmp-" + gone + "-x", false, true},
      {"math.kvpack.tmp-" + gone + "-6", false, true},
  };
  for (const Temp& t : temps) {
    write_file(out_dir() / t.name, "part of a pack");
    // Set after the writing, which would otherwise put the time back to now.
    if (t.old) fs::last_write_time(out_dir() / t.name, hour_ago);
  }
  // A link at such a name is nobody's temporary pack.
  const std::string link = ".math.kvpack.tmp-" + gone + "-7";
  // The link points at a question of the library, so following it would be seen as a change to
  // that question; the last check reads its text.
  fs::create_symlink(lib() / "items/q1.q/source.kvq", out_dir() / link);

  auto r = run(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> want{"math.kvpack", link};
  for (const Temp& t : temps)
    if (t.stays) want.push_back(t.name);
  std::sort(want.begin(), want.end());
  // An exact comparison, so it fails both for a leftover that stayed and for a file that should
  // have been spared.
  EXPECT_EQ(names_in_dir(out_dir()), want);
  EXPECT_EQ(read_file(lib() / "items/q1.q/source.kvq"), "题 q1");
}

// Refusals from outside the questions themselves: the output folder, the library folder and the
// final move into place.
TEST_F(PackExportTest, OtherRefusals) {
  question("q1");
  EXPECT_TRUE(export_library_zip(lib(), std::nullopt, tmp.path() / "missing" / "p.kvpack", ops)
                  .error()
                  .message.starts_with("E-CMD-EXPORT: 创建导出临时文件失败："));
  // The parent of the library has no descriptor, so it is refused before any question is looked
  // for.
  EXPECT_TRUE(export_library_zip(tmp.path(), std::nullopt, pack(), ops)
                  .error()
                  .message.starts_with("E-CMD-EXPORT: 读题库 meta 失败：不是题库目录"));
  // The pack is complete but cannot take the output's place.
  write_file(out_dir() / "taken" / "x", "a folder in the way");
  // A file cannot be renamed over a directory, so this failure comes at the last step, when the
  // temporary pack is already whole and still has to be removed.
  EXPECT_TRUE(export_library_zip(lib(), std::nullopt, out_dir() / "taken", ops)
                  .error()
                  .message.starts_with("E-CMD-EXPORT: 导出文件落位失败："));
  EXPECT_EQ(names_in_dir(out_dir()), std::vector<std::string>{"taken"});
  fs::remove_all(out_dir() / "taken");

  fs::remove_all(lib() / "items");
  // A library without items/ lists no questions and is refused like an empty selection, not with
  // an error of the listing.
  EXPECT_EQ(run(std::nullopt).error(), "E-CMD-EXPORT: 没有可导出的题目");
  EXPECT_TRUE(names_in_dir(out_dir()).empty());
}

TEST_F(PackExportTest, TheCommandRepliesTheCountAndTurnsFailuresIntoIoErrors) {
  question("q1");
  question("q2");
  auto done = export_library(lib().string(), std::nullopt, pack().string(), ops);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(serialize_export_library_result(*done),
            R"({"question_count":2,"out_path":")" + pack().string() + R"("})");
  // An empty list is a selection of nothing and is refused; only an absent one means the whole
  // library.
  auto refused = export_library(lib().string(), std::vector<std::string>{}, pack().string(), ops);
  ASSERT_FALSE(refused.has_value());
  const auto& e = testing::as_command(refused.error());
  EXPECT_EQ(e.code, "E-CMD-IO");
  EXPECT_EQ(e.message_key, "errors.cmd.io");
  // The inner message is passed on whole, with its own "E-CMD-EXPORT" prefix, under the outer code
  // E-CMD-IO.
  EXPECT_EQ(e.detail, "E-CMD-EXPORT: 没有可导出的题目");
}

TEST_F(PackExportTest, AnAssetThatCannotBeOpenedGivesItsOwnMessage) {
  question("q1");
  asset("q1", "a.png", "png");
  // Mode 0 does not stop root from reading, so the export has to run as another user for the open
  // to fail.
  kovrin::testing::as_unprivileged_user({tmp.path()}, [&] {
    ASSERT_EQ(::chmod((lib() / "items" / "q1.q" / "assets" / "a.png").c_str(), 0), 0);
    auto r = run(std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("E-CMD-EXPORT: 读 q1/a.png 失败："))
        << r.error().message;
  });
}

// What comes with a library can point at its index: a question file that is a link to it, a
// picture that is a hard link to it, a store object that is a link to it, a pointer that is a
// hard link to it. The export stops at it with its reason, unopened: no pack holds the index,
// and the connection that has it open keeps its locks.
TEST_F(PackExportTest, AnIndexBehindAQuestionAPictureAPointerOrAStoreObjectIsNeverPacked) {
  // Held open during all four cases, so that there are locks to lose.
  test_support::HeldDatabase db(lib() / ".index" / "lib.db");
  const fs::path q = lib() / "items" / "q1.q";
  const fs::path object = lib() / "shared" / "media" / "ab" / "ab12cd34ef56.png";
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  // Two cases use symbolic links and two use hard links. A hard link is an ordinary file under its
  // own name, so neither the path nor the file type gives it away; it has to be recognised as the
  // same file as the database.
  const Case cases[] = {
      {"question file",
       [&] {
         fs::create_directories(q);
         // The target is resolved from the link's own folder: from items/q1.q two steps up lead to
         // the library.
         fs::create_symlink("../../.index/lib.db", q / "source.kvq");
       }},
      {"picture",
       [&] {
         question("q1");
         fs::create_directories(q / "assets");
         fs::create_hard_link(db.path(), q / "assets" / "db.png");
       }},
      {"store object",
       [&] {
         question("q1");
         asset("q1", "p.png.mediaref", sidecar_text("ab12cd34ef56", "p.png"));
         fs::create_directories(object.parent_path());
         // One step more than for the question file, because shared/media/ab lies three levels
         // below the library.
         fs::create_symlink("../../../.index/lib.db", object);
       }},
      {"pointer",
       [&] {
         question("q1");
         fs::create_directories(q / "assets");
         fs::create_hard_link(db.path(), q / "assets" / "x.png.mediaref");
       }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case made but leaves .index alone, since the database in it is
    // still open.
    fs::remove_all(lib() / "items");
    fs::remove_all(lib() / "shared");
    c.make();
    auto r = run(std::nullopt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with("E-CMD-EXPORT: 读")) << r.error().message;
    EXPECT_NE(r.error().message.find("数据库"), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(pack())) << c.what;
    EXPECT_EQ(names_in_dir(out_dir()), std::vector<std::string>{}) << c.what;
    // POSIX record locks belong to the process, and closing any descriptor of the file drops them
    // all. The loss cannot be seen from the process itself, so another one has to look.
    EXPECT_TRUE(db.locks_seen_by_another_process()) << c.what;
  }
}

// 0x100000000 is one more than the largest value of the 32-bit size fields of a plain zip entry,
// so the file is refused with a message naming it.
TEST_F(PackExportTest, FileOfFourGibibytesIsRefused) {
  question("q1");
  const fs::path big = lib() / "items" / "q1.q" / "assets" / "big.mp4";
  write_file(big, "");
  // Extending the empty file leaves a hole, so the test needs no four gibibytes of disk.
  fs::resize_file(big, 0x100000000ull);  // sparse
  auto r = run(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("E-CMD-EXPORT: 写 q1/big.mp4 失败："))
      << r.error().message;
  EXPECT_TRUE(names_in_dir(out_dir()).empty());
}

// Three exports to the same path, each with another reason for leaving folders.json out; in none
// of them does the export fail.
TEST_F(PackExportTest, NoFolderEntryWithoutAReadableNonEmptyTree) {
  question("q1");
  auto entries = [&] {
    return python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n");
  };
  const std::string without = "['items/q1.q/source.kvq', 'manifest.json']\n";
  ASSERT_TRUE(run(std::nullopt).has_value());  // no folders.json
  EXPECT_EQ(entries(), without);
  write_file(lib() / "folders.json", "{");  // unparsable
  ASSERT_TRUE(run(std::nullopt).has_value());
  EXPECT_EQ(entries(), without);
  // Now the tree can be read but has no folders, which is treated like having no tree.
  files.trees[lib()] = FolderTree{};  // no folders
  ASSERT_TRUE(run(std::nullopt).has_value());
  EXPECT_EQ(entries(), without);
  // An empty tree is not even handed over for serializing.
  EXPECT_TRUE(files.serialized_trees.empty());
}

// Bytes are compared, not numbers or letters regardless of case: "B" comes before "a", and "a10"
// before "a9" because '1' is less than '9'.
TEST(ListQuestionDirsTest, DirectoriesEndingInDotQSortedByBytes) {
  TempDir tmp;
  for (const char* d : {"a9.q", "a10.q", "B.q", "a.q", "plain"})
    fs::create_directories(tmp.path() / "items" / d);
  // Has the right ending but is a file, and the next entry is a link; neither is listed.
  write_file(tmp.path() / "items" / "file.q", "");
  fs::create_directory_symlink(tmp.path() / "items" / "a.q", tmp.path() / "items" / "ln.q");
  EXPECT_EQ(list_question_dirs(tmp.path()).value(),
            (std::vector<std::string>{"B", "a", "a10", "a9"}));
  EXPECT_TRUE(list_question_dirs(tmp.path() / "none").value().empty());
  // Only a missing items/ counts as empty. When something else is in its place the listing fails.
  write_file(tmp.path() / "flat" / "items", "a file");
  EXPECT_TRUE(
      list_question_dirs(tmp.path() / "flat").error().message.starts_with("读 items 目录失败："));
}

// An absent uuid is written as null, so all seven keys are there in both forms, and an empty id
// list stays on one line.
TEST(PackManifestTest, PrettyFormWithoutFinalLineFeed) {
  PackManifest m;
  m.source_library_name = "高一\"数学\"";
  m.exported_at = "2025-03-01T08:05:09Z";
  m.app_version = "0.7.0-594";
  EXPECT_EQ(serialize_pack_manifest_pretty(m).value(),
            "{\n"
            "  \"schema\": \"1\",\n"
            "  \"source_library_uuid\": null,\n"
            "  \"source_library_name\": \"高一\\\"数学\\\"\",\n"
            "  \"exported_at\": \"2025-03-01T08:05:09Z\",\n"
            "  \"app_version\": \"0.7.0-594\",\n"
            "  \"question_count\": 0,\n"
            "  \"question_ids\": []\n"
            "}");
  m.source_library_uuid = "u";
  // Set by hand beside the ids: the count is a field of its own in the struct.
  m.question_count = 2;
  m.question_ids = {"q2", "q1"};
  EXPECT_EQ(serialize_pack_manifest_pretty(m).value(),
            "{\n"
            "  \"schema\": \"1\",\n"
            "  \"source_library_uuid\": \"u\",\n"
            "  \"source_library_name\": \"高一\\\"数学\\\"\",\n"
            "  \"exported_at\": \"2025-03-01T08:05:09Z\",\n"
            "  \"app_version\": \"0.7.0-594\",\n"
            "  \"question_count\": 2,\n"
            "  \"question_ids\": [\n"
            "    \"q2\",\n"
            "    \"q1\"\n"
            "  ]\n"
            "}");
}

// Keeping {"x", "q"} turns x, y, x, z into x, x. The id "q" occurs in no folder and adds nothing.
TEST(RetainFolderItemsTest, KeepsFoldersOrderAndRepeats) {
  std::vector<FolderNode> folders(2);
  folders[0].id = "a";
  folders[0].items = {"x", "y", "x", "z"};
  folders[0].children.resize(1);
  folders[0].children[0].items = {"z"};
  folders[1].id = "c";
  retain_folder_items(folders, {"x", "q"});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].items, (std::vector<std::string>{"x", "x"}));
  ASSERT_EQ(folders[0].children.size(), 1u);
  EXPECT_TRUE(folders[0].children[0].items.empty());
}

}  // namespace
}  // namespace kovrin::app
