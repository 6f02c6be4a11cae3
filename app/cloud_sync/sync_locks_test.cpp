#include "app/cloud_sync/sync_locks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kovrin::app {
namespace {

std::string code_of(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c != nullptr ? c->code : "?";
}

// Whether `lock` can be taken right now from another thread (the locks are not recursive, so
// the test thread's own holding is seen as held).
bool free_elsewhere(SyncRunLock& lock) {
  bool free = false;
  std::thread([&] { free = try_sync_lock(lock).has_value(); }).join();
  return free;
}

TEST(SyncLocks, AHeldLockFailsAtOnceWithTheInProgressError) {
  auto held = try_sync_lock(SYNC_PULL_LOCK);
  ASSERT_TRUE(held);
  std::string second = "taken";
  std::thread([&] {
    auto r = try_sync_lock(SYNC_PULL_LOCK);
    if (!r) second = fmt_app_error(r.error());
  }).join();
  EXPECT_EQ(second, "E-CMD-SYNC-IN-PROGRESS: 已有一轮同步正在进行，请等它结束后再试。");
  // The push lock is another lock.
  EXPECT_TRUE(free_elsewhere(SYNC_PUSH_LOCK));
}

TEST(SyncLocks, BothAreRefusedWhileEitherIsHeldAndThePushLockIsGivenBack) {
  for (SyncRunLock* busy : {&SYNC_PUSH_LOCK, &SYNC_PULL_LOCK}) {
    auto held = try_sync_lock(*busy);
    ASSERT_TRUE(held);
    std::string code = "taken";
    bool push_free_after = false;
    std::thread([&] {
      {
        auto both = try_both_sync_locks();
        if (!both) code = code_of(both.error());
      }
      // A refusal over the pull lock must not keep the push lock it took first.
      if (busy == &SYNC_PULL_LOCK) push_free_after = try_sync_lock(SYNC_PUSH_LOCK).has_value();
    }).join();
    EXPECT_EQ(code, "E-CMD-SYNC-IN-PROGRESS");
    if (busy == &SYNC_PULL_LOCK) {
      EXPECT_TRUE(push_free_after);
    }
  }
  auto both = try_both_sync_locks();
  ASSERT_TRUE(both);
  EXPECT_FALSE(free_elsewhere(SYNC_PUSH_LOCK));
  EXPECT_FALSE(free_elsewhere(SYNC_PULL_LOCK));
}

TEST(SyncLocks, APoisonedLockIsTakenLikeAFreeOne) {
  try {
    auto held = try_sync_lock(SYNC_PUSH_LOCK);
    ASSERT_TRUE(held);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(SYNC_PUSH_LOCK.is_poisoned());
  EXPECT_TRUE(try_sync_lock(SYNC_PUSH_LOCK).has_value());
}

}  // namespace
}  // namespace kovrin::app
