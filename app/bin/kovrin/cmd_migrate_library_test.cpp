/*
 * Checks the command's exact output, exit status and effect on disk, on libraries built in a
 * temporary folder. Most cases start the real program through migrate. Cases that must disturb a
 * running migration set a fault hook, which acts in the process that set it, so they call the
 * handler here through run_here, or in a forked child when the process itself has to die.
 */
#include "app/bin/kovrin/cmd_migrate_library.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/bin/kovrin/test_support.hpp"
#include "app/library/descriptor.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/migration_lock.hpp"

namespace kovrin::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kovrin;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// Has to match the hint of print_migrate_result to the byte, line feed included: one test compares
// whole output with it and another uses it to find where the warnings begin.
const std::string kHint =
    "提示：如果你用 `kovrin config` 设置过默认库路径，记得更新为新路径（`kovrin config set "
    "default_lib <新路径>`）\n";

// The id is repeated in the body, so questions with different ids differ in content too. Doubled
// braces come out of fmt as single ones.
std::string question(std::string_view id) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{{question}}\n题 {}\n\\end{{question}}\n",
      id, id);
}

// The schema alone varies between tests: "0.1" makes a library to migrate, "0.2" one that is left
// as it is.
app::LibraryMeta meta_of(std::string schema) {
  return app::LibraryMeta{.schema = std::move(schema),
                          .id = "lib_t",
                          .name = "旧库",
                          .subject = "数学",
                          .stage = "高中",
                          .created_at = "2025-03-01T08:05:09Z",
                          .uuid = "0f4e5a1c-7b2d-4c3e-9a8b-112233445566",
                          .legacy_id = std::nullopt};
}

// Puts one question in a subfolder and one at the root, so a migration that looks in both places
// reports 2 questions.
fs::path make_old_library(const fs::path& root) {
  write_file(root / ".kovrinlib",
             app::serialize_library_meta_pretty(meta_of("0.1")).value() + "\n");
  write_file(root / "函数" / "001.kvq", question("q-1"));
  write_file(root / "002.kvq", question("q-2"));
  return root;
}

// Takes the arguments by value, since the subcommand name is inserted in front. Running in cwd
// lets tests pass relative paths.
RunResult migrate(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "migrate-library");
  return run_kovrin(args, {cwd, {}});
}

struct Captured {
  int status;
  std::string out, err;
};

// Runs the handler in this process, so that a test can disturb the migration.
Captured run_here(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = run_migrate_library_cli(args);
  // The capture works on the file descriptors, so text still in the C buffers has to be flushed to
  // be part of it.
  std::fflush(stdout);
  std::fflush(stderr);
  Captured c{status, ::testing::internal::GetCapturedStdout(),
             ::testing::internal::GetCapturedStderr()};
  return c;
}

TEST(MigrateLibraryCli, ArgumentErrorsInBothForms) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // None of these cases gets as far as the disk, so "a" and "b" need not exist. The last two show
  // that the first wrong argument in order is the one reported: a second path before --force, but
  // --x before a second path.
  const Case cases[] = {
      {{}, "用法：kovrin migrate-library <路径> [--json]"},
      {{"a", "b"}, "只能指定一个库路径，收到多个：b"},
      {{"--force", "a"}, "未知参数：--force"},
      {{"a", "--JSON"}, "未知参数：--JSON"},
      {{"a", "b", "--force"}, "只能指定一个库路径，收到多个：b"},
      {{"a", "--x", "b"}, "未知参数：--x"},
  };
  for (const Case& c : cases) {
    RunResult text = migrate(tmp.path(), c.args);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, c.message + "\n");
    EXPECT_EQ(text.out, "");
    std::vector<std::string> with_json = c.args;
    // With the flag in front, the empty case becomes "--json" alone, which still counts as no path
    // and gives the usage text. The messages hold no quote or backslash, so they can be compared
    // inside JSON unescaped.
    with_json.insert(with_json.begin(), "--json");
    RunResult json = migrate(tmp.path(), with_json);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "{\"error\":\"" + c.message + "\"}\n");
  }
}

