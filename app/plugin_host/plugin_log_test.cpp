/*
 * Drives log and plugin_log_line over a plug-in folder in a temporary directory and reads the
 * resulting files back. Line format and cutting are mostly checked through plugin_log_line, which
 * takes its time as an argument, while rotation, links and failures go through log and the disk.
 * Tests put files, links or folders in the log's place beforehand to steer log into the branch
 * they want.
 */
#include "app/plugin_host/plugin_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/db/testing/held_database.hpp"
#include "app/plugin_host/testing/host_calls_plugin.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;

class PluginLog : public ::testing::Test {
 protected:
  // Each call builds a new context with no permissions. What carries over between calls is on
  // disk, so successive lines land in the same plugin.log.
  HostContext context() {
    return make_host_context(dir.path() / "plugins", "a-plug", "/nowhere", {});
  }
  fs::path folder() const { return dir.path() / "plugins" / "a-plug"; }
  fs::path file(const char* name = "plugin.log") const { return folder() / name; }

  kovrin::testing::TempDir dir;
};

TEST_F(PluginLog, CPluginWithoutPermissionsWritesOneLinePerCall) {
  testing::HostCallsPlugin plugin(context());
  auto first = plugin.call("log", "info\nloaded 题库");
  ASSERT_TRUE(first.ok) << first.error;
  auto second = plugin.call("log", "Warn\ntwo\nlines");
  ASSERT_TRUE(second.ok) << second.error;

  const std::string text = read_file(file());
  const std::regex line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[info\] .*\n$)");
  // Without a line break, find gives npos and npos + 1 wraps to 0, so first_line is empty and the
  // match fails.
  const std::string first_line = text.substr(0, text.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(first_line, line)) << first_line;
  EXPECT_THAT(first_line, ::testing::EndsWith("] [info] loaded 题库\n"));
  // The level is written as given, line breaks of the message unchanged.
  EXPECT_THAT(text, ::testing::EndsWith("] [Warn] two\nlines\n"));
  // One break ends the first line; the second message has one inside and one at its end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// A plug-in folder whose log is a link to a database this process has open (the library's
// index): the line goes nowhere, the database is unchanged, and its connection keeps its locks.
TEST_F(PluginLog, ALogThatIsALinkToAnOpenDatabaseIsNeverOpened) {
  // The database must exist and be open before the link to it is made, since the refusal concerns
  // files this process holds as databases.
  test_support::HeldDatabase db(dir.path() / "lib" / ".index" / "lib.db");
  const auto size_before = fs::file_size(db.path());
  fs::create_directories(folder());
  fs::create_symlink(db.path(), file());
  auto r = log(context(), "info", "into the index");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find("打开插件日志文件失败：拒绝打开") != std::string::npos) << r.error();
  EXPECT_EQ(fs::file_size(db.path()), size_before);
  // Closing any descriptor of a file drops the process's POSIX locks on it, so even an open
  // without a write would do harm. The look comes from another process because a process never
  // conflicts with its own locks.
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST_F(PluginLog, TimestampIsUtcWithMillisecondsCut) {
  // While this object lives, log takes its time from it: 1767601812345 splits into 1767601812
  // seconds and 345 ms.
  kovrin::ScopedFakeClock fake(1767601812345);  // 2026-01-05T08:30:12.345Z
  ASSERT_TRUE(log(context(), "", ""));
  EXPECT_EQ(read_file(file()), "[2026-01-05T08:30:12.345Z] [] \n");
  EXPECT_EQ(plugin_log_line(1767601812009, "info", "x"), "[2026-01-05T08:30:12.009Z] [info] x\n");
  EXPECT_EQ(plugin_log_line(0, "a", "b"), "[1970-01-01T00:00:00.000Z] [a] b\n");
}

