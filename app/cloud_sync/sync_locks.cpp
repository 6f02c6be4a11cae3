/*
 * Turns one attempt at a lock into a guard or the in-progress error. Holding a lock means keeping
 * its guard, so callers store the result for the whole run.
 */
#include "app/cloud_sync/sync_locks.hpp"

#include <string>

namespace kovrin::app {

AppError sync_in_progress_error() {
  return command_error("E-CMD-SYNC-IN-PROGRESS", "errors.cloudSync.command",
                       std::string(kSyncInProgressText));
}

std::expected<SyncRunLock::Guard, AppError> try_sync_lock(SyncRunLock& lock) {
  auto taken = lock.try_lock();
  if (!taken) return std::unexpected(sync_in_progress_error());
  // The outer optional is empty when the lock is held; the inner expected holds an error when it
  // is poisoned, with the guard inside.
  if (*taken) return std::move(**taken);
  return std::move(taken->error().guard);
}

std::expected<SyncRunLocks, AppError> try_both_sync_locks() {
  auto push = try_sync_lock(SYNC_PUSH_LOCK);
  if (!push) return std::unexpected(std::move(push.error()));
  auto pull = try_sync_lock(SYNC_PULL_LOCK);
  if (!pull) return std::unexpected(std::move(pull.error()));  // `push` is released here
  return SyncRunLocks{std::move(*push), std::move(*pull)};
}

}  // namespace kovrin::app
