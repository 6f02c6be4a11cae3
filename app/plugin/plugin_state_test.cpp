/*
 * Checks reading, saving, lookup and built-in listing of plug-ins against real files in temporary
 * folders and stored test data. The helpers build the input in layers: manifest() makes the
 * manifest text, entry() wraps it as an escaped string for a hand-written registry, and record()
 * parses it into the struct that saving takes. Error and warning texts are compared in full or by
 * their start, so changing a message in the code means changing it here. Tests that expect
 * warnings start a LogCapture before the call that logs them.
 */
#include "app/plugin/plugin_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "app/plugin/plugin_manifest.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

// A manifest text (a panel-only plug-in) with the given id, declared permissions and version.
std::string manifest(const std::string& id, const std::string& permissions,
                     const std::string& version = "1.0.0") {
  // The permissions are pasted in as raw JSON, so callers pass the quotes and commas themselves:
  // R"("kv.readwrite","net.fetch")" gives a list of two, and an empty string gives [].
  return R"({"id":")" + id + R"(","name":"N","version":")" + version +
         R"(","minAppVersion":"0.7.0",)" +
         R"("author":"A","description":"D","panel":{"entry":"index.html","title":"T"},)" +
         R"("permissions":[)" + permissions + "]}";
}

// One registry entry whose manifest_json is `manifest_text` (escaped as a JSON string).
std::string entry(const std::string& manifest_text, const std::string& authorized,
                  const std::string& install_dir = "/elsewhere", bool enabled = true) {
  // The manifest is a string inside the registry's JSON, so its quotes and backslashes need one
  // more level of escaping: {"id" becomes {\"id\". The other arguments are pasted in unescaped and
  // must already be valid JSON content.
  std::string quoted;
  for (char c : manifest_text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"manifest_json":")" +
         quoted + R"(","authorized_permissions":[)" + authorized + R"(],"install_dir":")" +
         install_dir + R"(","source":"user"})";
}

