// Moving a library from the old flat layout (schema "0.1") to one folder items/<id>.q per
// question (schema "0.2") as one crash-safe operation: the new library is built and checked in
// a staging directory beside the old one and swapped in with two renames; the old library is
// kept as a backup directory (names and lock: migration_lock.hpp).
//
//   MigrationOutcome out = kovrin::app::migrate_library_structure(library, ops);
//   if (auto* done = std::get_if<kovrin::app::MigrateLibraryResult>(&out))
//     continue_with(done->new_lib_root);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/library/library_error.hpp"
#include "app/library/library_file_ops.hpp"
#include "src/migrate_library.hpp"

namespace kovrin::app {

struct MigrateLibraryResult {
  std::filesystem::path new_lib_root;
  std::filesystem::path backup_path;  // holds the old library
  std::uint64_t questions_processed = 0;
  std::vector<std::string> warnings;  // conversion warnings, then content-quality warnings
};

// The library is not (or no longer) in layout "0.1"; nothing was changed.
struct MigrationNotNeeded {
  friend bool operator==(MigrationNotNeeded, MigrationNotNeeded) = default;
};

// E-LIB-MIGRATE-FAILED or E-LIB-MIGRATE-ROLLBACK-FAILED (known_code_error; only the latter
// means the library is no longer at its path), or the "E-CMD-IO" error of the descriptor
// reader's message. The command line, the migrate progress event and the logs show its
// coded_error_text.
struct MigrationFailed {
  // The rollback of a failed swap failed too: neither library may be where it belongs, and
  // someone has to look before anything scans it.
  enum class Kind { Failed, RollbackFailed };
  AppError error;
  Kind kind = Kind::Failed;
};

using MigrationOutcome = std::variant<MigrationNotNeeded, MigrateLibraryResult, MigrationFailed>;

// Migrates the library at `library` when its descriptor says "0.1", under the migration lock;
// an interrupted earlier swap is recovered and old staging directories removed first. The
// questions and shared media are converted; the exams, handouts and .templates folders are
// carried over as they are; folders.json is derived from the chapters. On
// success the migrated library is at migrated_library_path(library) and the old one in the
// backup directory; on failure before the swap the library is untouched and the staging
// directory removed.
MigrationOutcome migrate_library_structure(const std::filesystem::path& library,
                                           const LibraryFileOps& ops);

// E-LIB-MIGRATE-FAILED "创建迁移临时目录失败：<error>".
AppError migration_staging_dir_error(const std::string& error);

// Writes tmp_dest/folders.json with one top-level folder per distinct chapter text (in byte
// order of the text) holding the ids of its questions in input order. Questions without a
// chapter are left out; with none at all nothing is written. Fails with the writer's message.
std::expected<void, LibraryError> derive_folders_json_from_chapters(
    const std::filesystem::path& tmp_dest, const std::vector<MigratedQuestion>& converted,
    const LibraryFileOps& ops);

// Checks a migrated library before it is swapped in: refuses an empty result that came with
// conversion warnings, fewer question files under tmp_dest/items than `expected`, a file that
// is not UTF-8, and lint errors of the rules V-META, V-SCHEMA and V-ID (other than the
// sub-codes len, charset and reserved; a duplicate id across files blocks). Other lint errors
// come back as content-quality warnings, in file order. Refusals are E-LIB-MIGRATE-FAILED.
std::expected<std::vector<std::string>, AppError> verify_migrated_library(
    const std::filesystem::path& tmp_dest, std::uint64_t expected,
    const std::vector<std::string>& conversion_warnings);

// The question files of a migrated tree's `items` folder, as the migration counts them:
// walk_question_files with folders down to level 20 below it listed.
std::vector<std::filesystem::path> migrated_question_files(const std::filesystem::path& items);

// Points at which a test can interrupt or disturb a run.
enum class MigrationFaultPoint {
  BetweenRenames,  // the old library is at the backup path, the new one still staged
  BeforeRollback,  // the second rename has failed; the backup is about to move back
};
using MigrationFaultHook = void (*)(MigrationFaultPoint point,
                                    const std::filesystem::path& library);

// Installs a process-wide hook (nullptr removes it). For tests only.
void set_migration_fault_hook(MigrationFaultHook hook) noexcept;

}  // namespace kovrin::app
