#include "app/cloud_sync/sync_db.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <system_error>

#include "app/cloud_sync/sync_state_store.hpp"
#include "app/device/fingerprint.hpp"
#include "base/digest.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandKey = "errors.cloudSync.command";

AppError io_error(std::string detail) {
  return command_error("E-CMD-IO", kCommandKey, std::move(detail));
}

// The switch to WAL comes before busy_timeout takes effect, which is why the caller repeats the
// batch while the database is busy.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";

// Runs at each opening. IF NOT EXISTS leaves a present table untouched, so a column added here
// would not reach existing databases. The unique index keeps one local_qid from being bound to two
// cloud ids.
constexpr std::string_view kStateTables =
    "CREATE TABLE IF NOT EXISTS sync_state (cloud_uuid TEXT PRIMARY KEY, local_qid TEXT NOT NULL, "
    "rel_path TEXT NOT NULL, base_hash TEXT NOT NULL, base_rev INTEGER NOT NULL, "
    "synced_at INTEGER NOT NULL);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS sync_state_qid_uniq ON sync_state (local_qid);\n"
    "CREATE TABLE IF NOT EXISTS sync_base (cloud_uuid TEXT PRIMARY KEY, tex TEXT);\n"
    "CREATE TABLE IF NOT EXISTS sync_tombstone (cloud_uuid TEXT PRIMARY KEY, "
    "local_qid TEXT NOT NULL, deleted_at INTEGER NOT NULL, device_id TEXT NOT NULL, "
    "pushed INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS sync_meta (k TEXT PRIMARY KEY, v TEXT);";

// The CHECK on the primary key singleton limits graph_binding to one row.
constexpr std::string_view kGraphTables =
    "CREATE TABLE IF NOT EXISTS graph_binding (singleton INTEGER PRIMARY KEY "
    "CHECK (singleton = 1), organization_id TEXT NOT NULL, subject_id TEXT NOT NULL, "
    "graph_rev INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS graph_snapshot (entity_type TEXT NOT NULL "
    "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, "
    "payload TEXT NOT NULL, rev INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (entity_type, entity_id));\n"
    "DROP INDEX IF EXISTS graph_snapshot_rev_idx;\n"
    "CREATE INDEX IF NOT EXISTS graph_snapshot_entity_rev_idx "
    "ON graph_snapshot (entity_type, rev, entity_id);\n"
    "CREATE TABLE IF NOT EXISTS graph_outbox (op_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL "
    "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, action TEXT NOT NULL "
    "CHECK (action IN ('create', 'update', 'delete')), base_json TEXT NOT NULL, "
    "patch_json TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()));\n"
    "CREATE TABLE IF NOT EXISTS graph_conflict (op_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL "
    "CHECK (entity_type IN ('node', 'relation')), entity_id TEXT NOT NULL, "
    "fields_json TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (unixepoch()));";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> version_number(std::string_view text) {
  // Drops one sign only: "+2" gives 2, while "+" and "++2" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v cannot overflow 64 bits however long the text is: 4294967295
    // passes, 4294967296 does not.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The stored version is judged before anything is written, so that an older program never
// relabels a newer database.
std::expected<void, AppError> check_schema_version(Connection& db) {
  auto exists = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_meta')");
  if (!exists) return std::unexpected(io_error("读 sync.db 结构失败：" + exists.error().message));
  auto row = exists->step();
  if (!row) return std::unexpected(io_error("读 sync.db 结构失败：" + row.error().message));
  // Read before the reset, which discards the current row.
  auto flag = exists->read_int(0);
  exists->reset();
  if (!flag) return std::unexpected(io_error("读 sync.db 结构失败：" + flag.error().message));
  // A new database has no sync_meta table yet and passes, as does one without a stored version
  // below.
  if (*flag == 0) return {};
  auto stored = sync_meta_get(db, "schema_version");
  if (!stored) return std::unexpected(io_error(std::move(stored.error())));
  if (!*stored) return {};
  const auto v = version_number(**stored);
  if (!v)
    return std::unexpected(io_error(fmt::format(
        "sync.db 版本号 {} 无法识别，拒绝打开以免降级丢失同步数据，请升级应用", **stored)));
  if (*v > 2)
    return std::unexpected(io_error(
        fmt::format("sync.db 版本 {} 高于本应用支持的 {}，拒绝打开以免降级丢失同步数据，请升级应用",
                    *v, kSyncDbVersion)));
  return {};
}

}  // namespace

