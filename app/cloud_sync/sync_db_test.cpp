/*
 * Exercises open_sync_db on real files in a temporary folder and judges the result mostly from
 * outside, through SQLite's command-line shell. The fixture supplies the host callbacks and the
 * device id, which a test can change between two openings. Several tests seed a file by shell,
 * open it in C++, let the connection go and read the file back. The last two tests need no
 * database and call sync_device_id and sync_text_hash directly.
 */
#include "app/cloud_sync/sync_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud_sync/sync_state_store.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::sh;
using kovrin::testing::TempDir;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SyncDbTest : public ::testing::Test {
 protected:
  // Both callbacks capture `this` and read the members when called, not when the host is built.
  // Assigning `device` therefore makes the next opening act as another device; the host must not
  // outlive the fixture.
  SyncDbHost host() {
    return {[this]() -> std::expected<fs::path, std::string> { return dir.path() / "data"; },
            [this]() -> std::expected<std::string, AppError> { return device; }};
  }
  fs::path db_file(std::string_view canonical = kUuid) {
    return dir.path() / "data" / "sync" / std::string(canonical) / "sync.db";
  }
  // The caller's scope decides when the connection closes, which is why many openings sit in a
  // block of their own before the shell looks at the file.
  Connection open_ok(std::string_view uuid = kUuid) {
    auto db = open_sync_db(host(), uuid);
    EXPECT_TRUE(db) << (db ? "" : fmt_app_error(db.error()));
    return std::move(*db);
  }
  // The statement travels inside double quotes on a shell command line, so its string literals
  // need single quotes, and it must hold no double quote, dollar sign or backtick. Columns come
  // back parted by `|`, rows ended by a newline.
  std::string sqlite(const std::string& sql) {
    return sh("sqlite3 " + db_file().string() + " \"" + sql + "\"");
  }
  TempDir dir;
  std::string device = "device-a";
};

std::string detail_of(const AppError& e) {
  if (const auto* c = std::get_if<AppError::Command>(&e.value)) return c->code + " " + c->detail;
  return fmt_app_error(e);
}

// SQLite keeps the text of its CREATE statements, so changed spacing or column order fails here
// just like a changed constraint. An intended schema change has to be made in this text too.
TEST_F(SyncDbTest, ANewDatabaseHasTheSchemaVersionAndDeviceId) {
  { Connection db = open_ok(); }
  // The statements as the file keeps them, read by SQLite's own shell.
  EXPECT_EQ(sh("sqlite3 " + db_file().string() + " .schema"),
            "CREATE TABLE sync_state (cloud_uuid TEXT PRIMARY KEY, local_qid TEXT NOT NULL, "
            "rel_path TEXT NOT NULL, base_hash TEXT NOT NULL, base_rev INTEGER NOT NULL, "
            "synced_at INTEGER NOT NULL);\n"
            "CREATE UNIQUE INDEX sync_state_qid_uniq ON sync_state (local_qid);\n"
            "CREATE TABLE sync_base (cloud_uuid TEXT PRIMARY KEY, tex TEXT);\n"
            "CREATE TABLE sync_tombstone (cloud_uuid TEXT PRIMARY KEY, local_qid TEXT NOT NULL, "
            "deleted_at INTEGER NOT NULL, device_id TEXT NOT NULL, "
            "pushed INTEGER NOT NULL DEFAULT 0);\n"
            "CREATE TABLE sync_meta (k TEXT PRIMARY KEY, v TEXT);\n"
            "CREATE TABLE graph_binding (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
            "organization_id TEXT NOT NULL, subject_id TEXT NOT NULL, "
            "graph_rev INTEGER NOT NULL DEFAULT 0);\n"
            "CREATE TABLE graph_snapshot (entity_type TEXT NOT NULL "
            "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, "
            "payload TEXT NOT NULL, rev INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY (entity_type, entity_id));\n"
            "CREATE INDEX graph_snapshot_entity_rev_idx ON graph_snapshot (entity_type, rev, "
            "entity_id);\n"
            "CREATE TABLE graph_outbox (op_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL "
            "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, "
            "action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete')), "
            "base_json TEXT NOT NULL, patch_json TEXT NOT NULL, "
            "created_at INTEGER NOT NULL DEFAULT (unixepoch()));\n"
            "CREATE TABLE graph_conflict (op_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL "
            "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, "
            "fields_json TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()));\n");
  EXPECT_EQ(sqlite("SELECT k, v FROM sync_meta ORDER BY k"),
            "device_id|device-a\nschema_version|2\n");
  // Write-ahead mode is stored in the file, so the shell's separate connection sees what the
  // opening set.
  EXPECT_EQ(sqlite("PRAGMA journal_mode"), "wal\n");
  // The default of the outbox's time is SQLite's own clock.
  sqlite(
      "INSERT INTO graph_outbox (op_id, entity_type, entity_id, action, base_json, patch_json)"
      " VALUES ('o', 'node', 'n', 'create', '{}', '{}')");
  // The insert left created_at out. The 60 second window absorbs the time between the shell runs
  // but would still catch a value in milliseconds.
  EXPECT_EQ(sqlite("SELECT abs(created_at - unixepoch()) < 60 FROM graph_outbox"), "1\n");
}

