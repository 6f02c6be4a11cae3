/*
 * Tests the shared-media checks at two levels. The first tests build small libraries in temporary
 * folders and call the two collecting functions directly, sorting the results because folder
 * listing order is not fixed. The LibraryMode tests run the program with `lint` or `migrate` and
 * compare exit status, standard output and standard error exactly, so a change to the report
 * wording or colours has to be made here too.
 */
#include "app/bin/kovrin/shared_media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/bin/kovrin/test_support.hpp"
#include "app/media_store/media_ingest.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::TempDir;
using testing::write_file;
using Kind = SharedIntegrityIssue::Kind;

// Builds a well-formed sidecar. The size is fixed at 3, the length of the text "png" that the
// tests store as object content.
std::string sidecar(std::string_view hash, std::string_view original) {
  return "%%KOVRIN-MEDIAREF\nhash: " + std::string(hash) +
         "\nsize: 3\nmime: image/png\noriginal: " + std::string(original) + "\n";
}

// Orders by kind, path and second text, giving both sides of a comparison the same order however
// the folders were listed.
std::vector<SharedIntegrityIssue> sorted(std::vector<SharedIntegrityIssue> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::tie(a.kind, a.path, a.second) < std::tie(b.kind, b.path, b.second);
  });
  return v;
}

TEST(SharedIntegrity, FindsBrokenInvalidAndOrphanedEntries) {
  TempDir tmp;
  const fs::path root = tmp.path() / "lib";
  const fs::path media = root / "shared/media";
  // Referenced twice, present: no issue, and its object is no orphan.
  write_file(root / "items/q1.q/assets/a.png.mediaref", sidecar("ab12", "a.png"));
  write_file(root / "items/q2.q/assets/a2.png.mediaref", sidecar("ab12", "copy.png"));
  write_file(media / "ab/ab12.png", "png");
  // Points at nothing.
  write_file(root / "items/q1.q/assets/gone.png.mediaref", sidecar("cd34", "gone.png"));
  // Its object is a folder.
  write_file(root / "items/q1.q/assets/dir.png.mediaref", sidecar("ef56", "dir.png"));
  // A folder at the object's path does not satisfy the sidecar, and it is not reported as an
  // orphan either.
  fs::create_directories(media / "ef/ef56.png");
  // Stored under another extension: broken, and the stored object is an orphan too.
  write_file(root / "items/q2.q/assets/photo.jpg.mediaref", sidecar("9a9a", "photo.jpg"));
  // The expected path is built from the first two characters of the hash, the hash, and the
  // extension of the original name: 9a9a with photo.jpg gives 9a/9a9a.jpg, which this .png does
  // not match.
  write_file(media / "9a/9a9a.png", "png");
  // Malformed and unreadable sidecars.
  write_file(root / "items/q2.q/assets/bad.png.mediaref", "hash: ab12\n");
  // The byte 0xe9 followed by a line feed is not valid UTF-8, so reading fails before the header
  // is judged. The issue therefore carries a read error and not the header message of bad.png.
  write_file(root / "items/q2.q/assets/latin.png.mediaref", "%%KOVRIN-MEDIAREF\n\xe9\n");
  // Not sidecars / not looked at.
  write_file(root / "items/q2.q/assets/.mediaref", "junk");
  // Lies beside the assets folder and not inside it, so its junk content raises no issue.
  write_file(root / "items/q2.q/a.png.mediaref", "junk");
  write_file(media / "loose.png", "not in a sub-folder");
  write_file(media / "00/.hidden", "no extension");  // hash ".hidden"
  // A question folder without the ".q" suffix is still looked into.
  write_file(root / "items/Q3/assets/z.png.mediaref", sidecar("7777", "z.png"));

  // Kept in its original order, because the last check depends on it.
  auto issues = check_shared_integrity(root);
  const auto p = [&](const char* rel) { return root / rel; };
  EXPECT_EQ(
      sorted(issues),
      sorted({
          {Kind::Broken, p("items/q1.q/assets/gone.png.mediaref"),
           (media / "cd/cd34.png").string()},
          {Kind::Broken, p("items/q1.q/assets/dir.png.mediaref"), (media / "ef/ef56.png").string()},
          {Kind::Broken, p("items/q2.q/assets/photo.jpg.mediaref"),
           (media / "9a/9a9a.jpg").string()},
          {Kind::Broken, p("items/Q3/assets/z.png.mediaref"), (media / "77/7777.png").string()},
          {Kind::Invalid, p("items/q2.q/assets/bad.png.mediaref"),
           "E-MEDIAREF-HEADER: 缺 %%KOVRIN-MEDIAREF 头行"},
          {Kind::Invalid, p("items/q2.q/assets/latin.png.mediaref"),
           "读文件失败：" + std::make_error_code(std::errc::illegal_byte_sequence).message()},
          {Kind::Orphan, media / "9a/9a9a.png", "9a9a"},
          {Kind::Orphan, media / "00/.hidden", ".hidden"},
      }));
  // Every sidecar issue comes before the first orphan.
  auto first_orphan = std::find_if(issues.begin(), issues.end(),
                                   [](const auto& i) { return i.kind == Kind::Orphan; });
  // Works on the unsorted list: from the first orphan to the end there may be nothing but orphans.
  EXPECT_TRUE(std::all_of(first_orphan, issues.end(),
                          [](const auto& i) { return i.kind == Kind::Orphan; }));
}

