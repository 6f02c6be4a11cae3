#include "app/library/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/db/testing/held_database.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "base/clock.hpp"
#include "base/testing/folder_read_fault.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::split_lines;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kT0 = 1700000000;

std::vector<std::string> snapshot_names(const fs::path& library) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(library / ".index" / "snapshot"))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  fs::path lib() const { return tmp.path() / "lib"; }
  TempDir tmp;
};

TEST_F(SnapshotTest, ArchivesExactlyTheQuestionFilesReadableByTarAndBsdtar) {
  const std::string long_dir(120, 'd');
  const std::string long_name = long_dir + "/" + std::string(25, 'n') + ".kvq";  // 150 bytes
  ASSERT_EQ(long_name.size(), 150u);
  write_file(lib() / "items" / "065wzsb800c1s.q" / "source.kvq", "q1");
  write_file(lib() / long_name, "long");
  write_file(lib() / "数学" / "函数.kvq", "中文");
  write_file(lib() / "a.kvq", "top");
  // Not archived:
  write_file(lib() / "_draft.kvq", "x");
  write_file(lib() / "upper.KVQ", "x");
  write_file(lib() / "notes.txt", "x");
  write_file(lib() / ".index" / "x.kvq", "x");
  write_file(lib() / ".hidden" / "x.kvq", "x");
  write_file(lib() / "node_modules" / "x.kvq", "x");
  write_file(lib() / "target" / "x.kvq", "x");
  write_file(tmp.path() / "outside.kvq", "x");
  fs::create_symlink(tmp.path() / "outside.kvq", lib() / "link.kvq");
  fs::create_directory_symlink(tmp.path(), lib() / "linked-dir");
  // A fixed modification time that the header must carry.
  fs::last_write_time(lib() / "a.kvq", fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_seconds(std::chrono::seconds(kT0))));

  ScopedFakeClock clock(kT0 * 1000);
  auto archive = snapshot_library(lib());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(*archive, lib() / ".index" / "snapshot" / "00000000001700000000.tar.gz");
  EXPECT_EQ(read_file(lib() / ".index" / ".last-snapshot"), "1700000000");

  // In the walk's order: siblings sorted by path.
  const std::vector<std::string> want = {"a.kvq", long_name, "items/065wzsb800c1s.q/source.kvq",
                                         "数学/函数.kvq"};
  auto tar = run_command("tar -tzf " + shell_quote(*archive));
  ASSERT_EQ(tar.status, 0) << tar.output;
  EXPECT_EQ(split_lines(tar.output), want);
  auto bsd = run_command("bsdtar -tf " + shell_quote(*archive));
  ASSERT_EQ(bsd.status, 0) << bsd.output;
  EXPECT_EQ(split_lines(bsd.output), want);
  auto verbose = run_command("TZ=UTC tar --full-time -tvzf " + shell_quote(*archive));
  ASSERT_EQ(verbose.status, 0) << verbose.output;
  EXPECT_NE(verbose.output.find("-rw-r--r-- "), std::string::npos) << verbose.output;
  EXPECT_NE(verbose.output.find("2023-11-14 22:13:20 a.kvq"), std::string::npos) << verbose.output;

  // The long name travels in a GNU long-name record, not in a pax header.
  auto gnu = run_command("gzip -dc " + shell_quote(*archive) + " | grep -ac '././@LongLink'");
  EXPECT_EQ(gnu.output, "1\n");
  auto pax = run_command("gzip -dc " + shell_quote(*archive) + " | grep -ac 'PaxHeader'");
  EXPECT_EQ(pax.output, "0\n");

  // The gzip header: no name, time 0, extra flags 0, operating system 255.
  EXPECT_EQ(read_file(*archive).substr(0, 10),
            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // Contents come back byte for byte.
  fs::create_directories(tmp.path() / "out");
  auto x =
      run_command("tar -xzf " + shell_quote(*archive) + " -C " + shell_quote(tmp.path() / "out"));
  ASSERT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(read_file(tmp.path() / "out" / long_name), "long");
  EXPECT_EQ(read_file(tmp.path() / "out" / "数学" / "函数.kvq"), "中文");
  // Nothing but the archive is left in the snapshot folder.
  EXPECT_EQ(snapshot_names(lib()), std::vector<std::string>{"00000000001700000000.tar.gz"});
}

