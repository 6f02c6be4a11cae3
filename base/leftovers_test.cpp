/*
 * Checks how a temporary name yields its writer's process id, how a start time is worked out from
 * /proc, and when a writer counts as gone. The name test is a plain table. The other two start
 * real child processes and compare them with the wall clock, so it matters when each clock reading
 * is taken.
 */
#include "base/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/processes.hpp"

namespace kovrin {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(Leftovers, TempNameOwner) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> owner;
  };
  // 4294967296 has ten digits, so it passes the length check and fails on its value; 00000000012
  // is worth only 12 but fails on its eleven digits.
  const Case cases[] = {
      {".source.tmp-4242-7", 4242},
      {"..gitignore.tmp-5-6", 5},
      {".a.kvpack.tmp-12-0", 12},
      {".x.tmp-4294967295-0", 4294967295u},
      {".x.tmp-4294967296-0", std::nullopt},   // wider than 32 bits
      {".x.tmp-00000000012-0", std::nullopt},  // more than ten digits
      {".x.tmp-1a-2", std::nullopt},
      {".x.tmp-12-", std::nullopt},
      {".x.tmp--3", std::nullopt},
      {".x.tmp-12-3-4", std::nullopt},
      {".x.tmp-12-3.AbC123", std::nullopt},
      {"x.tmp-12-3", std::nullopt},  // no leading "."
      {".tmp-12-3", std::nullopt},   // ".tmp-" must follow the leading "."
      {".x.tmp-ingest", std::nullopt},
      // The first ".tmp-" counts: a target whose own name holds one is not read past it.
      {".a.tmp-1-2.tmp-5-6", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_name_owner(c.name), c.owner) << c.name;
}

TEST(Leftovers, ProcessStartTimeIsWhenTheProcessBegan) {
  const auto before = system_clock::now();
  testing::LiveChild child;
  const auto after = system_clock::now();
  auto started = process_started_at(child.pid());
  ASSERT_TRUE(started.has_value());
  // The boot time is given in whole seconds.
  EXPECT_GE(*started, before - 1500ms);
  EXPECT_LE(*started, after + 1500ms);
  EXPECT_FALSE(process_started_at(testing::gone_pid()).has_value());
}

TEST(Leftovers, WriterIsGone) {
  testing::LiveChild running;
  // An unreaped child still answers kill(id, 0), so the state letter from /proc has to decide this
  // case.
  testing::LiveChild ended(/*exited=*/true);
  const pid_t gone = testing::gone_pid();
  // Read once both children exist, so the running one started no later than this. With a write at
  // now - 1s the limit is now + 1s and the child still counts as the writer; at now - 1h it
  // started far beyond the limit.
  const auto now = system_clock::now();
  struct Case {
    const char* what;
    std::int64_t pid;
    system_clock::time_point written;
    bool gone;
  };
  const Case cases[] = {
      {"no process has the id", gone, now, true},
      {"the process is running", running.pid(), now, false},
      {"written just before the process started", running.pid(), now - 1s, false},
      {"the id came round to a process started after the write", running.pid(), now - 1h, true},
      {"the process has ended, not yet reaped", ended.pid(), now, true},
      {"this process", ::getpid(), now - 24h, false},
      {"an id that names no process", 0, now, false},
      {"a negative id", -1, now, false},
      {"beyond every process id", 0x80000000ll, now, false},
  };
  for (const Case& c : cases) EXPECT_EQ(writer_is_gone(c.pid, c.written), c.gone) << c.what;
}

}  // namespace
}  // namespace kovrin
