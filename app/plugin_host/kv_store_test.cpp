#include "app/plugin_host/kv_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/plugin_host/testing/host_calls_plugin.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// What the sqlite3 shell prints for `sql` on `db`, one line per row.
std::string sqlite3_shell(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[65536];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;)
    out.append(buf, n);
  return out;
}

class KvStore : public ::testing::Test {
 protected:
  HostContext context(std::vector<std::string> perms = {"kv.readwrite"}) {
    return make_host_context(dir.path() / "plugins", "a-plug", "/nowhere", std::move(perms));
  }
  fs::path kv_file() const { return dir.path() / "plugins" / "a-plug" / "kv.sqlite"; }

  kovrin::testing::TempDir dir;
};

TEST_F(KvStore, CPluginRoundTripIsWhatTheSqliteShellReads) {
  testing::HostCallsPlugin plugin(context());
  auto trip = plugin.call("kv_round_trip", "greeting\n你好 'x'; DROP TABLE kv; --");
  ASSERT_TRUE(trip.ok) << trip.error;
  EXPECT_EQ(trip.output, R"({"value":"你好 'x'; DROP TABLE kv; --"})");
  EXPECT_EQ(sqlite3_shell(kv_file(), "select value from kv"), "你好 'x'; DROP TABLE kv; --\n");

  // The same key again keeps one row with the second value.
  ASSERT_TRUE(plugin.call("kv_set", "greeting\nsecond").ok);
  EXPECT_EQ(sqlite3_shell(kv_file(), "select key || '=' || value from kv"), "greeting=second\n");

  auto missing = plugin.call("kv_get", "never");
  ASSERT_TRUE(missing.ok) << missing.error;
  EXPECT_EQ(missing.output, R"({"value":null})");
  ASSERT_TRUE(plugin.call("kv_set", "empty\n").ok);
  EXPECT_EQ(plugin.call("kv_get", "empty").output, R"({"value":""})");
  // A key holding quotes and SQL is one row of its own, stored as given.
  ASSERT_TRUE(plugin.call("kv_set", "k' OR '1'='1\nq").ok);
  EXPECT_EQ(plugin.call("kv_get", "k' OR '1'='1").output, R"({"value":"q"})");
  EXPECT_EQ(sqlite3_shell(kv_file(), "select count(*) from kv"), "3\n");
}

TEST_F(KvStore, ValueSizeLimitCountsBytesAndLeavesTheStoreAsItWas) {
  testing::HostCallsPlugin plugin(context());
  ASSERT_TRUE(plugin.call("kv_set", "big\nold").ok);

  const std::string exact(1048576, 'a');
  auto at_limit = plugin.call("kv_set", "big\n" + exact);
  ASSERT_TRUE(at_limit.ok) << at_limit.error;
  EXPECT_EQ(sqlite3_shell(kv_file(), "select length(value) from kv where key='big'"), "1048576\n");

  auto over = plugin.call("kv_set", "big\n" + std::string(1048577, 'b'));
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.error, "E-PLUGIN-KV: kv_set 的 value 体积 1048577 字节超出单值上限 1048576 字节");
  EXPECT_EQ(sqlite3_shell(kv_file(),
                          "select count(*), min(value)=max(value), substr(value,1,1) "
                          "from kv where key='big'"),
            "1|1|a\n");

  // Three-byte characters: 349526 of them are 1048578 bytes.
  std::string wide;
  for (int i = 0; i < 349526; ++i) wide += "题";
  auto chinese = kv_set(context(), "wide", wide);
  ASSERT_FALSE(chinese);
  EXPECT_EQ(chinese.error(),
            "E-PLUGIN-KV: kv_set 的 value 体积 1048578 字节超出单值上限 1048576 字节");
}

