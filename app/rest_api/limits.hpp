// The two per-address limits of the local REST API, both built fresh for every server run and
// keyed by the client's IP address alone (the address's bytes: an IPv4 address and its
// IPv6-mapped form are different clients):
//  - PreAuthThrottle: before anything else is done for a request, at most 500 requests per
//    fixed one-second window (the window begins with the first request after the previous one
//    ran out; refused requests count too). Every 4,096th check sweeps out the clients whose
//    window began 2 s or more before.
//  - RestClientLimiter: after authentication, the generic cell rate algorithm with one cell
//    per 10 ms and bursts of 100. Every 4,096th check of the process first forgets the
//    addresses whose time lies at least one cell in the past.
//
//   PreAuthThrottle throttle;
//   if (!throttle.admit(ip, std::chrono::steady_clock::now())) reply_429();
//   RestClientLimiter limiter;
//   if (auto v = limiter.check(ip); !v.admitted) reply_429(retry_after_seconds(v.wait));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/gcra.hpp"
#include "base/sharded_map.hpp"

namespace kovrin::app {

class PreAuthThrottle {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::uint32_t kMaxPerWindow = 500;
  static constexpr std::uint64_t kSweepEvery = 4096;

  // Whether the request of `ip` at `now` is admitted. Never fails.
  bool admit(const std::string& ip, Instant now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Instant window_start;
    std::uint32_t count = 0;
  };
  ShardedMap<std::string, Entry> entries_;
  std::atomic<std::uint64_t> checks_{0};
};

class RestClientLimiter {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  static constexpr std::uint32_t kBurst = 100;
  static constexpr std::uint64_t kForgetEvery = 4096;

  explicit RestClientLimiter(GcraLimiter::Clock clock = {})
      : gcra_(kInterval, kBurst, std::move(clock)) {}

  // Counts the check process-wide (forgetting idle addresses first on every 4,096th, the
  // process's first included), then tests `ip`.
  GcraLimiter::Verdict check(const std::string& ip);

  std::size_t size() const { return gcra_.size(); }

 private:
  KeyedGcraLimiter<std::string> gcra_;
};

namespace internal {
// The process-wide number of limiter checks so far.
std::atomic<std::uint64_t>& rest_limiter_checks();
}  // namespace internal

}  // namespace kovrin::app
