#include "app/exam/render_lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/exam/testing/exam_fixtures.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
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
    ASSERT_TRUE(lock) << error_text(lock);
    EXPECT_EQ(testing::read_file(dir.path() / ".render.lock"), own_content());
    auto second = acquire_render_lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(
        error_text(second),
        fmt::format("[E_CMD_CONFLICT] build dir {} 已被另一渲染占用(锁文件 {}, pid={}, alive)",
                    dir.path().string(), (dir.path() / ".render.lock").string(), ::getpid()));
  }
  // Given back with the first RenderLock; a version-2 file of a live pid is taken over.
  EXPECT_TRUE(acquire_render_lock(dir.path()));
}

// The other process holds the lock from its word that it does until it is told to go (or a
// minute has passed), however late it starts.
TEST(RenderLock, HolderInAnotherProcessConflicts) {
  testing::TempDir dir;
  const fs::path ready = dir.path() / "ready", go = dir.path() / "go";
  const std::string script = fmt::format(
      "python3 -c \"import fcntl,os,time; f=open('{0}/.render.lock','a+'); "
      "fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB); f.seek(0); f.truncate(); "
      "f.write('version=2\\npid=%d\\n' % os.getpid()); f.flush(); open('{1}','w').close(); "
      "end = time.monotonic() + 60\n"
      "while not os.path.exists('{2}') and time.monotonic() < end: time.sleep(0.01)\" &",
      dir.path().string(), ready.string(), go.string());
  ASSERT_EQ(std::system(script.c_str()), 0);
  struct Go {
    fs::path file;
    ~Go() { testing::write_file(file, ""); }
  } let_go{go};
  kovrin::testing::wait_until([&] { return fs::exists(ready); });
  ASSERT_TRUE(fs::exists(ready));
  auto lock = acquire_render_lock(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(error_text(lock).starts_with("[E_CMD_CONFLICT] build dir ")) << error_text(lock);
  EXPECT_NE(error_text(lock).find(", alive)"), std::string::npos) << error_text(lock);
  EXPECT_EQ(error_text(lock).find(fmt::format("pid={},", ::getpid())), std::string::npos);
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
  EXPECT_EQ(error_text(sym),
            "[E_CMD_IO] 锁文件 " + (a / ".render.lock").string() + " 不能是 reparse point");
  fs::create_hard_link(dir.path() / "target", b / ".render.lock");
  auto hard = acquire_render_lock(b);
  ASSERT_FALSE(hard);
  EXPECT_EQ(error_text(hard),
            "[E_CMD_IO] 锁文件 " + (b / ".render.lock").string() + " 不能是硬链接（link count=2）");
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
      EXPECT_NE(error_text(lock).find(c.error_part), std::string::npos) << error_text(lock);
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
  ASSERT_TRUE(second) << error_text(second);
  auto third = acquire_render_lock(dir.path());
  EXPECT_FALSE(third);
}

// What a second taker is told at each moment the first one holds a lock that others can see
// while it is still taking it.
std::vector<std::pair<RenderLockPoint, std::string>> g_told;

void contend(RenderLockPoint point, const fs::path& build_dir) {
  static thread_local bool inside = false;
  if (inside) return;
  inside = true;
  auto second = acquire_render_lock(build_dir);
  g_told.emplace_back(point, second ? std::string("acquired") : error_text(second));
  inside = false;
}

TEST(RenderLock, ASecondTakerIsNeverToldAnUnknownHolder) {
  const std::string self = fmt::format("pid={}, alive", ::getpid());
  const std::uint32_t dead = dead_pid();
  const std::string stale = fmt::format("pid={}, stale-snapshot", dead);
  using P = RenderLockPoint;
  struct Case {
    std::optional<std::string> content;  // none: no lock file yet
    std::vector<std::pair<P, std::string>> told;
  } cases[] = {
      {std::nullopt, {{P::record_in_place, self}}},
      {own_content(), {{P::found_file_locked, self}, {P::record_in_place, self}}},
      {fmt::format("version=2\npid={}\n", dead),
       {{P::found_file_locked, stale}, {P::record_in_place, self}}},
      {fmt::format("pid={}\n", dead), {{P::found_file_locked, stale}, {P::record_in_place, self}}},
      // Only a taker that has not written its record yet holds the lock of an empty file.
      {"", {{P::found_file_locked, "pid=unknown, starting"}, {P::record_in_place, self}}},
  };
  set_render_lock_hook(&contend);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    testing::TempDir dir;
    const fs::path file = dir.path() / ".render.lock";
    if (c.content) testing::write_file(file, *c.content);
    g_told.clear();
    {
      auto lock = acquire_render_lock(dir.path());
      ASSERT_TRUE(lock) << error_text(lock);
      std::vector<std::pair<P, std::string>> expected;
      for (const auto& [point, holder] : c.told)
        expected.emplace_back(
            point, fmt::format("[E_CMD_CONFLICT] build dir {} 已被另一渲染占用(锁文件 {}, {})",
                               dir.path().string(), file.string(), holder));
      EXPECT_EQ(g_told, expected);
      EXPECT_EQ(testing::read_file(file), own_content());
      // Nothing of the taking is left beside the lock file.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{".render.lock"});
      EXPECT_EQ(fs::hard_link_count(file), 1u);
    }
    EXPECT_TRUE(acquire_render_lock(dir.path()));
  }
  set_render_lock_hook(nullptr);
}

