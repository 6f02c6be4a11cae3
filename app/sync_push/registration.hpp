// Making a library known to the synchronisation service: the organisations a teacher may bind
// a library to, the registration with an optional organisation and subject (the service's id
// recorded and the binding fixed in the sync state), and the re-registration a push makes when
// the library's name, subject or stage changed since the last one.
//
//   auto id = register_cloud_library(client, host, path, org, subject);   // E-CMD-SYNC-…
//   if (auto ok = ensure_library_registered(client, meta, db); !ok) return fail(ok.error());
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/library/library.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_client/requests.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

inline constexpr std::string_view kLibMetaSigKey = "lib_meta_sig";
inline constexpr std::string_view kLibraryUuidKey = "library_uuid";
inline constexpr std::string_view kNoSyncUuidText =
    "该题库尚未分配同步用的 uuid（可能是 0.1 旧库迁移写回失败）。请确认题库目录可写后重新打开题库，"
    "再试一次同步。";

AppError no_sync_uuid_error();

// sync_text_hash of name "|" trimmed subject "|" trimmed stage.
std::string library_meta_signature(const LibraryMeta& meta);

// The body of a registration: blank subject and stage left absent, the rest as given.
RegisterLibraryRequest registration_request(const LibraryMeta& meta, std::string device_id,
                                            std::optional<std::string> organization_id,
                                            std::optional<std::string> subject_id);

// {"organizations":[…]} in the service's order.
std::expected<json::Value, AppError> list_organizations_reply(const SyncApiClient& client);

// The body of cloud_sync_register_library: the service's library id.
std::expected<std::string, AppError> register_cloud_library(
    const SyncApiClient& client, const SyncDbHost& host, const std::filesystem::path& library_path,
    const std::optional<std::string>& organization_id,
    const std::optional<std::string>& subject_id);

// Registers again, with the stored binding, when the signature differs from lib_meta_sig.
std::expected<void, AppError> ensure_library_registered(const SyncApiClient& client,
                                                        const LibraryMeta& meta, Connection& db);

}  // namespace kovrin::app
