#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kovrin {
namespace {

// Sets the value, then lets an exception leave the critical section on another thread.
void poison_from_another_thread(PoisonMutex<int>& m, int value) {
  std::thread([&] {
    try {
      auto g = m.lock();
      **g = value;
      throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
  }).join();
}

TEST(PoisonMutex, ExceptionLeavingTheCriticalSectionPoisonsForGood) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  poison_from_another_thread(m, 3);
  EXPECT_TRUE(m.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(*g.error().guard, 3);  // the value stays reachable through the poisoned lock
  }
}

TEST(PoisonMutex, ExceptionCaughtInsideDoesNotPoison) {
  PoisonMutex<int> m;
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
}

struct LocksWhileUnwinding {
  PoisonMutex<int>* m;
  ~LocksWhileUnwinding() {
    auto g = m->lock();  // taken and released while an exception is already in flight
  }
};

TEST(PoisonMutex, ThreadAlreadyUnwindingDoesNotPoison) {
  PoisonMutex<int> m;
  try {
    LocksWhileUnwinding l{&m};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, PoisonedLockIsReleasedWithItsGuard) {
  PoisonMutex<int> m;
  try {
    auto g = m.lock();
    throw 1;
  } catch (int) {
  }
  { auto g = m.lock(); }
  // Had the poisoned guard not released the mutex, this lock would never return.
  std::thread([&] { EXPECT_FALSE(m.lock()); }).join();
}

TEST(PoisonMutex, TryLockGivesNothingWhileHeldAndTellsPoison) {
  PoisonMutex<int> m(5);
  {
    auto held = m.lock();
    std::thread([&] { EXPECT_FALSE(m.try_lock().has_value()); }).join();
  }
  {
    auto free = m.try_lock();
    ASSERT_TRUE(free.has_value());
    ASSERT_TRUE(*free);
    EXPECT_EQ(***free, 5);
  }
  poison_from_another_thread(m, 6);
  auto poisoned = m.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  EXPECT_FALSE(*poisoned);
}

}  // namespace
}  // namespace kovrin