TEST(PluginRegistry, StartTable) {
  // This valid manifest is placed after broken entries to show that the loop goes on past them,
  // and before malformed entries to show that a fault in the file's structure discards it as well.
  const std::string good = manifest("p-one", R"("kv.readwrite","net.fetch")");
  const struct {
    const char* name;
    std::optional<std::string> registry;  // none: no file
    std::vector<std::string> ids;         // installed, in id order
    std::vector<std::string> warnings;    // starts of the warnings, in order
    std::string error;                    // start of the read failure; empty: none
  } cases[] = {
      {"no registry", std::nullopt, {}, {}, ""},
      {"empty object", "{}", {}, {}, ""},
      {"other members only", R"({"version":3})", {}, {}, ""},
      {"invalid JSON", "{", {}, {}, "E-PLUGIN-IO: registry.json 解析失败："},
      {"not UTF-8",
       "{\"entries\":[],\"x\":\"\xFF\"}",
       {},
       {},
       "E-PLUGIN-IO: 读 registry.json 失败：stream did not contain valid UTF-8"},
      {"entries not a list", R"({"entries":1})", {}, {}, "E-PLUGIN-IO: registry.json 解析失败："},
      {"first manifest broken, second installed",
       R"({"entries":[)" + entry("{nope", "") + "," + entry(good, R"("kv.readwrite")") + "]}",
       {"p-one"},
       {"[plugin] registry.json 中一条插件记录 manifest "
        "解析失败，跳过该条目（其余插件不受影响）："},
       ""},
      {"entry without install_dir fails the whole file",
       R"({"entries":[)" + entry(good, "") +
           R"(,{"manifest_json":"{}","enabled":true,"authorized_permissions":[]}]})",
       {},
       {},
       "E-PLUGIN-IO: registry.json 解析失败：missing field `install_dir`"},
      {"entry with a null source fails the whole file",
       R"({"entries":[{"manifest_json":"{}","enabled":true,"authorized_permissions":[],)"
       R"("install_dir":"d","source":null}]})",
       {},
       {},
       "E-PLUGIN-IO: registry.json 解析失败："},
      {"entry whose source is an object fails the whole file",
       R"({"entries":[)" + entry(good, "") +
           R"(,{"manifest_json":"{}","enabled":true,"authorized_permissions":[],)"
           R"("install_dir":"d","source":{"builtin":null}}]})",
       {},
       {},
       "E-PLUGIN-IO: registry.json 解析失败：invalid type: map, expected a string at line 1 "
       "column"},
      {"entry whose manifest is an array is skipped",
       R"({"entries":[)" +
           entry(R"(["p-arr","N","1","0.7.0","A","D",null,{"entry":"i","title":"T"},[]])", "") +
           "," + entry(good, "") + "]}",
       {"p-one"},
       {"[plugin] registry.json 中一条插件记录 manifest 解析失败，跳过该条目（其余插件不受影响）："
        "E-PLUGIN-MANIFEST: manifest.json 解析失败：invalid type: sequence, expected struct "
        "Manifest at line 1 column 0"},
       ""},
      {"manifest that reads but does not check is skipped",
       R"({"entries":[)" + entry(manifest("p.dot", ""), "") + "," +
           entry(
               R"({"id":"bare","name":"N","version":"1","minAppVersion":"0","author":"A","description":"D"})",
               "") +
           "," + entry(good, "") + "]}",
       {"p-one"},
       {"[plugin] registry.json 中一条插件记录 manifest 解析失败，跳过该条目（其余插件不受影响）："
        "E-PLUGIN-MANIFEST: 插件 id 非法（仅允许小写字母/数字/连字符）：p.dot",
        "[plugin] registry.json 中一条插件记录 manifest 解析失败，跳过该条目（其余插件不受影响）："
        "E-PLUGIN-MANIFEST: 插件 bare 必须至少声明 backend 或 panel 中的一种能力"},
       ""},
      {"undeclared permission dropped",
       R"({"entries":[)" + entry(manifest("p-two", R"("kv.readwrite")"), R"("net.fetch")") + "]}",
       {"p-two"},
       {"[plugin] 插件 p-two 的 authorized_permissions 里的 net.fetch 未在 manifest.permissions "
        "中声明，已丢弃"},
       ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder and log capture, so neither a registry nor a warning leaks into
    // the next row.
    kovrin::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "plugins";
    // For the row with no registry even the "plugins" folder is missing, which must read as an
    // empty set and not as an error.
    if (c.registry) kovrin::testing::write_file(dir / "registry.json", *c.registry);
    kovrin::testing::LogCapture logs;
    auto read = read_plugin_registry(dir);
    // Rows that expect an error end here, so their ids and warnings columns are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    std::vector<std::string> ids;
    for (const auto& [id, p] : *read) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    auto records = logs.records();
    // The sizes must match before the loop indexes c.warnings by the record number. An ASSERT
    // leaves the whole test, so rows after a failing one do not run; c.name tells which row it
    // was.
    ASSERT_EQ(records.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, LogLevel::Warn) << c.name;
      EXPECT_EQ(records[i].target, "kovrin_local_lib::plugin") << c.name;
      EXPECT_TRUE(records[i].message.starts_with(c.warnings[i])) << records[i].message;
    }
  }
}

TEST(PluginRegistry, RecordsTakeTheFolderOfTheIdAndTheLaterEntryWins) {
  kovrin::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "plugins";
  const std::string m = manifest("p-one", R"("kv.readwrite","net.fetch")");
  // Both entries carry the same manifest and differ in grants, folder and enabled flag, so each
  // check below shows which entry a value came from.
  kovrin::testing::write_file(
      dir / "registry.json",
      R"({"entries":[)" + entry(m, R"("net.fetch")", "/first", true) + "," +
          entry(m, R"("net.fetch","kv.readwrite","fs.any")", "/somewhere/else", false) + "]}");
  kovrin::testing::LogCapture logs;
  auto read = read_plugin_registry(dir);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const InstalledPlugin& p = read->at("p-one");
  // Neither "/first" nor "/somewhere/else" survives, since the folder comes from the id.
  EXPECT_EQ(p.install_dir, dir / "p-one");
  EXPECT_FALSE(p.enabled);
  // The order is that of the second entry's grants, not of the manifest, which declares
  // kv.readwrite first. fs.any is gone because the manifest does not declare it.
  EXPECT_EQ(p.authorized_permissions, (std::vector<std::string>{"net.fetch", "kv.readwrite"}));
  ASSERT_EQ(logs.records().size(), 1u);  // fs.any, of the second entry
}

