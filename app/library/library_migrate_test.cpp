/*
 * Runs whole migrations on small libraries in a temporary directory and compares the trees on disk
 * before and after. Descriptor and folder operations come from a fake, which also records the
 * trees it is given to write. Failures are provoked by an occupied target, the fault hook, a child
 * process that exits in mid-swap and a lock already held. The last two tests call the verification
 * step directly on hand-made trees.
 */
#include "app/library/library_migrate.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/library/migration_lock.hpp"
#include "app/library/testing/library_fixtures.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibraryFiles;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// `subject_line` goes in verbatim before the end marker, so it must be empty or end with its own
// line feed.
std::string question(const std::string& id, const std::string& subject_line) {
  return "%%KOVRIN-META v=0.1\n%% id: " + id + "\n%% type: 解答题\n" + subject_line +
         "%%END-META\n\\begin{question}\n题 " + id + "\n\\end{question}\n";
}

// An old flat library: questions anywhere in the tree, pictures in assets/<META id>.
void make_old_library(const fs::path& root) {
  // Schema "0.1" is what makes the library eligible for migration.
  testing::write_fake_descriptor(root, testing::sample_meta("0.1"));
  write_file(root / "数学" / "函数" / "001.kvq", question("q-1", ""));  // subject from the path
  write_file(root / "002.kvq", question("q-2", "%% subject: 物理\n"));
  write_file(root / "003.kvq", question("q-3", "%% subject: 数学\n"));
  write_file(root / "assets" / "q-1" / "fig.png", "png bytes");
  write_file(root / "shared" / "media" / "ab" / "abcd.png", "shared bytes");
  write_file(root / "exams" / "e1.json", "{\"exam\":1}");
  // Stands for data that the migration leaves out; the first test checks that it does not reach
  // the new library.
  write_file(root / ".index" / "lib.db", "derived");
}

std::vector<fs::path> sources_below(const fs::path& root) {
  std::vector<fs::path> out = migrated_question_files(root / "items");
  return out;
}

class LibraryMigrateTest : public ::testing::Test {
 protected:
  // The hook is process-wide, so one left installed would also fire in later tests.
  void TearDown() override { set_migration_fault_hook(nullptr); }