TEST_F(KvStore, WithoutThePermissionNothingIsCreated) {
  for (const auto& perms : std::vector<std::vector<std::string>>{
           {}, {"KV.READWRITE"}, {"kv.read", "question.read", "net.fetch"}}) {
    testing::HostCallsPlugin plugin(context(perms));
    auto set = plugin.call("kv_set", "k\nv");
    ASSERT_FALSE(set.ok);
    EXPECT_EQ(set.error, "E-PLUGIN-PERM-DENIED: kv_set 需要 kv.readwrite 权限");
    auto get = plugin.call("kv_get", "k");
    ASSERT_FALSE(get.ok);
    EXPECT_EQ(get.error, "E-PLUGIN-PERM-DENIED: kv_get 需要 kv.readwrite 权限");
    // Missing permission is told before the size, even for an oversized value.
    auto big = kv_set(context(perms), "k", std::string(1048577, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "E-PLUGIN-PERM-DENIED: kv_set 需要 kv.readwrite 权限");
    EXPECT_FALSE(fs::exists(kv_file().parent_path())) << "data folder made without permission";
  }
}

// The file is measured with the new entry in place of the one its key holds (each with its key
// counted twice, for the table and the key's index): a write is taken when the file stays
// within 20 MiB with it, so an overwrite that is no longer is taken up to a file of exactly the
// limit, where a new entry of that size is not; a file over the limit takes none, not even
// one that would shorten a value; reading goes on.
TEST_F(KvStore, AWriteIsTakenOnlyWhenTheFileStaysWithinTwentyMebibytesWithIt) {
  ASSERT_TRUE(kv_set(context(), "k", "short"));
  const std::string value = "at the limit";  // with its key counted twice: 14 bytes
  const std::string full = "E-PLUGIN-KV: kv.sqlite 体积已达上限 20971520 字节，拒绝继续写入新数据";
  // Pad the file itself (SQLite ignores bytes past its last page) to exact sizes.
  fs::resize_file(kv_file(), kKvMaxFileBytes - 14);
  ASSERT_TRUE(kv_set(context(), "k", value)) << "14 bytes in place of 7 end under the limit";
  const struct {
    std::uintmax_t size;
    std::string key, value;
    bool taken;
  } cases[] = {
      {kKvMaxFileBytes - 13, "k", value, true},   {kKvMaxFileBytes, "k", value, true},
      {kKvMaxFileBytes, "k", value + "!", false}, {kKvMaxFileBytes - 1, "k", value + "!", true},
      {kKvMaxFileBytes, "k", value, true},        {kKvMaxFileBytes - 14, "n", value, true},
      {kKvMaxFileBytes - 13, "m", value, false},  {kKvMaxFileBytes, "m", "", false},
      {kKvMaxFileBytes, "n", "s", true},          {kKvMaxFileBytes + 1, "n", "", false},
      {kKvMaxFileBytes + 1, "m", "", false},
  };
  for (const auto& c : cases) {
    fs::resize_file(kv_file(), c.size);
    auto set = kv_set(context(), c.key, c.value);
    EXPECT_EQ(set ? "taken" : set.error(), c.taken ? "taken" : full)
        << c.key << "=" << c.value << " at " << c.size;
  }
  auto got = kv_get(context(), "k");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"value":"at the limit"})");
  EXPECT_EQ(sqlite3_shell(kv_file(), "select key || '=' || value from kv order by key"),
            "k=at the limit\nn=s\n");
}

// A store filled with the largest values until it refuses one more still takes new values of
// the same size for its keys, again and again, and the file stays within the limit: SQLite
// reuses the pages an overwritten value frees.
TEST_F(KvStore, AFullStoreOverwritesItsKeysWithValuesOfTheirSize) {
  const auto value_of = [](char c) { return std::string(kKvMaxValueBytes, c); };
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    const std::string key = fmt::format("key-{:02}", i);
    if (!kv_set(context(), key, value_of('a'))) break;
    keys.push_back(key);
  }
  ASSERT_GE(keys.size(), 15u);
  ASSERT_LT(keys.size(), 40u);
  const std::string full = "E-PLUGIN-KV: kv.sqlite 体积已达上限 20971520 字节，拒绝继续写入新数据";
  for (const char round : {'b', 'c', 'd'}) {
    for (const std::string& key : keys) {
      auto set = kv_set(context(), key, value_of(round));
      ASSERT_TRUE(set) << key << " in round " << round << ": " << set.error();
      EXPECT_LE(fs::file_size(kv_file()), kKvMaxFileBytes + 65536) << key << " " << round;
    }
    auto more = kv_set(context(), "one-more", value_of(round));
    ASSERT_FALSE(more) << "round " << round;
    EXPECT_EQ(more.error(), full);
  }
  EXPECT_EQ(sqlite3_shell(kv_file(),
                          "select count(*), min(value) = max(value), substr(value, 1, 1) "
                          "from kv"),
            fmt::format("{}|1|d\n", keys.size()));
}

