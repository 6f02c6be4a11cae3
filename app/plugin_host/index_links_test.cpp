// A plug-in's key-value store whose file, or its journal, is the library's index or one of the
// index's journals under that name (a link or a hard link): SQLite's open of it is refused,
// nothing is written into the index or its journals, and the index held as the desktop holds
// it keeps its locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/plugin_host/host_context.hpp"
#include "app/plugin_host/kv_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::DatabaseFile;
using test_support::describe;
using test_support::HeldDatabase;
using test_support::Plant;
using test_support::PlantedAs;

TEST(KvStoreBesideTheIndex, AStoreThatIsTheIndexIsRefusedAndTheIndexUntouched) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  HeldDatabase held(lib / ".index" / "lib.db");
  ASSERT_TRUE(held.locks_seen_by_another_process());
  const fs::path plugin = dir.path() / "plugins" / "a-plug";
  const HostContext ctx =
      make_host_context(dir.path() / "plugins", "a-plug", lib.string(), {"kv.readwrite"});
  struct Case {
    const char* name;  // the store's file the plant stands for
    Plant plant;
  };
  // The store's file itself, and the journal of a store that is there (whose journal SQLite
  // reads, as a hot journal, before it writes).
  const Case cases[] = {
      {"kv.sqlite", {PlantedAs::link, DatabaseFile::main}},
      {"kv.sqlite", {PlantedAs::hard_link, DatabaseFile::main}},
      {"kv.sqlite-journal", {PlantedAs::link, DatabaseFile::wal}},
      {"kv.sqlite-journal", {PlantedAs::hard_link, DatabaseFile::wal}},
      {"kv.sqlite-journal", {PlantedAs::link, DatabaseFile::shm}},
      {"kv.sqlite-journal", {PlantedAs::hard_link, DatabaseFile::shm}},
  };
  // What a write into one of the index's files would change.
  const auto stamp = [&] {
    std::vector<std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const fs::path& f : {held.path(), held.wal(), held.shm()})
      out.emplace_back(fs::file_size(f), fs::last_write_time(f));
    return out;
  };
  const auto before = stamp();
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.plant) + " as " + c.name);
    fs::remove_all(plugin);
    const bool journal = std::string_view(c.name) != "kv.sqlite";
    if (journal) {
      ASSERT_TRUE(kv_set(ctx, "k", "before")) << "the store is there";
    }
    held.plant(c.plant, plugin / c.name);
    auto set = kv_set(ctx, "k", "v");
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().starts_with("E-PLUGIN-KV: ")) << set.error();
    if (!journal) {
      EXPECT_NE(set.error().find("拒绝打开数据库 " + (plugin / c.name).string() + "："),
                std::string::npos)
          << set.error();
    } else {
      // Refused when the first statement needs the journal: the reason goes with its failure.
      EXPECT_NE(set.error().find("拒绝打开：它的日志文件 " + (plugin / c.name).string()),
                std::string::npos)
          << set.error();
    }
    EXPECT_TRUE(held.locks_seen_by_another_process());
    EXPECT_EQ(stamp(), before) << "one of the index's files was written";
  }
  auto check = Connection::open(held.path(), {.create = false});
  ASSERT_TRUE(check.has_value());
  auto tables = check->prepare("SELECT group_concat(name) FROM sqlite_master");
  ASSERT_TRUE(tables.has_value());
  ASSERT_TRUE(tables->step().value_or(false));
  EXPECT_EQ(tables->read_text(0).value_or("?"), "t") << "a table was written into the index";
  auto integrity = check->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.has_value());
  ASSERT_TRUE(integrity->step().value_or(false));
  EXPECT_EQ(integrity->read_text(0).value_or("?"), "ok");
}

}  // namespace
}  // namespace kovrin::app