  // A copy of the library as it was, to compare trees with afterwards.
  fs::path keep_original(const fs::path& lib) {
    // The name is fixed, so a test can take only one such copy. It matches none of the prefixes
    // searched for beside the library.
    fs::path copy = tmp.path() / "original-copy";
    // Links are copied as links, so the copy keeps the shape of the original.
    fs::copy(lib, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return copy;
  }
  static void expect_same_tree(const fs::path& a, const fs::path& b) {
    // diff exits with 0 only when the trees match; its output names the differences when they do
    // not.
    auto r = run_command("diff -r " + shell_quote(a) + " " + shell_quote(b));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // The staging directory a run used: same suffix as its backup.
  static fs::path staging_of(const MigrateLibraryResult& r) {
    // "m.library.v0.1-backup-S" becomes "m.library.migrating-S". The name is rebuilt because the
    // directory itself is gone after a successful run.
    std::string name = r.backup_path.filename().string();
    std::size_t at = name.find(".v0.1-backup-");
    return r.backup_path.parent_path() / (name.substr(0, at) + ".migrating-" +
                                          name.substr(at + std::string(".v0.1-backup-").size()));
  }
  std::vector<std::string> siblings_of(const std::string& prefix) {
    std::vector<std::string> out;
    // Directory order is unspecified, so callers rely on the number of matches, or on the single
    // entry after checking that there is one.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }

  // Members are initialised in declaration order, and `ops` is built from `files`, so `files` has
  // to stay above it.
  TempDir tmp;
  FakeLibraryFiles files;
  LibraryFileOps ops = files.ops();
};

// A name that already ends in ".library" keeps its path, so the new library lands exactly where
// the old one was.
TEST_F(LibraryMigrateTest, LibraryNamedDotLibraryIsMigratedInPlace) {
  const fs::path lib = tmp.path() / "高一.library";
  make_old_library(lib);
  const fs::path original = keep_original(lib);

  MigrationOutcome out = migrate_library_structure(lib, ops);
  auto* done = std::get_if<MigrateLibraryResult>(&out);
  ASSERT_NE(done, nullptr) << coded_error_text(std::get<MigrationFailed>(out).error);
  EXPECT_EQ(done->new_lib_root, lib);
  EXPECT_EQ(done->questions_processed, 3u);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(done->warnings.empty()) << done->warnings.front();
  EXPECT_TRUE(done->backup_path.filename().string().starts_with("高一.library.v0.1-backup-"));
  EXPECT_EQ(done->backup_path.parent_path(), tmp.path());

  // The old library is kept whole in the backup.
  expect_same_tree(done->backup_path, original);
  // The new one: schema 0.2, every other descriptor key unchanged, three question folders.
  LibraryMeta meta = ops.read_library(lib).value();
  LibraryMeta want = testing::sample_meta("0.2");
  EXPECT_EQ(meta, want);
  auto sources = sources_below(lib);
  ASSERT_EQ(sources.size(), 3u);
  // Two levels up must be "items": each question sits in its own folder directly below it, however
  // deep it was before.
  for (const fs::path& s : sources) {
    EXPECT_EQ(s.filename(), "source.kvq");
    EXPECT_EQ(s.parent_path().parent_path(), lib / "items");
  }
  EXPECT_EQ(read_file(lib / "shared" / "media" / "ab" / "abcd.png"), "shared bytes");
  EXPECT_EQ(read_file(lib / "exams" / "e1.json"), "{\"exam\":1}");
  EXPECT_FALSE(fs::exists(lib / ".index"));

  // One folder per chapter, in byte order of the text ("数" < "物"), items in input order.
  ASSERT_EQ(files.written_trees.size(), 1u);
  const FolderTree& tree = files.written_trees.begin()->second;
  // folders.json was written into the staging directory, before the swap, and reached its final
  // place with the rename.
  EXPECT_EQ(files.written_trees.begin()->first, staging_of(*done));
  ASSERT_EQ(tree.folders.size(), 2u);
  EXPECT_EQ(tree.folders[0].name, "数学");
  EXPECT_EQ(tree.folders[1].name, "物理");
  // 数学 gets q-1, whose subject comes from its path, and q-3, which names it; 物理 gets only q-2.
  EXPECT_EQ(tree.folders[0].items.size(), 2u);
  ASSERT_EQ(tree.folders[1].items.size(), 1u);
  // The ids listed in the tree must be the ones that name the question folders on disk, or the
  // entries would lead nowhere.
  EXPECT_TRUE(fs::exists(lib / "items" / (tree.folders[1].items[0] + ".q") / "source.kvq"));
  EXPECT_NE(tree.folders[0].id, tree.folders[1].id);
  EXPECT_EQ(tree.folders[0].id.size(), 13u);
  EXPECT_TRUE(fs::exists(lib / "folders.json"));

  // Only the backup and the lock file are left beside it.
  EXPECT_TRUE(siblings_of("高一.library.migrating-").empty());
  // The lock file stays behind after the lock is released, so its presence does not mean that a
  // migration is running.
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / ".高一.library.migrate.lock"));

  // Migrated once: the next run has nothing to do.
  EXPECT_TRUE(std::holds_alternative<MigrationNotNeeded>(migrate_library_structure(lib, ops)));
}

// Without the ".library" ending the target is a different path, so the old one is left empty once
// its content has moved to the backup.
TEST_F(LibraryMigrateTest, OtherNamesEndBesideTheOldPathAsDotLibrary) {
  const fs::path lib = tmp.path() / "math";
  make_old_library(lib);
  MigrationOutcome out = migrate_library_structure(lib, ops);
  auto* done = std::get_if<MigrateLibraryResult>(&out);
  ASSERT_NE(done, nullptr) << coded_error_text(std::get<MigrationFailed>(out).error);
  EXPECT_EQ(done->new_lib_root, tmp.path() / "math.library");
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_EQ(sources_below(done->new_lib_root).size(), 3u);
  EXPECT_TRUE(fs::exists(tmp.path() / ".math.migrate.lock"));
}

TEST_F(LibraryMigrateTest, CurrentLayoutIsNotMigrated) {
  const fs::path lib = tmp.path() / "m.library";
  make_old_library(lib);
  // Replaces only the descriptor: the tree still has the old flat shape, which shows that the
  // schema alone decides.
  testing::write_fake_descriptor(lib, testing::sample_meta("0.2"));
  const fs::path original = keep_original(lib);
  EXPECT_TRUE(std::holds_alternative<MigrationNotNeeded>(migrate_library_structure(lib, ops)));
  expect_same_tree(lib, original);
  // No lock file proves that the run ended at the first descriptor read, before locking.
  EXPECT_FALSE(fs::exists(tmp.path() / ".m.library.migrate.lock"));
}

// The reader's message comes through as it is, with no code in front, and is classed as a plain
// I/O error.
TEST_F(LibraryMigrateTest, MissingLibraryFailsWithTheReadersMessage) {
  MigrationOutcome out = migrate_library_structure(tmp.path() / "gone", ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(out));
  const AppError& error = std::get<MigrationFailed>(out).error;
  EXPECT_EQ(coded_error_text(error), "目录不存在：" + (tmp.path() / "gone").string());
  EXPECT_EQ(testing::as_command(error).message_key, "errors.cmd.io");
}

TEST_F(LibraryMigrateTest, EmptyLibraryMigratesUnlessQuestionsWereSkipped) {
  const fs::path empty = tmp.path() / "empty.library";
  // A descriptor and nothing else: zero questions without any warning is a legitimate result.
  testing::write_fake_descriptor(empty, testing::sample_meta("0.1"));
  MigrationOutcome ok = migrate_library_structure(empty, ops);
  ASSERT_TRUE(std::holds_alternative<MigrateLibraryResult>(ok));
  EXPECT_EQ(std::get<MigrateLibraryResult>(ok).questions_processed, 0u);
  EXPECT_TRUE(files.written_trees.empty());  // no chapters, no folders.json
  EXPECT_FALSE(fs::exists(empty / "folders.json"));

  // Its only questions lie behind a link, which the conversion does not follow.
  const fs::path linked = tmp.path() / "linked.library";
  testing::write_fake_descriptor(linked, testing::sample_meta("0.1"));
  write_file(tmp.path() / "elsewhere" / "q.kvq", question("q-9", "%% subject: 数学\n"));
  // The link "more" leads to a folder with one question. Skipping it gives a count of 0 with 1
  // warning, the combination that verification refuses.
  fs::create_directory_symlink(tmp.path() / "elsewhere", linked / "more");
  const fs::path original = keep_original(linked);
  MigrationOutcome refused = migrate_library_structure(linked, ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(refused));
  const std::string msg = coded_error_text(std::get<MigrationFailed>(refused).error);
  EXPECT_TRUE(
      msg.starts_with("E-LIB-MIGRATE-FAILED: 迁移后题目数为 0，但迁移过程中产生了 1 条警告"))
      << msg;
  EXPECT_NE(msg.find("警告详情：跳过符号链接：more"), std::string::npos) << msg;
  // The trailing dot keeps the library itself out of the match, so this covers its staging and
  // backup names.
  EXPECT_TRUE(siblings_of("linked.library.").empty());
  expect_same_tree(linked, original);
}

TEST_F(LibraryMigrateTest, LintErrorsWarnOrBlock) {
  const fs::path lib = tmp.path() / "q.library";
  testing::write_fake_descriptor(lib, testing::sample_meta("0.1"));
  // The id breaks the character rule, which is reported as V-ID/charset and so warns without
  // blocking.
  write_file(lib / "a.kvq", question("Bad_Id", "%% subject: 数学\n"));
  write_file(lib / "b.kvq", question("ok-1", "%% subject: 数学\n"));
  MigrationOutcome out = migrate_library_structure(lib, ops);
  auto* done = std::get_if<MigrateLibraryResult>(&out);
  ASSERT_NE(done, nullptr) << coded_error_text(std::get<MigrationFailed>(out).error);
  // The conversion's own warning (the id cannot name an old assets folder) comes first.
  ASSERT_EQ(done->warnings.size(), 2u);
  EXPECT_TRUE(done->warnings[0].starts_with("META id `Bad_Id` 含非法字符")) << done->warnings[0];
  EXPECT_TRUE(done->warnings[1].starts_with("内容质量警告（不阻塞迁移）items/"))
      << done->warnings[1];
  // The 0 is the placeholder for a finding without a line number.
  EXPECT_NE(done->warnings[1].find("/source.kvq:0 [V-ID/charset] "), std::string::npos)
      << done->warnings[1];

  // Two files declaring one id block the migration; the library stays as it was.
  const fs::path dup = tmp.path() / "dup.library";
  testing::write_fake_descriptor(dup, testing::sample_meta("0.1"));
  // Each file is acceptable by itself; the error appears only when the second is checked against
  // the ids already seen.
  write_file(dup / "a.kvq", question("same", "%% subject: 数学\n"));
  write_file(dup / "b.kvq", question("same", "%% subject: 数学\n"));
  const fs::path original = keep_original(dup);
  MigrationOutcome blocked = migrate_library_structure(dup, ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(blocked));
  const std::string msg = coded_error_text(std::get<MigrationFailed>(blocked).error);
  EXPECT_TRUE(msg.starts_with("E-LIB-MIGRATE-FAILED: 迁移后校验失败 items/")) << msg;
  EXPECT_NE(msg.find(":0 [V-ID/dup] id 重复：`same`"), std::string::npos) << msg;
  EXPECT_TRUE(siblings_of("dup.library.").empty());
  // Verification comes before the swap, so the library has not been moved at all.
  expect_same_tree(dup, original);
}

TEST_F(LibraryMigrateTest, OccupiedTargetRollsBack) {
  const fs::path lib = tmp.path() / "math";
  make_old_library(lib);
  // A directory that is not empty cannot be replaced by a rename. The first rename succeeds and
  // the second fails, which forces the rollback.
  write_file(tmp.path() / "math.library" / "keep.txt", "someone else's");
  const fs::path original = keep_original(lib);
  MigrationOutcome out = migrate_library_structure(lib, ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(out));
  const std::string msg = coded_error_text(std::get<MigrationFailed>(out).error);
  EXPECT_TRUE(msg.starts_with("E-LIB-MIGRATE-FAILED: 新库换入失败，已回滚：")) << msg;
  expect_same_tree(lib, original);
  // The foreign directory must survive: neither the failed rename nor the cleanup may touch it.
  EXPECT_EQ(read_file(tmp.path() / "math.library" / "keep.txt"), "someone else's");
  EXPECT_TRUE(siblings_of("math.migrating-").empty());
  EXPECT_TRUE(siblings_of("math.v0.1-backup-").empty());
}

// Both renames back and forth are blocked: the occupied target stops the swap, and the hook then
// stops the rollback.
TEST_F(LibraryMigrateTest, FailedRollbackRemovesNothing) {
  const fs::path lib = tmp.path() / "math";
  make_old_library(lib);
  write_file(tmp.path() / "math.library" / "keep.txt", "occupied");
  // Something takes the library's place before the backup can move back.
  set_migration_fault_hook([](MigrationFaultPoint point, const fs::path& library) {
    // A directory cannot be renamed onto a regular file. The path comes in as a parameter because
    // the hook is a plain function pointer and its lambda cannot capture.
    if (point == MigrationFaultPoint::BeforeRollback) write_file(library, "in the way");
  });
  MigrationOutcome out = migrate_library_structure(lib, ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(out));
  const std::string msg = coded_error_text(std::get<MigrationFailed>(out).error);
  EXPECT_TRUE(msg.starts_with("E-LIB-MIGRATE-ROLLBACK-FAILED: 新库换入失败（")) << msg;
  const auto& command = testing::as_command(std::get<MigrationFailed>(out).error);
  EXPECT_EQ(command.code, "E-LIB-MIGRATE-ROLLBACK-FAILED");
  EXPECT_EQ(command.message_key, "errors.legacy.lib_migrate_rollback_failed");
  auto backups = siblings_of("math.v0.1-backup-");
  auto stagings = siblings_of("math.migrating-");
  // Exactly one backup and one staging directory must remain; the checks below also index into
  // these lists.
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_EQ(stagings.size(), 1u);
  EXPECT_NE(msg.find("库内容现位于备份目录 " + (tmp.path() / backups[0]).string()),
            std::string::npos);
  EXPECT_NE(msg.find("迁移好的新库仍留在临时目录 " + (tmp.path() / stagings[0]).string()),
            std::string::npos);
  // The staged copy is still complete, so the repair by hand that the message asks for has all
  // three questions to work with.
  EXPECT_EQ(sources_below(tmp.path() / stagings[0]).size(), 3u);
}

TEST_F(LibraryMigrateTest, SwapCutOffBetweenRenamesIsRecoveredAtNextStart) {
  const fs::path lib = tmp.path() / "高一.library";
  make_old_library(lib);
  const fs::path original = keep_original(lib);

  // The run dies (as in a crash) right after the old library was moved to the backup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_migration_fault_hook([](MigrationFaultPoint point, const fs::path&) {
      // _exit ends the child without running destructors, so none of the migration's own cleanup
      // happens. Status 42 tells this exit from the 0 of a child that got through the whole run.
      if (point == MigrationFaultPoint::BetweenRenames) ::_exit(42);
    });
    migrate_library_structure(lib, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  // Confirms the state in between: nothing at the library path, with its content in the backup and
  // the new copy still staged.
  ASSERT_FALSE(fs::exists(lib));
  ASSERT_EQ(siblings_of("高一.library.v0.1-backup-").size(), 1u);
  ASSERT_EQ(siblings_of("高一.library.migrating-").size(), 1u);

  // The next start puts the old library back, whole, and removes the staged copy.
  auto resumed = resume_interrupted_migration(lib, ops);
  ASSERT_TRUE(resumed.has_value()) << coded_error_text(resumed.error());
  expect_same_tree(lib, original);
  EXPECT_TRUE(siblings_of("高一.library.migrating-").empty());
  // The backup was moved back, not copied, so none is left under that name.
  EXPECT_TRUE(siblings_of("高一.library.v0.1-backup-").empty());

  // And the migration then runs from a clean state.
  MigrationOutcome again = migrate_library_structure(lib, ops);
  auto* done = std::get_if<MigrateLibraryResult>(&again);
  ASSERT_NE(done, nullptr) << coded_error_text(std::get<MigrationFailed>(again).error);
  // The second run backs up the recovered library, so its backup must again equal the tree from
  // before the crash.
  expect_same_tree(done->backup_path, original);
  EXPECT_EQ(sources_below(lib).size(), 3u);
}