TEST(MigrateLibraryCli, MissingFolder) {
  TempDir tmp;
  // The restore step accepts a path with nothing to restore, so the error comes from the canonical
  // path step and quotes the path as typed.
  RunResult r = migrate(tmp.path(), {"nowhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "目录不存在或无法访问：nowhere（No such file or directory）\n");
}

TEST(MigrateLibraryCli, CurrentLibraryNeedsNothing) {
  TempDir tmp;
  const fs::path lib = tmp.path() / "lib";
  fs::create_directories(lib);
  ASSERT_TRUE(app::write_library_meta(lib, meta_of("0.2")).has_value());
  const std::string before = read_file(lib / ".kovrinlib");
  RunResult text = migrate(tmp.path(), {"./lib"});
  EXPECT_EQ(text.status, 0);
  // "./lib" was typed, but the report names the canonical path.
  EXPECT_EQ(text.out, fs::canonical(lib).string() + " 已是 0.2 原生库，无需迁移\n");
  RunResult json = migrate(tmp.path(), {"lib", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"migrated\":false}\n");
  EXPECT_EQ(read_file(lib / ".kovrinlib"), before);
}

TEST(MigrateLibraryCli, FolderWithoutDescriptorFailsInTheMigration) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "plain");
  const std::string canonical = fs::canonical(tmp.path() / "plain").string();
  RunResult text = migrate(tmp.path(), {"plain"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "不是题库目录（缺 .kovrinlib）：" + canonical + "\n");
  RunResult json = migrate(tmp.path(), {"--json", "plain"});
  EXPECT_EQ(json.status, 1);
  // The recoveryRequired member shows that the failure came out of the migration itself; the
  // errors before it print an object with "error" alone.
  EXPECT_EQ(json.err, "{\"error\":\"不是题库目录（缺 .kovrinlib）：" + canonical +
                          "\",\"recoveryRequired\":false}\n");
}

TEST(MigrateLibraryCli, MigratesAndRebuildsTheIndex) {
  TempDir tmp;
  make_old_library(tmp.path() / "旧库");
  RunResult r = migrate(tmp.path(), {"旧库"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The program reports canonical paths, so the expected ones are built from the canonical parent
  // in case the temporary folder lies behind a link.
  const fs::path parent = fs::canonical(tmp.path());
  const fs::path new_root = parent / "旧库.library";
  std::string backup;
  // The end of the backup's name is not known beforehand, so the folder is found by its prefix.
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename().string().starts_with("旧库.v0.1-backup-")) backup = e.path().string();
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(r.out,
            "迁移完成：2 道题，新路径 " + new_root.string() + "，备份在 " + backup + "\n" + kHint);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(app::library::read_library(new_root)->schema, "0.2");
  EXPECT_TRUE(fs::exists(new_root / ".index" / "lib.db"));
  RunResult scanned = run_kovrin({"scan", new_root.string(), "--json"}, {tmp.path(), {}});
  EXPECT_EQ(scanned.out, "{\"count\":2,\"missingId\":0,\"duplicateId\":0}\n");
}

TEST(MigrateLibraryCli, JsonReportHasSortedKeys) {
  TempDir tmp;
  make_old_library(tmp.path() / "old");
  RunResult r = migrate(tmp.path(), {"--json", "old"});
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path parent = fs::canonical(tmp.path());
  std::string backup;
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename().string().starts_with("old.v0.1-backup-")) backup = e.path().string();
  // Comparing the whole line fixes the key order, the compact form, the number type of the count
  // and the empty array for no warnings.
  EXPECT_EQ(r.out, "{\"backupPath\":\"" + backup + "\",\"migrated\":true,\"newLibRoot\":\"" +
                       (parent / "old.library").string() +
                       "\",\"questionsProcessed\":2,\"warnings\":[]}\n");
}

TEST(MigrateLibraryCli, WarningsFollowTheHint) {
  TempDir tmp;
  const fs::path lib = make_old_library(tmp.path() / "old");
  // The blank in the id makes it invalid; the migration still succeeds and reports it as a
  // warning.
  write_file(lib / "003.kvq", question("bad id"));
  RunResult r = migrate(tmp.path(), {"old"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t hint_at = r.out.find(kHint);
  ASSERT_NE(hint_at, std::string::npos);
  const std::string rest = r.out.substr(hint_at + kHint.size());
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(rest.starts_with("警告：META id `bad id` 含非法字符")) << rest;
}

TEST(MigrateLibraryCli, AnotherMigrationHoldingTheLockIsAFailure) {
  TempDir tmp;
  const fs::path lib = make_old_library(tmp.path() / "old");
  auto lock = app::acquire_migration_lock(fs::canonical(lib));
  // The outer value says that the attempt raised no error, the inner one that the lock was
  // obtained; both are needed before it can be released below.
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  RunResult r = migrate(tmp.path(), {"old"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "E-LIB-MIGRATE-FAILED: 该题库正有另一个迁移在进行（App 后台或 kovrin "
            "migrate-library），请稍后再试\n");
  app::release_migration_lock(**lock);
  EXPECT_TRUE(fs::exists(lib / ".kovrinlib"));
}

TEST(MigrateLibraryCli, InterruptedMigrationIsRestoredFirst) {
  TempDir tmp;
  const fs::path lib = make_old_library(tmp.path() / "old");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    app::set_migration_fault_hook([](app::MigrationFaultPoint point, const fs::path&) {
      // Ends the child when the old folder has been moved away and the new one is not yet in
      // place. _exit returns nothing to the test body, so the child does not destroy the shared
      // TempDir. Status 42 tells this from a hook that never ran, which would give 0.
      if (point == app::MigrationFaultPoint::BetweenRenames) ::_exit(42);
    });
    app::migrate_library_structure(lib, app::default_library_file_ops());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 42);
  // With the folder gone, the run below can succeed only if the restore comes before the path
  // lookup.
  ASSERT_FALSE(fs::exists(lib));

  RunResult r = migrate(tmp.path(), {"old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("迁移完成：2 道题")) << r.out;
  EXPECT_TRUE(fs::exists(tmp.path() / "old.library" / ".kovrinlib"));
}

class MigrateLibraryInProcess : public ::testing::Test {
 protected:
  // The hook is state of the whole process; without this reset it would still act in later tests
  // of the same run, also after a failed assertion.
  void TearDown() override { app::set_migration_fault_hook(nullptr); }
  TempDir tmp;
};

TEST_F(MigrateLibraryInProcess, FailedRollbackExitsTwo) {
  const fs::path lib = make_old_library(tmp.path() / "old");
  app::set_migration_fault_hook([](app::MigrationFaultPoint point, const fs::path& library) {
    // A non-empty folder at the target makes the rename of the new library fail. The file written
    // before the rollback then occupies the old library's place, so moving the old folder back
    // fails as well.
    if (point == app::MigrationFaultPoint::BetweenRenames)
      write_file(library.parent_path() / "old.library" / "keep.txt", "occupied");
    if (point == app::MigrationFaultPoint::BeforeRollback) write_file(library, "in the way");
  });
  Captured c = run_here({lib.string(), "--json"});
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(c.err.starts_with("{\"error\":\"E-LIB-MIGRATE-ROLLBACK-FAILED: 新库换入失败（"))
      << c.err;
  EXPECT_TRUE(c.err.ends_with("\",\"recoveryRequired\":true}\n")) << c.err;
}

TEST_F(MigrateLibraryInProcess, FailedSwapWithRollbackExitsOne) {
  const fs::path lib = make_old_library(tmp.path() / "old");
  app::set_migration_fault_hook([](app::MigrationFaultPoint point, const fs::path& library) {
    // The target is blocked but the old place stays free, so the rollback succeeds: status 1
    // instead of 2, and the descriptor is back.
    if (point == app::MigrationFaultPoint::BetweenRenames)
      write_file(library.parent_path() / "old.library" / "keep.txt", "occupied");
  });
  Captured c = run_here({lib.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(c.err.starts_with("E-LIB-MIGRATE-FAILED: 新库换入失败，已回滚：")) << c.err;
  EXPECT_TRUE(fs::exists(lib / ".kovrinlib"));
}

TEST_F(MigrateLibraryInProcess, FailedIndexRebuildOnlyWarns) {
  const fs::path lib = make_old_library(tmp.path() / "old");
  // The staged library gets a file where its index folder would go.
  app::set_migration_fault_hook([](app::MigrationFaultPoint point, const fs::path& library) {
    if (point != app::MigrationFaultPoint::BetweenRenames) return;
    // At this point the new library still has its staging name, so it is found by prefix; the
    // rename then carries the blocking file along into old.library.
    for (const auto& e : fs::directory_iterator(library.parent_path()))
      if (e.path().filename().string().starts_with("old.migrating-"))
        write_file(e.path() / ".index", "in the way");
  });
  Captured c = run_here({lib.string()});
  // The library was already migrated when the index build failed, so the status stays 0 and the
  // report is still printed.
  EXPECT_EQ(c.status, 0);
  const std::string new_root = (fs::canonical(tmp.path()) / "old.library").string();
  EXPECT_TRUE(c.out.starts_with("迁移完成：2 道题，新路径 " + new_root)) << c.out;
  EXPECT_TRUE(
      c.err.starts_with("警告：迁移后重建索引失败（不影响已完成的库迁移；如果重新打开该库仍"
                        "然报错，删除 `" +
                        new_root + "/.index/lib.db` 后重新扫描）：建 .index 目录失败："))
      << c.err;
}

}  // namespace
}  // namespace kovrin::cli