// The stored text must parse as a whole: `+2` counts as 2, while a leading blank, a trailing
// letter, a minus sign or 4294967296, one more than 32 unsigned bits hold, is unrecognised.
// Readable but higher numbers get the other message; 10 shows that the comparison is numeric,
// since as text it would sort below 2.
TEST_F(SyncDbTest, StoredVersionsAcceptedAndRefused) {
  const struct {
    std::string stored;
    std::string outcome;  // "ok" or the detail
  } cases[] = {
      {"0", "ok"},
      {"1", "ok"},
      {"2", "ok"},
      {"+2", "ok"},
      {"3", "E-CMD-IO sync.db 版本 3 高于本应用支持的 2，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"10",
       "E-CMD-IO sync.db 版本 10 高于本应用支持的 2，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"-1", "E-CMD-IO sync.db 版本号 -1 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {" 2", "E-CMD-IO sync.db 版本号  2 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"2a", "E-CMD-IO sync.db 版本号 2a 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"", "E-CMD-IO sync.db 版本号  无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
      {"4294967296",
       "E-CMD-IO sync.db 版本号 4294967296 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"},
  };
  for (const auto& c : cases) {
    // An accepted case leaves version 2 and a full schema behind, so each round starts without a
    // folder.
    fs::remove_all(dir.path() / "data");
    fs::create_directories(db_file().parent_path());
    sqlite(
        "CREATE TABLE sync_meta (k TEXT PRIMARY KEY, v TEXT); "
        "INSERT INTO sync_meta VALUES ('schema_version', '" +
        c.stored + "')");
    const std::string before = sh("sha256sum < " + db_file().string());
    auto db = open_sync_db(host(), kUuid);
    if (c.outcome == "ok") {
      ASSERT_TRUE(db) << c.stored << ": " << detail_of(db.error());
      // Accepted versions are rewritten: 0, 1 and `+2` all read back as plain 2.
      EXPECT_EQ(*sync_meta_get(*db, "schema_version"), "2") << c.stored;
    } else {
      ASSERT_FALSE(db) << c.stored;
      EXPECT_EQ(detail_of(db.error()), c.outcome);
      // The refusal has to come before the first write. The equal checksum rules out a changed
      // main file, the absent `-wal` file a switch of the journal mode.
      EXPECT_EQ(sh("sha256sum < " + db_file().string()), before) << c.stored;
      EXPECT_FALSE(fs::exists(db_file().string() + "-wal")) << c.stored;
    }
  }
}

// An absent version is not an unreadable one: with no table or no row to read, the opening goes on
// and declares the current version.
TEST_F(SyncDbTest, AMissingMetaTableOrVersionRowOpensAsNew) {
  fs::create_directories(db_file().parent_path());
  sqlite("CREATE TABLE unrelated (x)");
  { Connection db = open_ok(); }
  EXPECT_EQ(sqlite("SELECT v FROM sync_meta WHERE k = 'schema_version'"), "2\n");
  sqlite("DELETE FROM sync_meta WHERE k = 'schema_version'");
  { Connection db = open_ok(); }
  EXPECT_EQ(sqlite("SELECT v FROM sync_meta WHERE k = 'schema_version'"), "2\n");
}

// Each round stores a key made from the spelling itself, so the six rows stay distinct and can add
// up to 6 only if they all land in one file.
TEST_F(SyncDbTest, EveryUuidFormOpensTheOneCanonicalDatabase) {
  const std::string accepted[] = {
      "0f8fad5bd9cb469fa16570867728950e",       "0F8FAD5BD9CB469FA16570867728950E",
      "0f8fad5b-d9cb-469f-a165-70867728950e",   "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950E",
  };
  for (const std::string& text : accepted) {
    Connection db = open_ok(text);
    ASSERT_TRUE(sync_meta_set(db, "seen:" + text, "1")) << text;
  }
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir.path() / "data" / "sync"))
    folders.push_back(e.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{std::string(kUuid)});
  EXPECT_EQ(sqlite("SELECT count(*) FROM sync_meta WHERE k LIKE 'seen:%'"), "6\n");
}

