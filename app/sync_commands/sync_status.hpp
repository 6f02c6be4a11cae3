// The synchronisation status of one library from local data alone (its folder and its sync
// state database): whether it is registered, how many questions are synchronised, how many
// wait to be pushed, which synchronised questions vanished and wait for their deletion to be
// confirmed, when it last synchronised and which question folders cannot take part. No request
// goes to the service. A cloud conflict whose settlement a process ended before it was done is
// settled first (settle_finished_sync_conflicts), unless a sync run holds the sync locks.
//
//   auto status = kovrin::app::cloud_sync_status(system_sync_db_host(), library_path);
#pragma once

#include <expected>
#include <string>

#include "app/cloud_sync/sync_db.hpp"
#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// {"libraryUuid","registered","syncedCount","pendingCount","pendingDeletions","lastSyncedAt",
// "unreadable"}
std::expected<json::Value, AppError> cloud_sync_status(const SyncDbHost& host,
                                                       const std::string& library_path);

}  // namespace kovrin::app