TEST(PluginState, FallsBackToAnEmptySetWithTheSetUpsWarnings) {
  kovrin::testing::TempDir tmp;
  {
    kovrin::testing::LogCapture logs;
    // With no data folder the state keeps its default relative path, and the registry is not
    // looked for at all, hence the single warning.
    auto state = load_plugin_state(std::unexpected(std::string("没有 HOME")));
    EXPECT_EQ(state->plugins_dir, fs::path("plugins"));
    EXPECT_EQ(installed_plugin_count(*state), 0u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "kovrin_local_lib::app_setup");
    EXPECT_EQ(logs.records()[0].message,
              "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态：没有 HOME");
  }
  {
    // An unclosed list is a parse failure of the whole file. The folder is known this time, so
    // plugins_dir must be the real one even though the set is empty.
    kovrin::testing::write_file(tmp.path() / "plugins" / "registry.json", "[");
    kovrin::testing::LogCapture logs;
    auto state = load_plugin_state(tmp.path());
    EXPECT_EQ(state->plugins_dir, tmp.path() / "plugins");
    EXPECT_EQ(installed_plugin_count(*state), 0u);
    ASSERT_EQ(logs.records().size(), 1u);
    // The start-up warning wraps the text from read_plugin_registry, so both prefixes appear one
    // after the other.
    EXPECT_TRUE(logs.records()[0].message.starts_with(
        "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：E-PLUGIN-IO: registry.json "
        "解析失败："))
        << logs.records()[0].message;
  }
  {
    kovrin::testing::write_file(tmp.path() / "plugins" / "registry.json",
                                R"({"entries":[)" + entry(manifest("p-x", ""), "") + "]}");
    auto state = load_plugin_state(tmp.path());
    EXPECT_EQ(installed_plugin_count(*state), 1u);
    ASSERT_TRUE(find_plugin_by_id(*state, "p-x"));
    // Ids are compared byte by byte, so a different case is a different plug-in.
    EXPECT_FALSE(find_plugin_by_id(*state, "P-X"));
  }
}

TEST(PluginState, AnEntryWithoutInstallDirLeavesTheWholeStateEmpty) {
  kovrin::testing::TempDir tmp;
  // The second entry has two defects. Its empty manifest text alone would cost just that entry,
  // but the missing install_dir stops the decoding of the file before any manifest is parsed, so
  // the valid p-a is lost too.
  kovrin::testing::write_file(
      tmp.path() / "plugins" / "registry.json",
      R"({"entries":[)" + entry(manifest("p-a", ""), "") +
          R"(,{"manifest_json":"","enabled":false,"authorized_permissions":[]}]})");
  kovrin::testing::LogCapture logs;
  auto state = load_plugin_state(tmp.path());
  EXPECT_EQ(installed_plugin_count(*state), 0u);
  EXPECT_FALSE(find_plugin_by_id(*state, "p-a"));
  // The one warning comes from load_plugin_state; the loop that logs skipped entries was not
  // reached.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with(
      "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：E-PLUGIN-IO: registry.json "
      "解析失败：missing field `install_dir`"))
      << logs.records()[0].message;
}

// A record as an install would make it.
InstalledPlugin record(const std::string& id, const std::string& permissions,
                       std::vector<std::string> granted, bool enabled, PluginSource source) {
  InstalledPlugin p;
  auto m = parse_plugin_manifest(manifest(id, permissions));
  // EXPECT is used because ASSERT_TRUE returns without a value, which does not compile in a
  // function that returns a record.
  EXPECT_TRUE(m) << m.error();
  p.manifest = std::move(*m);
  // This folder is deliberately unlike the temporary ones the tests save into, so a test that
  // reads a record back has to allow for the recomputed path.
  p.install_dir = fs::path("/data/plugins") / id;
  p.authorized_permissions = std::move(granted);
  p.enabled = enabled;
  p.source = source;
  return p;
}