// The text has to be checked before any folder is made. The forms do not combine freely: braces
// need the hyphenated form inside, and the `urn:uuid:` prefix counts in lower case only, although
// the digits may have either case.
TEST_F(SyncDbTest, TextsThatAreNoUuidAreRefusedWithoutAFolder) {
  const std::string refused[] = {
      "0f8fad5bd-9cb-469f-a165-70867728950e",  // a hyphen out of place
      "uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",    // braces around 32 digits
      "0f8fad5b-d9cb-469f-a165-70867728950g",  // not a hexadecimal digit
      "0f8fad5b-d9cb-469f-a165-70867728950",   // 35
      "0f8fad5bd9cb469fa16570867728950e0",     // 33
      "",
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const std::string& text : refused) {
    auto db = open_sync_db(host(), text);
    ASSERT_FALSE(db) << text;
    EXPECT_EQ(detail_of(db.error()), "E-CMD-SYNC-NO-UUID 题库 uuid 不是合法的 UUID：\"" + text +
                                         "\"。请检查 .kovrinlib 是否被外部修改过。");
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "sync")) << text;
  }
  // The message escapes the text: the quote mark gains a backslash and the line feed becomes a
  // backslash and an `n`, so the error stays on one line.
  auto quoted = open_sync_db(host(), "a\"b\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(detail_of(quoted.error()),
            "E-CMD-SYNC-NO-UUID 题库 uuid 不是合法的 UUID：\"a\\\"b\\n\"。请检查 .kovrinlib "
            "是否被外部修改过。");
}

// What the other device leaves behind, and what must survive it.
void seed_device_state(Connection& db) {
  ASSERT_TRUE(sync_state_upsert(db, {"c1", "q1", "items/q1.q/source.kvq", "h", 3, 9}));
  // The binding starts at revision 42, so a reset to 0 can be told from a row that was deleted or
  // left alone.
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO sync_base VALUES ('c1', 'tex');"
      "INSERT INTO sync_tombstone VALUES ('c2', 'q2', 5, 'device-a', 1);"
      "INSERT INTO graph_binding VALUES (1, 'org', 'sub', 42);"
      "INSERT INTO graph_snapshot VALUES ('node', 'n1', '{}', 4, 0);"
      "INSERT INTO graph_outbox (op_id, entity_type, entity_id, action, base_json, patch_json)"
      " VALUES ('o1', 'node', 'n1', 'update', '{}', '{}');"
      "INSERT INTO graph_conflict (op_id, entity_type, entity_id, fields_json)"
      " VALUES ('o2', 'node', 'n1', '[]');"));
  for (std::string_view k : {"media_snapshot:q1", "media_sync_blocked:q1", "last_pull_rev",
                             "library_uuid", "lib_meta_sig", "cloud_sync.deletion_breaker"})
    ASSERT_TRUE(sync_meta_set(db, k, "v"));
}