// A question file that is a hard link to the library's index looks like any question file to
// the walk: it is left out unopened, the rest is archived, and the connection that has the
// index open keeps its locks.
TEST_F(SnapshotTest, AQuestionFileThatIsTheIndexIsLeftOutUnopened) {
  test_support::HeldDatabase db(lib() / ".index" / "lib.db");
  write_file(lib() / "items" / "k1.q" / "source.kvq", "q1");
  fs::create_directories(lib() / "items" / "k2.q");
  fs::create_hard_link(db.path(), lib() / "items" / "k2.q" / "source.kvq");
  fs::create_hard_link(db.wal(), lib() / "items" / "k3.kvq");
  auto archive = snapshot_library(lib());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(split_lines(run_command("tar -tzf " + shell_quote(*archive)).output),
            std::vector<std::string>{"items/k1.q/source.kvq"});
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST_F(SnapshotTest, LibraryWithoutQuestionsGetsAnEmptyArchive) {
  fs::create_directories(lib());
  ScopedFakeClock clock(42'000);
  auto archive = snapshot_library(lib());
  ASSERT_TRUE(archive.has_value()) << archive.error();
  auto raw =
      run_command("gzip -dc " + shell_quote(*archive) + " | od -An -v -tx1 | tr -d ' \\n' | wc -c");
  EXPECT_EQ(raw.output, "2048\n");  // 1024 zero bytes, two hex digits each
  auto zeros = run_command("gzip -dc " + shell_quote(*archive) + " | tr -d '\\000' | wc -c");
  EXPECT_EQ(zeros.output, "0\n");
  EXPECT_EQ(read_file(lib() / ".index" / ".last-snapshot"), "42");
}

TEST_F(SnapshotTest, EleventhSnapshotRemovesTheOldestAndLeavesOtherFiles) {
  write_file(lib() / "q.kvq", "q");
  write_file(lib() / ".index" / "snapshot" / "notes.tar.gz", "mine");
  write_file(lib() / ".index" / "snapshot" / "123.tar.gz", "mine");
  ScopedFakeClock clock(0);
  for (int i = 0; i < 11; ++i) {
    clock.set((kT0 + i * 60) * 1000);
    ASSERT_TRUE(snapshot_library(lib()).has_value());
  }
  auto names = snapshot_names(lib());
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "00000000001700000060.tar.gz");  // the first one is gone
  EXPECT_EQ(names[9], "00000000001700000600.tar.gz");
  EXPECT_EQ(names[10], "123.tar.gz");
  EXPECT_EQ(names[11], "notes.tar.gz");
}

TEST_F(SnapshotTest, SecondSnapshotInTheSameSecondIsNamedByThatSecond) {
  write_file(lib() / "a.kvq", "a");
  ScopedFakeClock clock(kT0 * 1000);
  auto first = snapshot_library(lib());
  ASSERT_TRUE(first.has_value());
  write_file(lib() / "b.kvq", "b");
  auto second = snapshot_library(lib());
  ASSERT_TRUE(second.has_value());
  // Named as the marker says it was made; the newer archive of the second replaced the older.
  EXPECT_EQ(second->filename(), "00000000001700000000.tar.gz");
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(snapshot_names(lib()), std::vector<std::string>{"00000000001700000000.tar.gz"});
  EXPECT_EQ(split_lines(run_command("tar -tzf " + shell_quote(*second)).output),
            (std::vector<std::string>{"a.kvq", "b.kvq"}));
  EXPECT_EQ(read_file(lib() / ".index" / ".last-snapshot"), "1700000000");
}

TEST_F(SnapshotTest, RetentionPassesOverAnEntryItCannotRead) {
  write_file(lib() / "q.kvq", "q");
  const fs::path folder = lib() / ".index" / "snapshot";
  // Wherever the failed read falls, the listing goes on: the oldest two of twelve go.
  for (int failing_read : {0, 1, 6}) {
    fs::remove_all(folder);
    for (int i = 1; i <= 11; ++i) write_file(folder / fmt::format("{:020}.tar.gz", i), "old");
    ScopedFakeClock clock(kT0 * 1000);
    kovrin::testing::ScopedFolderReadFault fault(folder, failing_read);
    auto archive = snapshot_library(lib());
    EXPECT_TRUE(archive.has_value()) << failing_read << ": " << archive.error();
    EXPECT_EQ(fault.given(), 1) << failing_read;
    auto names = snapshot_names(lib());
    EXPECT_EQ(names.size(), 10u) << failing_read;
    EXPECT_EQ(names.front(), "00000000000000000003.tar.gz") << failing_read;
    EXPECT_EQ(names.back(), "00000000001700000000.tar.gz") << failing_read;
  }
}

TEST_F(SnapshotTest, StartingFolderIsSubjectToTheWalkRules) {
  write_file(tmp.path() / ".hidden-lib" / "q.kvq", "q");
  write_file(tmp.path() / "real" / "q.kvq", "q");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "via-link");
  for (const fs::path& root : {tmp.path() / ".hidden-lib", tmp.path() / "via-link"}) {
    auto archive = snapshot_library(root);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_EQ(run_command("tar -tzf " + shell_quote(*archive)).output, "") << root;
  }
  // The folder's name is judged without trailing separators and "." components.
  const struct {
    fs::path root;
    std::string entries;
  } spellings[] = {
      {tmp.path() / ".hidden-lib" / "", ""},
      {tmp.path() / ".hidden-lib" / ".", ""},
      {tmp.path() / "real" / ".", "q.kvq\n"},
      {tmp.path() / "real" / "", "q.kvq\n"},
  };
  for (const auto& s : spellings) {
    auto archive = snapshot_library(s.root);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_EQ(run_command("tar -tzf " + shell_quote(*archive)).output, s.entries) << s.root;
  }
}

TEST_F(SnapshotTest, SnapshotNowMessages) {
  const fs::path missing = tmp.path() / "missing";
  auto absent = snapshot_now(missing.string());
  ASSERT_FALSE(absent.has_value());
  const auto& a = testing::as_command(absent.error());
  EXPECT_EQ(a.code, "E-CMD-IO");
  EXPECT_EQ(a.message_key, "errors.cmd.io");
  EXPECT_EQ(a.detail, "题库路径不存在：" + missing.string());

  // The snapshot folder cannot be made: a file sits where .index should be.
  write_file(lib() / ".index", "not a folder");
  auto r = snapshot_now(lib().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::as_command(r.error()).code, "E-CMD-IO");
  EXPECT_TRUE(testing::as_command(r.error()).detail.starts_with("快照失败："))
      << testing::as_command(r.error()).detail;

  fs::remove(lib() / ".index");
  write_file(lib() / "q.kvq", "q");
  auto ok = snapshot_now(lib().string());
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->is_string());
  EXPECT_TRUE(fs::exists(ok->as_string()));
}

}  // namespace
}  // namespace kovrin::app