// KOVRIN_SOURCE_DIR must be defined by the build as a string literal, so that the stored test data
// is found whatever the working folder is.
const fs::path kTestdata = fs::path(KOVRIN_SOURCE_DIR) / "app/plugin/testdata";

TEST(SavePluginRegistry, WritesTheEntriesInByteOrderOfTheId) {
  kovrin::testing::TempDir tmp;
  // Two levels are missing here, so saving has to create the whole chain and not just the last
  // folder.
  const fs::path dir = tmp.path() / "new" / "plugins";
  InstalledPlugins map;
  // Installed in another order; '-' sorts before the digits and the digits before letters.
  insert_plugin_record(map,
                       record("m0", R"("net.fetch")", {"net.fetch"}, true, PluginSource::user));
  insert_plugin_record(map, record("zeta", "", {}, false, PluginSource::builtin));
  // The grants are listed in the reverse of the declared order, and the round trip below checks
  // that this order is kept.
  insert_plugin_record(map, record("m-1", R"("kv.readwrite","question.read")",
                                   {"question.read", "kv.readwrite"}, true, PluginSource::user));
  insert_plugin_record(map, record("m", "", {}, false, PluginSource::user));
  // A second record of one id replaces the first.
  insert_plugin_record(map, record("m", "", {}, true, PluginSource::builtin));
  ASSERT_TRUE(save_plugin_registry(map, dir));
  const std::string written = kovrin::testing::read_file(dir / "registry.json");
  // The saved order is m, m-1, m0, zeta: "m" is a prefix of the next two, and '-' (0x2D) is less
  // than '0' (0x30). The comparison is byte for byte, so indentation and line ends count as well.
  EXPECT_EQ(written, kovrin::testing::read_file(kTestdata / "registry.golden.json"));

  // The saved file reads back to the same plug-ins, each in the folder of its id.
  auto back = read_plugin_registry(dir);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), map.size());
  // Taken by value so that the folder can be replaced in the copy. The record says
  // /data/plugins/<id>, while reading gives dir/<id>; all other fields must be equal under the
  // defaulted comparison.
  for (auto [id, p] : map) {
    p.install_dir = dir / id;
    EXPECT_EQ(back->at(id), p) << id;
  }

  // An empty map is an empty list.
  ASSERT_TRUE(save_plugin_registry({}, dir));
  EXPECT_EQ(kovrin::testing::read_file(dir / "registry.json"), "{\n  \"entries\": []\n}");
}

TEST(SavePluginRegistry, ReportsFailuresWithTheIoCode) {
  kovrin::testing::TempDir tmp;
  // A regular file stands where a parent folder is needed, so create_directories must fail
  // whatever rights the test runs with.
  kovrin::testing::write_file(tmp.path() / "file", "x");
  auto made = save_plugin_registry({}, tmp.path() / "file" / "plugins");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("E-PLUGIN-IO: 创建插件目录失败：")) << made.error();

  InstalledPlugins map;
  auto p = record("p", "", {}, true, PluginSource::user);
  // The byte 0xFF does not occur in valid UTF-8, so the path cannot become a JSON string. The
  // manifest is fine, which leaves the folder as the sole cause of the failure.
  p.install_dir = fs::path(std::string("/data/\xFF"));
  insert_plugin_record(map, p);
  auto serialised = save_plugin_registry(map, tmp.path() / "plugins");
  ASSERT_FALSE(serialised);
  EXPECT_EQ(serialised.error(),
            "E-PLUGIN-IO: 序列化 registry.json 失败：path contains invalid UTF-8 characters");
  // Serialising comes before writing, so no registry file appears, although the plugins folder
  // itself has been made by then.
  EXPECT_FALSE(fs::exists(tmp.path() / "plugins" / "registry.json"));
}