// For device-b the rows of sync_state, graph_snapshot and graph_conflict and the two media keys
// are gone. Base texts, tombstones, outbox and the other meta keys stay, and the binding keeps its
// organisation and subject while its revision falls from 42 to 0.
TEST_F(SyncDbTest, AnotherFingerprintClearsExactlyTheDeviceBoundState) {
  {
    Connection db = open_ok();
    seed_device_state(db);
  }
  // Meta rows are sorted inside a subquery because a plain ORDER BY at the end would apply to the
  // whole union.
  const std::string everything =
      "SELECT 'state', count(*) FROM sync_state UNION ALL SELECT 'base', count(*) FROM sync_base"
      " UNION ALL SELECT 'tomb', count(*) FROM sync_tombstone"
      " UNION ALL SELECT 'binding', organization_id || '/' || subject_id || '/' || graph_rev"
      " FROM graph_binding UNION ALL SELECT 'snap', count(*) FROM graph_snapshot"
      " UNION ALL SELECT 'outbox', count(*) FROM graph_outbox"
      " UNION ALL SELECT 'conflict', count(*) FROM graph_conflict"
      " UNION ALL SELECT k, v FROM (SELECT k, v FROM sync_meta ORDER BY k)";
  // The same device again changes nothing.
  { Connection db = open_ok(); }
  EXPECT_EQ(sqlite(everything),
            "state|1\nbase|1\ntomb|1\nbinding|org/sub/42\nsnap|1\noutbox|1\nconflict|1\n"
            "cloud_sync.deletion_breaker|v\ndevice_id|device-a\nlast_pull_rev|v\nlib_meta_sig|v\n"
            "library_uuid|v\nmedia_snapshot:q1|v\nmedia_sync_blocked:q1|v\nschema_version|2\n");
  device = "device-b";
  { Connection db = open_ok(); }
  // The new id must be stored as well; otherwise later openings on device-b would clear the state
  // again.
  EXPECT_EQ(sqlite(everything),
            "state|0\nbase|1\ntomb|1\nbinding|org/sub/0\nsnap|0\noutbox|1\nconflict|0\n"
            "cloud_sync.deletion_breaker|v\ndevice_id|device-b\nlast_pull_rev|v\nlib_meta_sig|v\n"
            "library_uuid|v\nschema_version|2\n");
}

// The table already exists, so creating what is missing is not enough: the opening has to drop the
// index over `rev` alone as well as add the one over type, revision and id.
TEST_F(SyncDbTest, TheOldSnapshotIndexIsReplaced) {
  fs::create_directories(db_file().parent_path());
  sqlite(
      "CREATE TABLE graph_snapshot (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL,"
      " payload TEXT NOT NULL, rev INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0,"
      " PRIMARY KEY (entity_type, entity_id));"
      " CREATE INDEX graph_snapshot_rev_idx ON graph_snapshot (rev)");
  { Connection db = open_ok(); }
  // The pattern fits both index names, so a leftover would add a line.
  EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE name LIKE 'graph_snapshot_%idx'"),
            "graph_snapshot_entity_rev_idx\n");
}

