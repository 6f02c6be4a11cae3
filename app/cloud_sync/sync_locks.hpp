// The process-wide locks that keep the sync runs apart: a push (and a deletion confirmation)
// holds SYNC_PUSH_LOCK, a pull SYNC_PULL_LOCK, and the resolution of a cloud conflict both,
// push first. They are only ever tried: a run that finds one held fails at once instead of
// queueing behind it.
//
//   auto held = kovrin::app::try_sync_lock(kovrin::app::SYNC_PULL_LOCK);
//   if (!held) return std::unexpected(held.error());   // E-CMD-SYNC-IN-PROGRESS
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "app/error/app_error.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct SyncRunLockTag {};
using SyncRunLock = PoisonMutex<SyncRunLockTag>;

inline SyncRunLock SYNC_PUSH_LOCK;
inline SyncRunLock SYNC_PULL_LOCK;

inline constexpr std::string_view kSyncInProgressText = "已有一轮同步正在进行，请等它结束后再试。";

// E-CMD-SYNC-IN-PROGRESS with its fixed text.
AppError sync_in_progress_error();

// The lock when it is free right now; a lock that a failing holder left poisoned is taken like
// a free one (the run it guarded is over). Held: E-CMD-SYNC-IN-PROGRESS.
std::expected<SyncRunLock::Guard, AppError> try_sync_lock(SyncRunLock& lock);

// Both locks, push first; when either is held the one already taken is released again and the
// result is E-CMD-SYNC-IN-PROGRESS.
struct SyncRunLocks {
  SyncRunLock::Guard push;
  SyncRunLock::Guard pull;
};
std::expected<SyncRunLocks, AppError> try_both_sync_locks();

}  // namespace kovrin::app