// Runs in a scratch working folder and goes back to the old one afterwards.
class InScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old folder has to be stored before the change. The working folder belongs to the whole
    // process, so other tests would see it if it were not put back.
    old_ = fs::current_path();
    fs::current_path(tmp_.path());
  }
  // Googletest calls this after a failed ASSERT in the test body as well, and before the members
  // are destroyed, so the process has left the scratch folder by the time tmp_ goes away.
  void TearDown() override { fs::current_path(old_); }
  kovrin::testing::TempDir tmp_;
  fs::path old_;
};

TEST_F(InScratchFolder, WithoutADataFolderNothingIsWrittenIntoTheWorkingFolder) {
  kovrin::testing::LogCapture logs;
  auto state = load_plugin_state(std::unexpected(std::string("没有 HOME")));
  // Being relative, this path would resolve inside the scratch folder, which is what makes a stray
  // write visible to the exists check below.
  ASSERT_EQ(state->plugins_dir, fs::path("plugins"));
  InstalledPlugins map;
  insert_plugin_record(map, record("p", "", {}, true, PluginSource::user));
  auto saved = save_plugin_registry(map, state->plugins_dir);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "E-PLUGIN-IO: 未能定位应用数据目录，插件目录不可用，拒绝写入：plugins");
  // Saving hands back the refusal of the check unchanged, so both calls must compare equal, text
  // included.
  EXPECT_EQ(check_plugins_dir_resolved(state->plugins_dir), saved);
  // Not even an empty folder may appear, which holds because the path is checked before any folder
  // is created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "plugins"));
  EXPECT_TRUE(check_plugins_dir_resolved(tmp_.path() / "plugins"));
}