// The lock is held throughout each attempt, so waiting cannot succeed and the elapsed time shows
// where the retrying ends.
TEST_F(SyncDbTest, ABusyDatabaseIsRetriedForTwoSecondsThenRefused) {
  { Connection db = open_ok(); }
  // In write-ahead mode readers go on beside a writer, and even BEGIN EXCLUSIVE would not stop the
  // version check. With a rollback journal it does.
  sqlite("PRAGMA journal_mode=DELETE");
  auto holder = Connection::open(db_file());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE; INSERT INTO sync_meta VALUES ('x', 'y');"));
  const auto start = std::chrono::steady_clock::now();
  auto db = open_sync_db(host(), kUuid);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db);
  // The version check reads first: under an exclusive lock even that fails at once.
  EXPECT_TRUE(detail_of(db.error()).starts_with("E-CMD-IO ")) << detail_of(db.error());
  EXPECT_LT(waited, std::chrono::seconds(4));
  // The rollback frees the lock and discards the inserted row. IMMEDIATE then takes the write lock
  // without waiting for a first write, while others can still read.
  ASSERT_TRUE(holder->execute_batch("ROLLBACK; BEGIN IMMEDIATE;"));
  // A writer's lock lets the version be read; switching the journal then waits it out.
  const auto start2 = std::chrono::steady_clock::now();
  auto db2 = open_sync_db(host(), kUuid);
  const auto waited2 = std::chrono::steady_clock::now() - start2;
  ASSERT_FALSE(db2);
  EXPECT_TRUE(detail_of(db2.error()).starts_with("E-CMD-IO 设置 sync.db PRAGMA 失败："))
      << detail_of(db2.error());
  // The floor sits 100 ms under two seconds to allow for timer tolerance.
  EXPECT_GE(waited2, std::chrono::milliseconds(1900));
  EXPECT_LT(waited2, std::chrono::seconds(4));
}

// The folder callback fails with a bare string, which open_sync_db wraps in E-CMD-IO with a
// prefix. The device callback already gives an AppError, whose code and detail must come through
// untouched.
TEST_F(SyncDbTest, FailuresOfTheHostKeepTheirCodes) {
  SyncDbHost h = host();
  h.app_data_dir = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("HOME 未设置");
  };
  EXPECT_EQ(detail_of(open_sync_db(h, kUuid).error()),
            "E-CMD-IO 获取 app data 目录失败：HOME 未设置");
  h = host();
  h.device_id = []() -> std::expected<std::string, AppError> {
    return std::unexpected(
        command_error("E-CMD-DEVICE-UNSUPPORTED", "errors.cloudSync.command", "x"));
  };
  EXPECT_EQ(detail_of(open_sync_db(h, kUuid).error()), "E-CMD-DEVICE-UNSUPPORTED x");
}

TEST(SyncDeviceId, TheFingerprintHashOrTheConfigFolderFailure) {
  TempDir dir;
  // Reports other variables as unset, which keeps the user's own configuration folder out of the
  // test.
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return dir.path().string();
    return std::nullopt;
  };
  auto id = sync_device_id(env);
  ASSERT_TRUE(id) << detail_of(id.error());
  EXPECT_EQ(id->size(), 64u);
  EXPECT_TRUE(fs::exists(dir.path() / "com.kovrin.local" / "fingerprint-cache.v1.json"));
  // The id has to be stable between calls, since a different one would make open_sync_db clear the
  // device-bound state.
  EXPECT_EQ(*sync_device_id(env), *id);
  auto none = sync_device_id([](std::string_view) { return std::optional<std::string>(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(detail_of(none.error()).starts_with("E-CMD-IO 获取 app config 目录失败："))
      << detail_of(none.error());
}

// CR LF has to be folded before lone CR: the other way round, `a\r\nb` would become `a\n\nb` and
// hash differently from `a\nb`.
TEST(SyncTextHash, LineEndsDoNotChangeTheHash) {
  const std::string lf = sync_text_hash("a\nb\n");
  EXPECT_EQ(sync_text_hash("a\r\nb\r\n"), lf);
  EXPECT_EQ(sync_text_hash("a\rb\r"), lf);
  // The first CR stands alone and the CR LF after it is one line end, which makes two LFs, not
  // three.
  EXPECT_EQ(sync_text_hash("a\r\r\nb\n"), sync_text_hash("a\n\nb\n"));
  EXPECT_NE(sync_text_hash("a\nb \n"), lf);
  EXPECT_EQ(sync_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kovrin::app
