// The runner lease a run holds on its job row while it turns recognised pages into candidates:
// renewed before every step that writes results, released on every way out of the run.
//
//   RunnerLease lease(db, job_id, token);        // after the take statement changed one row
//   if (auto r = renew_runner_lease(lease); !r) return std::unexpected(r.error());
//   ...                                          // the lease is released when `lease` goes
//
// A lease is held while its end is not before now; it is renewed to now + 1800 s only while
// its token still matches.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

inline constexpr std::int64_t kRunnerLeaseSecs = 1800;

class RunnerLease {
 public:
  RunnerLease(Connection& db, std::string_view job_id, std::string token)
      : db_(db), job_id_(job_id), token_(std::move(token)) {}
  RunnerLease(const RunnerLease&) = delete;
  RunnerLease& operator=(const RunnerLease&) = delete;
  ~RunnerLease();

  Connection& connection() const noexcept { return db_; }
  std::string_view job_id() const noexcept { return job_id_; }
  const std::string& token() const noexcept { return token_; }

 private:
  Connection& db_;
  std::string_view job_id_;
  std::string token_;
};

std::expected<void, AppError> renew_runner_lease(RunnerLease& lease);

// Clears the lease while it still carries this token; a failure is only logged.
void release_runner_lease(RunnerLease& lease) noexcept;

std::string runner_lease_overflow_error();
std::string runner_renewal_overflow_error();

}  // namespace kovrin::app