std::optional<std::string> canonical_library_uuid(std::string_view text) {
  if (!is_uuid_text(text)) return std::nullopt;
  std::string digits;
  // The prefix must go first, because the "d" in "uuid" is itself a hex digit and would make 33
  // digits. Dashes and other non-hex characters are dropped, and capitals become small letters.
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text)
    if (is_hex(c)) digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  if (digits.size() != 32) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    // Dashes before digits 8, 12, 16 and 20 give groups of 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

AppError sync_uuid_error(std::string_view text) {
  return command_error(
      "E-CMD-SYNC-NO-UUID", kCommandKey,
      fmt::format("题库 uuid 不是合法的 UUID：{}。请检查 .kovrinlib 是否被外部修改过。",
                  debug_quoted(text, is_control, BadUtf8::keep)));
}

SyncDbHost system_sync_db_host() {
  return {[] { return app_data_dir(); }, [] { return sync_device_id(); }};
}

std::expected<std::string, AppError> sync_device_id(const EnvLookup& env) {
  auto dir = app_config_dir(env);
  if (!dir) return std::unexpected(io_error("获取 app config 目录失败：" + dir.error()));
  auto fp = load_or_collect_fingerprint(*dir);
  // A failed fingerprint has its own error code, apart from the I/O failure above.
  if (!fp)
    return std::unexpected(
        command_error("E-CMD-DEVICE-UNSUPPORTED", kCommandKey,
                      "采集设备指纹失败，无法同步：" + fingerprint_error_text(fp.error())));
  return fp->hash;
}

std::expected<Connection, AppError> open_sync_db(const SyncDbHost& host, std::string_view uuid) {
  auto data = host.app_data_dir();
  if (!data) return std::unexpected(io_error("获取 app data 目录失败：" + data.error()));
  // Asked before the folder is created, so a device without an id leaves nothing on disk.
  auto device = host.device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  // Different spellings of one UUID lead to the same folder, and the result holds only hex digits
  // and dashes, so it stays one path component.
  const auto canonical = canonical_library_uuid(uuid);
  if (!canonical) return std::unexpected(sync_uuid_error(uuid));
  const fs::path folder = *data / "sync" / *canonical;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("建 sync.db 目录失败：" + ec.message()));
  OpenOptions options;
  options.busy_timeout_ms = std::nullopt;  // the pragma batch sets it
  auto db = Connection::open(folder / "sync.db", options);
  if (!db) return std::unexpected(io_error("打开 sync.db 失败：" + db.error().message));
  if (auto ok = check_schema_version(*db); !ok) return std::unexpected(std::move(ok.error()));
  auto pragmas = retry_while_busy([&] { return db->execute_batch(kPragmas); });
  if (!pragmas)
    return std::unexpected(io_error("设置 sync.db PRAGMA 失败：" + pragmas.error().message));
  if (auto r = db->execute_batch(kStateTables); !r)
    return std::unexpected(io_error("建 sync.db 表失败：" + r.error().message));
  if (auto r = db->execute_batch(kGraphTables); !r)
    return std::unexpected(io_error("建知识图谱 sync.db 表失败：" + r.error().message));
  // Needs the sync_meta table created just above; an older accepted version is overwritten here.
  if (auto r = sync_meta_set(*db, "schema_version", kSyncDbVersion); !r)
    return std::unexpected(io_error(std::move(r.error())));
  auto stored = sync_meta_get(*db, "device_id");
  if (!stored) return std::unexpected(io_error(std::move(stored.error())));
  // A new database, with no id stored, takes this branch too. The reset comes before the new id is
  // stored: if the program ends between the two, the next opening still sees a mismatch and resets
  // again.
  if (!*stored || **stored != *device) {
    if (auto r = reset_device_sync_state(*db); !r)
      return std::unexpected(io_error(std::move(r.error())));
    if (auto r = sync_meta_set(*db, "device_id", *device); !r)
      return std::unexpected(io_error(std::move(r.error())));
  }
  return std::move(*db);
}

std::string sync_text_hash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf.push_back('\n');
      // Skips the "\n" of a "\r\n" pair, so "a\r\nb", "a\rb" and "a\nb" hash alike, while "\r\r\n"
      // still counts as two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf.push_back(text[i]);
    }
  }
  return sha256_hex(lf);
}

}  // namespace kovrin::app
