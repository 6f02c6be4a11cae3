// A mutex around a value that remembers when a holder failed: if an exception leaves the
// critical section (the guard is destroyed while it unwinds), the mutex is poisoned for the
// rest of the process, and every later lock reports it. A thread that was already unwinding
// when it took the lock does not poison it.
//
//   kovrin::PoisonMutex<State> state;
//   auto held = state.lock();
//   if (!held) return report(kovrin::kPoisonedLockText);   // held.error().guard still locks
//   (*held)->field = 1;
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kovrin {

// The poisoned lock's own failure text.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  // Holds the lock; gives access to the value. Movable, released when destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          unwinding_at_lock_(o.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_lock_)
        owner_->poisoned_.store(true);
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& m)
        : owner_(&m), lock_(m.mu_), unwinding_at_lock_(std::uncaught_exceptions()) {}
    Guard(PoisonMutex& m, std::try_to_lock_t)
        : owner_(&m),
          lock_(m.mu_, std::try_to_lock),
          unwinding_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_lock_;
  };

  // The lock of a poisoned mutex: still held, so the caller decides what to do with it.
  struct Poisoned {
    Guard guard;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free; gives the guard, or, when poisoned, the guard wrapped in
  // Poisoned.
  std::expected<Guard, Poisoned> lock() {
    Guard g(*this);
    if (poisoned_.load()) return std::unexpected(Poisoned{std::move(g)});
    return g;
  }

  // Takes the lock only when it is free right now: nothing when another holder has it,
  // otherwise what lock() gives.
  std::optional<std::expected<Guard, Poisoned>> try_lock() {
    Guard g(*this, std::try_to_lock);
    if (!g.lock_.owns_lock()) return std::nullopt;
    if (poisoned_.load()) return std::unexpected(Poisoned{std::move(g)});
    return std::expected<Guard, Poisoned>(std::move(g));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(); }

 private:
  std::mutex mu_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace kovrin
