/*
 * Exercises the atomic writers, the create-only writers and the readers on real files in temporary
 * folders. The usual pattern is to write, provoke a success or failure, then read the target back
 * and list the whole folder, because a leftover temporary file shows only in the listing. Failures
 * are produced through the system itself: missing folders, a folder as the target, file-size
 * limits and links. Those limits apply to the whole process, so they are lifted before the results
 * are checked.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/file_size_limit.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin {
namespace {
namespace fs = std::filesystem;

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// forgotten ".source.tmp-..." file makes a comparison fail.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// value() throws when the read failed, so a missing file fails the test and does not pass as empty
// text.
std::string read(const fs::path& p) { return read_file_bytes(p).value(); }

// The counter value at the end of a temporary name.
std::uint64_t counter_of(const fs::path& p) {
  std::string name = p.filename().string();
  // The counter is the last part of the name, so the text after the final dash is enough: "7" in
  // ".a.tmp-1-7".
  return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST(AtomicFile, TemporaryNames) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path target;
    fs::path expected_prefix;
  } cases[] = {
      {"items/a1b2.q/source.kvq", "items/a1b2.q/.source.tmp-" + pid + "-"},
      {".gitignore", "..gitignore.tmp-" + pid + "-"},
      {"archive.tar.gz", ".archive.tar.tmp-" + pid + "-"},
      {"dir/README", "dir/.README.tmp-" + pid + "-"},
      {"dir/", "dir/.kv.tmp-" + pid + "-"},
      {"dir/..", "dir/.kv.tmp-" + pid + "-"},
      {"dir/\xff.txt", "dir/.kv.tmp-" + pid + "-"},
  };
  for (const Case& c : cases) {
    std::string got = temp_path_beside(c.target).string();
    // The counter depends on what ran earlier in the process, so only the part up to the dash
    // before it is compared.
    EXPECT_EQ(got.substr(0, c.expected_prefix.string().size()), c.expected_prefix.string())
        << c.target;
  }
}

TEST(AtomicFile, ConsecutiveTemporaryNamesDrawConsecutiveCounters) {
  fs::path a = temp_path_beside("items/x/source.kvq");
  fs::path b = temp_path_beside("items/x/source.kvq");
  // The exact step of one holds because nothing else draws a temporary name between the two calls.
  EXPECT_EQ(counter_of(b), counter_of(a) + 1);
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path target = dir.path() / "source.kvq";
};

TEST_F(AtomicFileTest, WriteCreatesThenReplacesWholeContent) {
  ASSERT_TRUE(write_file_atomic(target, "a much longer first version\n"));
  EXPECT_EQ(read(target), "a much longer first version\n");
  // The second text is shorter than the first, so bytes left over from the old version would show.
  ASSERT_TRUE(write_file_atomic(target, "v2"));
  EXPECT_EQ(read(target), "v2");
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"source.kvq"});
}

TEST_F(AtomicFileTest, APrivateModeHoldsForTheTemporaryFileAndTheTarget) {
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // The old target is readable by others, so the 0600 seen at the end must come from the new file
  // and not from the one it replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  auto temp = write_temp_beside(target, "secret", 0600);
  ASSERT_TRUE(temp);
  struct stat st {};
  ASSERT_EQ(::stat(temp->c_str(), &st), 0);
  // Checked on the temporary file too, since the secret is already on disk under that name before
  // the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(replace_file(*temp, target));
  ASSERT_TRUE(write_file_atomic(target, "secret 2", 0600));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(target), "secret 2");
}

TEST_F(AtomicFileTest, ReadOnlyTargetIsReplacedAndBecomesWritable) {
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  // Works on a 0444 target because a rename needs write permission on the folder, not on the file
  // it replaces.
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(AtomicFileTest, MissingFolderGivesNotFoundAndLeavesNothing) {
  auto r = write_file_atomic(dir.path() / "missing" / "a.kvq", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  // No test step has created target yet, so here it stands for a missing source while the
  // destination folder exists.
  auto c = copy_file_atomic(target, dir.path() / "b.kvq");  // the source does not exist
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(AtomicFileTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  fs::path folder = dir.path() / "folder";
  // A file cannot be renamed over a folder, so the write gets as far as the rename and fails
  // there, with the temporary file already complete.
  fs::create_directories(folder / "inside");
  auto r = write_file_atomic(folder, "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_EQ(entries(folder), std::vector<std::string>{"inside"});

  ASSERT_TRUE(write_file_atomic(target, "src"));
  auto c = copy_file_atomic(target, folder);
  ASSERT_FALSE(c);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "source.kvq"}));
}

// A write that the system cuts short (here by a file-size limit, as a full disk would) leaves
// the old target as it was and no temporary file, and reports the system's error.
TEST_F(AtomicFileTest, FailingWriteKeepsOldTargetAndLeavesNoTemporary) {
  ASSERT_TRUE(write_file_atomic(target, "old content"));
  fs::path source = dir.path() / "big.bin";
  ASSERT_TRUE(write_file_atomic(source, std::string(64 * 1024, 'b')));

  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again. 64 KiB against 4096 bytes
  // fails in both calls; the copy already fails on its first 8192-byte buffer.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = write_file_atomic(target, std::string(64 * 1024, 'n'));
  auto c = copy_file_atomic(source, target);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous_handler);

  // The checks wait until the limit and the handler are restored, since a failed ASSERT returns at
  // once and would leave them set for later tests.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::file_too_large);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::file_too_large);
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"big.bin", "source.kvq"}));
}

TEST_F(AtomicFileTest, CopyStreamsExactBytes) {
  // The sizes sit around the 8192-byte copy buffer: nothing to read, one exact fill, and 3 * 8192
  // + 17 = 24593 bytes, which ends in a piece of 17.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one buffer", std::string(8192, 'x')},
      {"several buffers and a tail",
       [] {
         std::string s;
         // 31 is odd, so the low byte runs through all 256 values, zero bytes included, before it
         // repeats; a copy that treated the data as text would be caught.
         for (int i = 0; i < 3 * 8192 + 17; ++i) s.push_back(static_cast<char>(i * 31));
         return s;
       }()},
  };
  for (const Case& c : cases) {
    fs::path src = dir.path() / "src.bin";
    fs::path dst = dir.path() / "dst.pdf";
    ASSERT_TRUE(write_file_atomic(src, c.bytes));
    ASSERT_TRUE(write_file_atomic(dst, "previous"));
    ASSERT_TRUE(copy_file_atomic(src, dst)) << c.name;
    EXPECT_EQ(read(dst), c.bytes) << c.name;
    EXPECT_EQ(read(src), c.bytes) << c.name;
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst.pdf", "src.bin"}));
}

TEST_F(AtomicFileTest, TempThenReplaceInTwoSteps) {
  ASSERT_TRUE(write_file_atomic(target, "old"));
  auto tmp = write_temp_beside(target, "staged");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->parent_path(), dir.path());
  EXPECT_EQ(read(*tmp), "staged");
  // Until the rename both files exist side by side, each with its own content.
  EXPECT_EQ(read(target), "old");  // untouched until the rename
  ASSERT_TRUE(replace_file(*tmp, target));
  EXPECT_EQ(read(target), "staged");
  EXPECT_FALSE(fs::exists(*tmp));
}

TEST_F(AtomicFileTest, ConcurrentWritersLeaveOneWholeVersion) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::string> versions;
  // Each version repeats one letter of its own, so a file mixed from two writers equals none of
  // them.
  for (int t = 0; t < kThreads; ++t) versions.push_back(std::string(50000, char('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        if (!write_file_atomic(target, versions[t])) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = read(target);
  // Which thread renames last is open, so any whole version is accepted.
  EXPECT_NE(std::find(versions.begin(), versions.end(), got), versions.end());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"source.kvq"});
}

// A process id that no process has now: a child that has exited and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  // _exit leaves the child without running the exit handlers it inherited from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The wait has reaped the child; an unreaped one would still occupy its process id.
  return child;
}

TEST(AtomicFileSweep, TemporariesOfGoneWritersGoAtTheFolderFirstRewrite) {
  testing::TempDir dir;
  const pid_t gone = gone_pid();
  const std::string stale = ".a.tmp-" + std::to_string(gone) + "-3";
  // Carries this process's own id, so it stands for a write still under way in another thread; the
  // high counter keeps it clear of the names drawn here.
  const std::string live = ".a.tmp-" + std::to_string(::getpid()) + "-999999";
  const std::string init = ".a.tmp-1-7";  // a process that is alive and not ours
  // The last three names do not fit the pattern: ".notes.tmp" has no process id, ".b.tmp-x-1" has
  // "x" in its place, and "a.tmp-5-5" lacks the leading dot.
  for (const std::string& name : {stale, live, init, std::string(".notes.tmp"),
                                  std::string(".b.tmp-x-1"), std::string("a.tmp-5-5")})
    testing::write_file(dir.path() / name, "x");
  // Confirms that the setup did not trigger the sweep itself, which runs once per folder and would
  // then be used up before the write below.
  ASSERT_TRUE(fs::exists(dir.path() / stale));
  ASSERT_TRUE(write_file_atomic(dir.path() / "a.kvq", "new"));
  const auto left = entries(dir.path());
  EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0);
  for (const std::string& kept : {live, init, std::string(".notes.tmp"), std::string(".b.tmp-x-1"),
                                  std::string("a.tmp-5-5"), std::string("a.kvq")})
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
}

TEST_F(AtomicFileTest, PrefixReadStopsAtItsLimit) {
  std::string big(200000, 'x');
  // A mark at each 997th byte (a, j, s, b, ...) makes stretches of the file differ, so a prefix
  // taken from the wrong offset would not match.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomic(target, big));
  // Pairs of limit and expected length. Limits up to the file's 200000 bytes are met exactly;
  // 200001 and 1 << 30 give the whole file and no error.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0},           {1, 1},           {65536, 65536},   {65537, 65537},
      {199999, 199999}, {200000, 200000}, {200001, 200000}, {1 << 30, 200000},
  };
  for (const auto& [limit, want] : cases) {
    auto got = read_file_prefix(target, limit);
    ASSERT_TRUE(got) << limit;
    EXPECT_EQ(*got, big.substr(0, want)) << limit;
  }
  // A device (one without an end among them) is never opened as a file.
  auto endless = read_file_prefix("/dev/zero", 262145);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), std::error_code(kRefusedNotRegular, file_refusal_category()));
  EXPECT_EQ(read_file_prefix(dir.path() / "missing", 10).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // A folder has its own error and is not reported as the refusal that a device gets.
  EXPECT_EQ(read_file_prefix(dir.path(), 10).error(),
            std::make_error_code(std::errc::is_a_directory));
}

TEST(CreateFileNoReplace, NothingExistingIsReplacedAndNoTemporaryFileStays) {
  kovrin::testing::TempDir dir;
  const fs::path target = dir.path() / "source.kvq";
  ASSERT_TRUE(create_file_no_replace(target, "one"));
  auto again = create_file_no_replace(target, "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  // The link points to nothing, so a test that follows links would call the path free; the name
  // itself is taken and that is what counts.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.kvq");
  EXPECT_EQ(create_file_no_replace(dir.path() / "link.kvq", "x").error(), std::errc::file_exists);
  EXPECT_EQ(read(target), "one");
  // The two entries are source.kvq and the link, so both refused calls removed their temporary
  // files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteFileSynced, CreatesNewFilesOnly) {
  kovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "t.json";
  ASSERT_TRUE(write_file_synced(p, "first"));
  EXPECT_EQ(kovrin::testing::read_file(p), "first");
  // The bytes "first" checked next show that the refusal came before anything was opened for
  // writing.
  EXPECT_EQ(write_file_synced(p, "second").error(), std::errc::file_exists);
  EXPECT_EQ(kovrin::testing::read_file(p), "first");
  // A link at the path is not followed, and its target stays as it was.
  kovrin::testing::write_file(dir.path() / "target", "target bytes");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_EQ(write_file_synced(dir.path() / "link", "x").error(), std::errc::file_exists);
  EXPECT_EQ(kovrin::testing::read_file(dir.path() / "target"), "target bytes");
  EXPECT_EQ(write_file_synced(dir.path() / "no/such/folder.json", "x").error(),
            std::errc::no_such_file_or_directory);
}

TEST(WriteFileSynced, FailedWriteKeepsOrRemovesTheNewFile) {
  kovrin::testing::TempDir dir;
  const std::string bytes(10000, 'b');
  {
    // The limit object lives only in this inner block, so the checks after it run without the
    // limit.
    kovrin::testing::ScopedFileSizeLimit limit(100);
    EXPECT_EQ(write_file_synced(dir.path() / "kept", bytes).error(), std::errc::file_too_large);
    EXPECT_EQ(write_file_synced(dir.path() / "removed", bytes, OnFailure::remove_created).error(),
              std::errc::file_too_large);
  }
  // The system accepts the first 100 of the 10000 bytes and refuses the rest, so the kept file is
  // exactly as long as the limit.
  EXPECT_EQ(kovrin::testing::read_file(dir.path() / "kept").size(), 100u);
  EXPECT_FALSE(fs::exists(dir.path() / "removed"));
}

}  // namespace
}  // namespace kovrin