TEST_F(PluginLog, LongMessagesAreCutOnACharacterBoundary) {
  const std::string exact(4096, 'a');
  EXPECT_EQ(plugin_log_line(0, "i", exact), "[1970-01-01T00:00:00.000Z] [i] " + exact + "\n");

  testing::HostCallsPlugin plugin(context());
  ASSERT_TRUE(plugin.call("log", "info\n" + std::string(4097, 'b')).ok);
  // The first 27 bytes are the 24-byte timestamp, its two brackets and a space; they are skipped
  // because the real clock runs here.
  EXPECT_EQ(read_file(file()).substr(27),
            "[info] " + std::string(4096, 'b') + "...[截断，原长度 4097 字节]\n");

  // Byte 4096 inside a three-byte character: the character is left out whole.
  for (std::size_t lead : {4094u, 4095u}) {
    // With lead 4094 the character fills bytes 4094 to 4096, so the cut steps back from 4096 to
    // 4094. With lead 4095 it steps back once, to 4095. The suffix still gives the whole length,
    // 4101 or 4102.
    std::string msg(lead, 'c');
    msg += "题";  // bytes lead .. lead+2
    msg += "tail";
    const std::string got = plugin_log_line(0, "i", msg);
    EXPECT_EQ(got, "[1970-01-01T00:00:00.000Z] [i] " + std::string(lead, 'c') +
                       "...[截断，原长度 " + std::to_string(msg.size()) + " 字节]\n")
        << lead;
  }
}

TEST_F(PluginLog, RotatesOnceTheFileHasReachedFiveMebibytes) {
  ASSERT_TRUE(log(context(), "info", "first"));
  // The size is checked before the write, so one byte below the limit still appends, and the file
  // ends above it.
  fs::resize_file(file(), kPluginLogRotateBytes - 1);
  ASSERT_TRUE(log(context(), "info", "appended"));
  EXPECT_FALSE(fs::exists(file("plugin.log.1")));
  EXPECT_GT(fs::file_size(file()), kPluginLogRotateBytes);

  // Three rotations: only the two newest old files are left.
  for (const char* gen : {"one", "two", "three"}) {
    // The generation's name replaces three bytes, so "three" makes the file two bytes longer than
    // the limit; all of them rotate.
    kovrin::testing::write_file(file(), std::string(kPluginLogRotateBytes, 'x').replace(0, 3, gen));
    ASSERT_TRUE(log(context(), "info", std::string("after ") + gen));
    EXPECT_THAT(read_file(file()),
                ::testing::EndsWith(std::string("] [info] after ") + gen + "\n"));
    EXPECT_LT(fs::file_size(file()), 100u) << "the new line starts a fresh plugin.log";
  }
  // Each rotation moves .1 over .2 and then the current file to .1, so the third one overwrites
  // "one" with "two".
  EXPECT_EQ(read_file(file("plugin.log.1")).substr(0, 5), "three");
  EXPECT_EQ(read_file(file("plugin.log.2")).substr(0, 3), "two");
  EXPECT_FALSE(fs::exists(file("plugin.log.3")));
}

TEST_F(PluginLog, FailuresNameTheirStep) {
  HostContext bare = context();
  // A bare file name has no parent path, so log fails before it touches the disk.
  bare.kv_path = "kv.sqlite";
  auto no_parent = log(bare, "info", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "E-PLUGIN-IO: kv_path 没有父目录：kv.sqlite");

  kovrin::testing::write_file(folder(), "a file where the folder should be");
  auto blocked = log(context(), "info", "x");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("E-PLUGIN-IO: 创建插件目录失败："));
  // The blocking file must go before a directory can be made at the same path.
  fs::remove(folder());

  // A directory cannot be opened for writing, so the folder step passes and the open step fails.
  fs::create_directories(file());  // plugin.log is a folder
  auto unopened = log(context(), "info", "x");
  ASSERT_FALSE(unopened);
  EXPECT_THAT(unopened.error(), ::testing::StartsWith("E-PLUGIN-IO: 打开插件日志文件失败："));
}

}  // namespace
}  // namespace kovrin::app
