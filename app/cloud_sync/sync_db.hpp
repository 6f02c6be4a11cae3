// The per-library sync state database `sync.db`: where it lives (the application data folder,
// then "sync", then the library's uuid in canonical form), what every opening does (refuses a
// newer or unreadable schema version before writing anything, sets the connection up, creates
// the tables, declares version 2, clears the device-bound state when another device opened it
// last), this device's sync id and the text hash that synchronisation compares.
//
//   auto db = kovrin::app::open_sync_db(kovrin::app::system_sync_db_host(), meta.uuid);
//   if (!db) return std::unexpected(db.error());   // E-CMD-SYNC-NO-UUID, E-CMD-IO, ...
//   auto rows = kovrin::app::sync_state_list_all(*db);
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kSyncDbVersion = "2";

// What an opening needs from the program: the application data folder and this device's sync
// id. Tests give their own.
struct SyncDbHost {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::string, AppError>()> device_id;
};

// The per-user data folder of base/paths.hpp and sync_device_id over the process environment.
SyncDbHost system_sync_db_host();

// The library uuid in canonical form (36 characters, lower case, hyphenated), for 32 digits,
// the hyphenated form, that form in braces or after "urn:uuid:"; digits in either case.
std::optional<std::string> canonical_library_uuid(std::string_view text);

// The command error E-CMD-SYNC-NO-UUID for `text`.
AppError sync_uuid_error(std::string_view text);

// Opens (creating when missing) `<data dir>/sync/<canonical uuid>/sync.db`.
std::expected<Connection, AppError> open_sync_db(const SyncDbHost& host, std::string_view uuid);

// The device fingerprint's hash, read from or collected into the configuration folder that
// `env` names: "获取 app config 目录失败：…" (E-CMD-IO) or "采集设备指纹失败，无法同步：…"
// (E-CMD-DEVICE-UNSUPPORTED).
std::expected<std::string, AppError> sync_device_id(const EnvLookup& env = process_env);

// SHA-256 in lower-case hexadecimal of the text with CR LF, then lone CR, made LF.
std::string sync_text_hash(std::string_view text);

}  // namespace kovrin::app