TEST_F(LibraryMigrateTest, CalledDirectlyOnAMissingLibraryItRecoversThenMigrates) {
  const fs::path lib = tmp.path() / "x.library";
  make_old_library(lib);
  const fs::path original = keep_original(lib);
  const std::string suffix = "5-3f2b8c1e-4d5a-4e6f-8a9b-0c1d2e3f4a5b";
  // Builds the state of an interrupted swap by hand: the library path is vacant, and backup and
  // staging directory share one suffix.
  fs::rename(lib, tmp.path() / ("x.library.v0.1-backup-" + suffix));
  // The staged copy is unfinished on purpose; it must be dropped and not taken for the new
  // library.
  write_file(tmp.path() / ("x.library.migrating-" + suffix) / "items" / "partial", "");

  MigrationOutcome out = migrate_library_structure(lib, ops);
  auto* done = std::get_if<MigrateLibraryResult>(&out);
  ASSERT_NE(done, nullptr) << coded_error_text(std::get<MigrationFailed>(out).error);
  expect_same_tree(done->backup_path, original);
  // The new backup has a fresh suffix, which shows that the old one was moved back and migrated
  // anew.
  EXPECT_NE(done->backup_path.filename().string(), "x.library.v0.1-backup-" + suffix);
  EXPECT_TRUE(siblings_of("x.library.migrating-").empty());
}