// Takers racing for one build folder: never two holders at once, and a refused taker is always
// told the holder that is there.
TEST(RenderLock, RacingTakersHoldOneAtATimeAndNameTheHolder) {
  testing::TempDir dir;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> taken{0};
  std::mutex told_lock;
  std::map<std::string, int> refusals;
  const std::string self = fmt::format(", pid={}, alive)", ::getpid());
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t)
    takers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        auto lock = acquire_render_lock(dir.path());
        if (lock) {
          if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
          taken.fetch_add(1);
          std::this_thread::yield();
          holders.fetch_sub(1);
          continue;
        }
        std::lock_guard held(told_lock);
        ++refusals[error_text(lock).ends_with(self) ? std::string("holder named")
                                                    : error_text(lock)];
      }
    });
  for (auto& t : takers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(taken.load(), 0);
  for (const auto& [text, n] : refusals) EXPECT_EQ(text, "holder named") << n << " times";
  EXPECT_EQ(testing::read_file(dir.path() / ".render.lock"), own_content());
}

TEST(LockMetaField, ParsesTheFirstValidLine) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {{"pid=  +42  \n", 42},
               {"PID=42\n", std::nullopt},
               {"pid=x\npid=7", 7},
               {"pid=4294967296\npid=1\r\n", 1},
               {"pid=\n", std::nullopt},
               {"pid=-1\n", std::nullopt},
               {"pid=4294967295", 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(lock_meta_field(c.text, "pid="), c.pid) << c.text;
}

TEST(DescribeLockHolder, NamesLiveness) {
  EXPECT_EQ(describe_lock_holder(std::unexpected(std::string("x"))), "pid=unknown, unknown");
  EXPECT_EQ(describe_lock_holder(LockMeta{2, std::nullopt, 9}), "pid=unknown, unknown");
  EXPECT_EQ(describe_lock_holder(LockMeta{std::nullopt, std::nullopt, 0}), "pid=unknown, starting");
  const auto dead = dead_pid();
  EXPECT_EQ(describe_lock_holder(LockMeta{2, dead, 9}),
            fmt::format("pid={}, stale-snapshot", dead));
  EXPECT_EQ(describe_lock_holder(LockMeta{2, 0u, 9}), "pid=0, stale-snapshot");
  EXPECT_EQ(process_liveness(4294967295u), ProcessLiveness::dead);
}

}  // namespace
}  // namespace kovrin::app
