#include "app/exam/render_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

std::string own_content() { return fmt::format("version=2\npid={}\n", ::getpid()); }

std::uint32_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(RenderLock, NewFileIsWrittenAndSecondAcquisitionInProcessConflicts) {
  testing::TempDir dir;
  {
    auto lock = acquire_render_lock(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(testing::read_file(dir.path() / ".render.lock"), own_content());
    auto second = acquire_render_lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              fmt::format("[E_CMD_CONFLICT] build dir {} 已被另一渲染占用(锁文件 {}, pid={}, alive)",
                          dir.path().string(), (dir.path() / ".render.lock").string(), ::getpid()));
  }
  // Given back with the first RenderLock; a version-2 file of a live pid is taken over.
  EXPECT_TRUE(acquire_render_lock(dir.path()));
}

TEST(RenderLock, HolderInAnotherProcessConflicts) {
  testing::TempDir dir;
  const fs::path ready = dir.path() / "ready";
  const std::string script = fmt::format(
      "python3 -c \"import fcntl,os,time; f=open('{0}/.render.lock','a+'); "
      "fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB); f.seek(0); f.truncate(); "
      "f.write('version=2\\npid=%d\\n' % os.getpid()); f.flush(); open('{1}','w').close(); "
      "time.sleep(5)\" &",
      dir.path().string(), ready.string());
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (int i = 0; i < 300 && !fs::exists(ready); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(ready));
  auto lock = acquire_render_lock(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("[E_CMD_CONFLICT] build dir ")) << lock.error();
  EXPECT_NE(lock.error().find(", alive)"), std::string::npos) << lock.error();
  EXPECT_EQ(lock.error().find(fmt::format("pid={},", ::getpid())), std::string::npos);
}

TEST(RenderLock, SymlinkAndHardLinkAreRefusedAndLeftUnwritten) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testing::write_file(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", a / ".render.lock");
  auto sym = acquire_render_lock(a);
  ASSERT_FALSE(sym);
  EXPECT_EQ(sym.error(), "[E_CMD_IO] 锁文件 " + (a / ".render.lock").string() + " 不能是 reparse point");
  fs::create_hard_link(dir.path() / "target", b / ".render.lock");
  auto hard = acquire_render_lock(b);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error(), "[E_CMD_IO] 锁文件 " + (b / ".render.lock").string() +
                              " 不能是硬链接（link count=2）");
  EXPECT_EQ(testing::read_file(dir.path() / "target"), "keep");
}

TEST(RenderLock, LegacyContentIsTakenOverOnlyWhenItsHolderIsGone) {
  testing::TempDir dir;
  const fs::path file = dir.path() / ".render.lock";
  struct Case {
    std::string content;
    bool taken;
    std::string error_part;
  } cases[] = {
      {fmt::format("pid={}\n", dead_pid()), true, ""},
      {fmt::format("pid={}\n", ::getpid()), true, ""},
      {"", true, ""},
      {fmt::format("pid={}\n", ::getppid()), false,
       fmt::format("legacy pid={}, alive)。请退出所有 Kovrin 渲染进程后重试；", ::getppid())},
      {"owner=someone\n", false, "存在无法判定持有者的旧版锁文件"},
      {fmt::format("version=1\nversion=2\npid={}\n", ::getppid()), false, "可能被旧版渲染占用"},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.content);
    testing::LogCapture logs;
    auto lock = acquire_render_lock(dir.path());
    EXPECT_EQ(bool(lock), c.taken) << c.content;
    if (c.taken) {
      EXPECT_EQ(testing::read_file(file), own_content());
      const bool had_pid = c.content.starts_with("pid=");
      ASSERT_EQ(logs.records().size(), had_pid ? 1u : 0u) << c.content;
      if (had_pid) {
        EXPECT_EQ(logs.records()[0].message, "接管未持有 OS 锁的遗留渲染锁");
      }
    } else {
      EXPECT_NE(lock.error().find(c.error_part), std::string::npos) << lock.error();
      EXPECT_EQ(testing::read_file(file), c.content);
    }
  }
}

TEST(RenderLock, LockFileUnlinkedWhileHeldDoesNotLetASecondHolderIn) {
  testing::TempDir dir;
  auto first = acquire_render_lock(dir.path());
  ASSERT_TRUE(first);
  fs::remove(dir.path() / ".render.lock");
  // The path now names a new file; locking it is correct (the old one is gone for everyone).
  auto second = acquire_render_lock(dir.path());
  ASSERT_TRUE(second) << second.error();
  auto third = acquire_render_lock(dir.path());
  EXPECT_FALSE(third);
}

TEST(LockMetaField, ParsesTheFirstValidLine) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {{"pid=  +42  \n", 42},     {"PID=42\n", std::nullopt},
               {"pid=x\npid=7", 7},        {"pid=4294967296\npid=1\r\n", 1},
               {"pid=\n", std::nullopt},   {"pid=-1\n", std::nullopt},
               {"pid=4294967295", 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(lock_meta_field(c.text, "pid="), c.pid) << c.text;
}

TEST(DescribeLockHolder, NamesLiveness) {
  EXPECT_EQ(describe_lock_holder(std::unexpected(std::string("x"))), "pid=unknown, unknown");
  EXPECT_EQ(describe_lock_holder(LockMeta{2, std::nullopt, 9}), "pid=unknown, unknown");
  const auto dead = dead_pid();
  EXPECT_EQ(describe_lock_holder(LockMeta{2, dead, 9}), fmt::format("pid={}, stale-snapshot", dead));
  EXPECT_EQ(describe_lock_holder(LockMeta{2, 0u, 9}), "pid=0, stale-snapshot");
  EXPECT_EQ(process_liveness(4294967295u), ProcessLiveness::dead);
}

}  // namespace
}  // namespace kovrin::app