TEST_F(LibraryMigrateTest, ConcurrentMigrationIsRefused) {
  const fs::path lib = tmp.path() / "m.library";
  make_old_library(lib);
  // `held` keeps the lock for the rest of the test. A second attempt is refused even within the
  // same process.
  auto held = acquire_migration_lock(lib);
  // The outer value says that locking worked, the inner one that the lock was obtained.
  ASSERT_TRUE(held.has_value() && held->has_value());
  MigrationOutcome out = migrate_library_structure(lib, ops);
  ASSERT_TRUE(std::holds_alternative<MigrationFailed>(out));
  EXPECT_EQ(coded_error_text(std::get<MigrationFailed>(out).error),
            "E-LIB-MIGRATE-FAILED: 该题库正有另一个迁移在进行（App 后台或 kovrin "
            "migrate-library），请稍后再试");
}

TEST(VerifyMigratedLibraryTest, CountsAndEncoding) {
  TempDir tmp;
  write_file(tmp.path() / "items" / "a.q" / "source.kvq", question("a-1", "%% subject: 数学\n"));
  // Neither this file nor the one under node_modules is counted, so the walk finds 1 question of
  // the 2 expected below.
  write_file(tmp.path() / "items" / "b.q" / "_draft.kvq", question("b-1", "%% subject: 数学\n"));
  write_file(tmp.path() / "items" / "node_modules" / "c.kvq",
             question("c-1", "%% subject: 数学\n"));

  EXPECT_EQ(coded_error_text(verify_migrated_library(tmp.path(), 2, {}).error()),
            "E-LIB-MIGRATE-FAILED: 迁移后题目数对不上——预期 2 道，实际只找到 1 "
            "道，可能有题目在迁移过程中丢失");
  EXPECT_TRUE(verify_migrated_library(tmp.path(), 0, {}).value().empty());  // more than expected

  // A second countable file brings the total to 2, so the count check passes and the run gets as
  // far as the encoding check.
  const fs::path bad = tmp.path() / "items" / "d.q" / "source.kvq";
  write_file(bad, "%%KOVRIN-META v=0.1\n\xff\xfe\n");
  auto r = verify_migrated_library(tmp.path(), 2, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(coded_error_text(r.error()).starts_with("E-LIB-MIGRATE-FAILED: 校验读取失败 " +
                                                      bad.string() + "："))
      << coded_error_text(r.error());
}

TEST(VerifyMigratedLibraryTest, MetaErrorsBlock) {
  TempDir tmp;
  // The file has no META block. The count of 1 is met, so the refusal can come only from the
  // V-META finding.
  write_file(tmp.path() / "items" / "a.q" / "source.kvq",
             "\\begin{question}\n题\n\\end{question}\n");
  auto r = verify_migrated_library(tmp.path(), 1, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(coded_error_text(r.error()).starts_with(
      "E-LIB-MIGRATE-FAILED: 迁移后校验失败 items/a.q/source.kvq:0 [V-META] "))
      << coded_error_text(r.error());
}

}  // namespace
}  // namespace kovrin::app
