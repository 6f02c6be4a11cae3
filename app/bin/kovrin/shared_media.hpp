// The library mode of `kovrin lint`: per library root, the integrity check of the shared media
// store ("--check-shared") and the dry-run list of media files kept inside questions that
// belong in the store ("--migrate-media"). Both only read.
//
//   auto issues = kovrin::cli::check_shared_integrity("题库");
//   int status = kovrin::cli::run_shared_media_checks({"题库"}, true, false, /*json=*/false);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kovrin::cli {

struct SharedIntegrityIssue {
  enum class Kind { Broken, Orphan, Invalid };
  Kind kind = Kind::Broken;
  // Broken: the sidecar and the object path it should have. Orphan: the object file and its
  // name without the last extension (the hash). Invalid: the sidecar and the reason.
  std::filesystem::path path;
  std::string second;

  friend bool operator==(const SharedIntegrityIssue&, const SharedIntegrityIssue&) = default;
};

struct SharedMigrationCandidate {
  std::string question_id;
  std::string logical_name;
  std::filesystem::path current;
  std::uint64_t size = 0;

  friend bool operator==(const SharedMigrationCandidate&,
                         const SharedMigrationCandidate&) = default;
};

// Sidecars under items/*/assets that are unreadable, malformed or point at no object file
// (sidecar order), then object files in shared/media/*/ that no valid sidecar names. Missing
// or unreadable folders give nothing.
std::vector<SharedIntegrityIssue> check_shared_integrity(const std::filesystem::path& root);

// Regular media files in items/<id>.q/assets that belong in the shared store, in listing order.
std::vector<SharedMigrationCandidate> list_shared_migration_candidates(
    const std::filesystem::path& root);

// Runs the chosen reports for each root in order and prints them (JSON lines or coloured
// text) on standard output; a root that is not a folder is reported on standard error.
// Returns 1 when a root is not a folder or an integrity issue was found, else 0.
int run_shared_media_checks(const std::vector<std::string>& roots, bool check_shared,
                            bool migrate_media, bool json);

}  // namespace kovrin::cli