// Writes of the largest entries one after another until the store refuses: the file ends
// within the limit (plus SQLite's page rounding), never a whole entry past it.
TEST_F(KvStore, TheLargestEntriesFillTheFileOnlyUpToTheLimit) {
  const std::string value(kKvMaxValueBytes, 'v');
  int taken = 0;
  for (int i = 0; i < 40; ++i) {
    std::string key(kKvMaxKeyBytes, 'k');
    key.replace(0, 2, fmt::format("{:02}", i));
    auto set = kv_set(context(), key, value);
    if (!set) {
      EXPECT_EQ(set.error(),
                "E-PLUGIN-KV: kv.sqlite 体积已达上限 20971520 字节，拒绝继续写入新数据");
      break;
    }
    ++taken;
  }
  EXPECT_GE(taken, 15);
  EXPECT_LE(fs::file_size(kv_file()), kKvMaxFileBytes + 65536);
}

// A key is bounded like a value, by its bytes: 64 KiB is taken, one byte more refused before
// anything is opened, from a back end as from a direct call.
TEST_F(KvStore, KeySizeLimitCountsBytes) {
  testing::HostCallsPlugin plugin(context());
  const std::string exact(kKvMaxKeyBytes, 'k');
  auto at_limit = plugin.call("kv_set", exact + "\nv");
  ASSERT_TRUE(at_limit.ok) << at_limit.error;
  EXPECT_EQ(plugin.call("kv_get", exact).output, R"({"value":"v"})");
  const std::string refused = "E-PLUGIN-KV: kv_set 的 key 体积 65537 字节超出单键上限 65536 字节";
  auto over = plugin.call("kv_set", std::string(kKvMaxKeyBytes + 1, 'k') + "\nv");
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(over.error, refused);
  // 21846 three-byte characters and a letter are 65539 bytes.
  std::string wide;
  for (int i = 0; i < 21846; ++i) wide += "键";
  wide += "k";
  auto chinese = kv_set(context(), wide, "v");
  ASSERT_FALSE(chinese);
  EXPECT_EQ(chinese.error(), "E-PLUGIN-KV: kv_set 的 key 体积 65539 字节超出单键上限 65536 字节");
  // A back end's key of tens of mebibytes stores nothing.
  auto huge = plugin.call("kv_set", std::string(std::size_t{16} << 20, 'k') + "\nv");
  ASSERT_FALSE(huge.ok);
  EXPECT_EQ(huge.error, "E-PLUGIN-KV: kv_set 的 key 体积 16777216 字节超出单键上限 65536 字节");
  EXPECT_EQ(sqlite3_shell(kv_file(), "select count(*) from kv"), "1\n");
}

TEST_F(KvStore, OpenFailuresSayWhichStep) {
  // The plug-in's folder is a file: the folder cannot be made.
  kovrin::testing::write_file(dir.path() / "plugins" / "a-plug", "x");
  auto got = kv_get(context(), "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("E-PLUGIN-KV: 创建插件目录失败：")) << got.error();
  fs::remove(dir.path() / "plugins" / "a-plug");

  // kv.sqlite is not a database: the table cannot be made.
  kovrin::testing::write_file(kv_file(), std::string(4096, 'z'));
  auto bad = kv_get(context(), "k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("E-PLUGIN-KV: 建表失败：")) << bad.error();
}

}  // namespace
}  // namespace kovrin::app