TEST(FindPluginById, GivesACopyOrTheNotFoundText) {
  PluginState state;
  // The first star unwraps the lock result and the second the guard. The temporary guard lives to
  // the end of the full expression, so the insertion happens under the lock, and the lock is
  // released before the lookups take it again.
  insert_plugin_record(**state.installed_plugins.lock(),
                       record("p", R"("net.fetch")", {"net.fetch"}, true, PluginSource::user));
  auto copy = find_plugin_by_id(state, "p");
  ASSERT_TRUE(copy) << copy.error();
  // Changes both a plain field and a vector of the result; the two lookups that follow show the
  // stored record untouched by either.
  copy->enabled = false;
  copy->authorized_permissions.clear();
  EXPECT_TRUE(find_plugin_by_id(state, "p")->enabled);
  EXPECT_EQ(find_plugin_by_id(state, "p")->authorized_permissions,
            std::vector<std::string>{"net.fetch"});
  EXPECT_EQ(find_plugin_by_id(state, "P").error(), "E-PLUGIN-NOT-FOUND: 插件 P 未安装");

  try {
    // The guard is local to the try block, so it is destroyed while the exception unwinds. That is
    // what marks the mutex as poisoned; the map itself is not changed.
    auto held = state.installed_plugins.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The record is still in the map, yet the lookup must report the lock error instead of returning
  // it.
  auto poisoned = find_plugin_by_id(state, "p");
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(poisoned.error().starts_with("E-CMD-LOCK")) << poisoned.error();
}

TEST(BuiltinPlugins, ListsTheCheckedManifestsInIdOrder) {
  PluginState state;
  auto installed = record("zeta", "", {}, true, PluginSource::user);
  // Changed after parsing so that the installed version differs from the built-in copy's 2.0.0,
  // and a mix-up of the two fields would show in the expected text.
  installed.manifest.version = "0.9.0";
  insert_plugin_record(**state.installed_plugins.lock(), installed);
  const fs::path dir = kTestdata / "builtin-plugins";
  kovrin::testing::LogCapture logs;
  auto list = list_builtin_plugins(dir, state);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> texts;
  // Comparing the JSON text checks the values, the key names and their order in one step.
  for (const auto& item : *list) texts.push_back(serialize_builtin_plugin_info(item));
  // alpha is not installed, so its installedVersion is null. zeta is installed, so it shows 2.0.0
  // as the built-in version beside 0.9.0; its false hasPanel comes from a manifest without a
  // panel.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"id":"alpha","name":"甲","version":"1.0.0","author":"A",)"
                       R"("description":"第一个","permissions":["kv.readwrite"],)"
                       R"("hasPanel":true,"installed":false,"installedVersion":null})",
                       R"({"id":"zeta","name":"Z","version":"2.0.0","author":"B",)"
                       R"("description":"","permissions":[],"hasPanel":false,)"
                       R"("installed":true,"installedVersion":"0.9.0"})",
                   }));
  // The broken folder and the one without a manifest, each named in its warning.
  std::vector<std::string> warned;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.level, LogLevel::Warn);
    warned.push_back(r.message);
  }
  // The warnings follow the order of the directory listing, which is not specified. Once sorted,
  // "broken" comes before "no-manifest", as the texts are the same up to the folder name.
  std::sort(warned.begin(), warned.end());
  ASSERT_EQ(warned.size(), 2u);
  // The two folders fail at different stages: this one has a readable manifest with a bad id, the
  // other has no file to read.
  EXPECT_TRUE(warned[0].starts_with("[plugin] 内置插件 " + (dir / "broken").string() +
                                    " 的 manifest 无效，已跳过：E-PLUGIN-MANIFEST: 插件 id 非法"))
      << warned[0];
  EXPECT_TRUE(
      warned[1].starts_with("[plugin] 内置插件 " + (dir / "no-manifest").string() +
                            " 的 manifest 无效，已跳过：E-PLUGIN-MANIFEST: 读 manifest.json "
                            "失败："))
      << warned[1];

  // A folder that does not exist is an empty list, not an error, so an application without
  // built-in plug-ins still gets an answer.
  auto none = list_builtin_plugins(kTestdata / "absent", state);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(BuiltinPlugins, TheFolderIsInTheResources) {
  // The path is joined without touching the disk, so this folder need not exist on the machine
  // that runs the test.
  EXPECT_EQ(builtin_plugins_dir(fs::path("/opt/kovrin/resources")),
            fs::path("/opt/kovrin/resources/builtin-plugins"));
  auto missing = builtin_plugins_dir(std::unexpected(std::string("无资源目录")));
  ASSERT_FALSE(missing);
  // The error is an AppError here and not a string, so it is turned into text before comparing.
  EXPECT_EQ(fmt_app_error(missing.error()), "E-PLUGIN-NOT-FOUND: 无法定位内置插件目录：无资源目录");
}

TEST(ReadManifestFile, ReadsAndChecksTheFolderManifest) {
  kovrin::testing::TempDir tmp;
  // The steps write to the same manifest.json and get one stage further each time: no file, a file
  // that is not UTF-8, readable text whose id is refused, and a valid manifest.
  EXPECT_TRUE(read_manifest_file(tmp.path())
                  .error()
                  .starts_with("E-PLUGIN-MANIFEST: 读 manifest.json 失败："));
  kovrin::testing::write_file(tmp.path() / "manifest.json", "{\"id\":\"\xFF\"}");
  EXPECT_EQ(read_manifest_file(tmp.path()).error(),
            "E-PLUGIN-MANIFEST: 读 manifest.json 失败：stream did not contain valid UTF-8");
  // The capital B is the sole defect, since ids may hold lower-case letters, digits and hyphens;
  // "good" passes below with the same remaining text.
  kovrin::testing::write_file(tmp.path() / "manifest.json", manifest("Bad", ""));
  EXPECT_EQ(read_manifest_file(tmp.path()).error(),
            "E-PLUGIN-MANIFEST: 插件 id 非法（仅允许小写字母/数字/连字符）：Bad");
  kovrin::testing::write_file(tmp.path() / "manifest.json", manifest("good", ""));
  EXPECT_EQ(read_manifest_file(tmp.path())->id, "good");
}

}  // namespace
}  // namespace kovrin::app
