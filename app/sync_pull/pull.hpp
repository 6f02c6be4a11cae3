// The pull half of a sync round: pages through the cloud's change feed from `last_pull_rev`,
// creates, renames, updates (cloud_update.hpp) and removes question files with their sync rows,
// advances `last_pull_rev` only when every change went through, then pulls the media of every
// synchronised question. A page's new and fast-forwarded questions are written through the
// question store's batch and indexed as they are written; its sync rows follow its files, all of
// them in one transaction. Each kind of change writes in an order that a rerun of an interrupted
// pull recognises, so an interrupted pull is simply run again.
//
//   auto report = apply_pulled_changes(sync_api_client(), meta.uuid, root, db);
//   if (!report) return std::unexpected(report.error());   // service, sync.db or lock failure
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cloud_sync/sync_records.hpp"
#include "app/cloud_sync/sync_state_rows.hpp"
#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"
#include "app/sync_client/frame.hpp"
#include "app/sync_pull/pull_report.hpp"

namespace kovrin::app {

std::expected<PullReport, AppError> apply_pulled_changes(const SyncApiClient& client,
                                                         std::string_view library_id,
                                                         const std::filesystem::path& root,
                                                         Connection& db);

// `last_pull_rev` as stored: an optional sign and decimal digits; anything else, no digits or
// an overflow reads as 0.
std::int64_t parse_pull_rev(std::string_view text);

}  // namespace kovrin::app