TEST(SharedIntegrity, FifoSidecarIsNotReadAndDoesNotBlock) {
  TempDir tmp;
  const fs::path assets = tmp.path() / "items/q.q/assets";
  fs::create_directories(assets);
  // With no writer on the FIFO, opening it for reading would hang the test. The entry is expected
  // to be skipped silently, not reported as invalid.
  ASSERT_EQ(::mkfifo((assets / "p.png.mediaref").c_str(), 0644), 0);
  EXPECT_TRUE(check_shared_integrity(tmp.path()).empty());
}

TEST(SharedMigrationCandidates, VideoAlwaysAudioFromTenMebibytes) {
  TempDir tmp;
  const fs::path items = tmp.path() / "items";
  // Only name and length matter to the rule, so the file is created empty and then stretched,
  // without writing megabytes of content.
  auto sized = [](const fs::path& p, std::uintmax_t n) {
    write_file(p, "");
    fs::resize_file(p, n);
  };
  sized(items / "q1.q/assets/clip.mp4", 1);
  // One byte under the limit stays in the question, while Big.FLAC at exactly the limit is listed,
  // which also shows that the extension's case does not matter. The image is three times the limit
  // and still stays.
  sized(items / "q1.q/assets/small.mp3", app::kSharedAudioMinBytes - 1);
  sized(items / "q1.q/assets/Big.FLAC", app::kSharedAudioMinBytes);
  sized(items / "q1.q/assets/huge.png", app::kSharedAudioMinBytes * 3);
  // A sidecar, a name without an extension and a name that is only ".mp4" are all passed over.
  sized(items / "q1.q/assets/clip.mp4.mediaref", 10);
  sized(items / "q1.q/assets/noext", 10);
  sized(items / "q1.q/assets/.mp4", 10);
  // None of these three folders yields a question id: the suffix is in upper case, missing, or has
  // no id in front of it.
  sized(items / "X.Q/assets/clip.mp4", 1);
  sized(items / "q/assets/clip.mp4", 1);
  sized(items / ".q/assets/clip.mp4", 1);
  fs::create_directories(items / "q1.q/assets/folder.mp4");
  // The link points at a file that is listed, yet must not be listed a second time under its own
  // name.
  fs::create_symlink(items / "q1.q/assets/clip.mp4", items / "q1.q/assets/link.mp4");

  auto got = list_shared_migration_candidates(tmp.path());
  // Capital letters sort before small ones here, so Big.FLAC comes before clip.mp4.
  std::sort(got.begin(), got.end(),
            [](const auto& a, const auto& b) { return a.logical_name < b.logical_name; });
  EXPECT_EQ(got, (std::vector<SharedMigrationCandidate>{
                     {"q1", "Big.FLAC", items / "q1.q/assets/Big.FLAC", app::kSharedAudioMinBytes},
                     {"q1", "clip.mp4", items / "q1.q/assets/clip.mp4", 1},
                 }));
}

// --- through the program ---

