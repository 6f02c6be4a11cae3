// Backup pruning's handling of a backup whose bytes are not valid UTF-8: it is moved to the
// corrupt folder and leaves the list that pruning works on.
#pragma once

#include <filesystem>
#include <string_view>

namespace kovrin::app {

// One backup in the list that backup pruning works on.
struct BackupEntry {
  bool sound = true;  // false only when the file's bytes are not valid UTF-8
  std::filesystem::path path{};
};

// Decides whether `entry` stays in the pruning's list. A sound entry stays. An unsound one is
// moved to the corrupt folder by quarantine_corrupt_file(root, question_id, stem of its file
// name) and leaves the list; when the move fails, a warning is logged and it stays.
bool log_backup_quarantine_failure(const std::filesystem::path& root, std::string_view question_id,
                                   const BackupEntry& entry);

}  // namespace kovrin::app