TEST(LibraryMode, EmptyRootReportsOkForBoth) {
  // The root has neither an items nor a shared folder, which counts as nothing to report. Its name
  // appears twice because each report prints its own heading.
  TempDir tmp;
  fs::create_directories(tmp.path() / "lib");
  auto r = run_kovrin({"lint", "--check-shared", "--migrate-media", "lib"}, {tmp.path(), {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\x1b[1mlib\x1b[0m\n  \x1b[32m✓ shared/media/ 完整性 OK\x1b[0m\n"
            "\x1b[1mlib\x1b[0m\n  \x1b[32m✓ 无需迁移\x1b[0m\n");
  EXPECT_EQ(r.err, "");
}

TEST(LibraryMode, HumanAndJsonReportsPerRoot) {
  TempDir tmp;
  // The sidecar names cd34 and the store holds only ab12, so this one library has a broken
  // reference and an orphan at once.
  write_file(tmp.path() / "lib/items/q1.q/assets/gone.png.mediaref", sidecar("cd34", "gone.png"));
  write_file(tmp.path() / "lib/shared/media/ab/ab12.png", "png");
  write_file(tmp.path() / "lib/items/q1.q/assets/v.webm", "v");

  auto h = run_kovrin({"lint", "--check-shared", "--migrate-media", "lib"}, {tmp.path(), {}});
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.out,
            "\x1b[1mlib\x1b[0m\n"
            "  \x1b[31mBROKEN\x1b[0m  lib/items/q1.q/assets/gone.png.mediaref → 缺 "
            "lib/shared/media/cd/cd34.png\n"
            "  \x1b[33mORPHAN\x1b[0m  lib/shared/media/ab/ab12.png（hash=ab12 无 .mediaref 引用）\n"
            "\x1b[1mlib\x1b[0m  \x1b[36m1 项本应入 shared/（dry-run）\x1b[0m\n"
            "  · v.webm @ q1 (1 bytes) → 应移入 shared/media/\n"
            "\n以上为 dry-run 报告，本工具与桌面 App 目前都没有自动迁移入口。\n");

  // `migrate` with the flags turned round must give the same reports, with the integrity line
  // still first.
  auto j = run_kovrin({"migrate", "--json", "--migrate-media", "--check-shared", "lib"},
                      {tmp.path(), {}});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out,
            R"([{"lib":"lib","kind":"broken","mediaref":"lib/items/q1.q/assets/gone.png.mediaref",)"
            R"("expected":"lib/shared/media/cd/cd34.png"},)"
            R"({"lib":"lib","kind":"orphan_shared","shared":"lib/shared/media/ab/ab12.png",)"
            R"("hash":"ab12"}])"
            "\n"
            R"([{"lib":"lib","question_id":"q1","logical_name":"v.webm",)"
            R"("current":"lib/items/q1.q/assets/v.webm","size":1}])"
            "\n");
}

TEST(LibraryMode, BadRootsAreReportedAndTheRestStillRun) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "ok");
  write_file(tmp.path() / "file", "x");
  // The first root does not exist and the second is a regular file; both get the same message. The
  // third still prints its empty list, but the status stays 1.
  auto r =
      run_kovrin({"lint", "--json", "--check-shared", "missing", "file", "ok"}, {tmp.path(), {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "路径不是目录：missing\n路径不是目录：file\n");
  EXPECT_EQ(r.out, "[]\n");
}

TEST(LibraryMode, CandidatesAloneDoNotFailAndNothingIsLintedOrWritten) {
  TempDir tmp;
  write_file(tmp.path() / "lib/items/q1.q/assets/v.mp4", "v");
  // A byte order mark and a CRLF line end give `--fix --write` something to change if the source
  // were linted; the final comparison shows that it was left alone.
  const std::string bom_source = "\xEF\xBB\xBF\r\n";
  write_file(tmp.path() / "lib/items/q1.q/source.kvq", bom_source);
  auto r = run_kovrin({"lint", "--migrate-media", "--fix", "--write", "--json", "lib"},
                      {tmp.path(), {}});
  // A file that belongs in the store is no failure, unlike an integrity issue.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"([{"lib":"lib","question_id":"q1","logical_name":"v.mp4",)"
                   R"("current":"lib/items/q1.q/assets/v.mp4","size":1}])"
                   "\n");
  EXPECT_EQ(read_file(tmp.path() / "lib/items/q1.q/source.kvq"), bom_source);
}

}  // namespace
}  // namespace kovrin::cli
