// Moving a corrupt question backup out of the backup folder, so that pruning neither counts
// nor deletes it: <root>/.index/backup/<id>/<timestamp>.kvq goes to
// <root>/.index/corrupt/<id>/<timestamp>.kvq.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrin::app {

struct LibraryIoError {
  std::error_code code;  // std::errc::invalid_argument for refused input
  std::string message;
};

// Checks the id (only a-z, 0-9 and "-", 1 to 64 bytes) and the timestamp (exactly 20 ASCII
// digits), creates the corrupt folder with its parents and renames the backup into it. Gives
// the new path, or the first failure: "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：<id>",
// "非法备份时间戳（应为 20 位数字）：<timestamp>", or the system's error of the folder creation
// or the rename (then the backup is where it was).
std::expected<std::filesystem::path, LibraryIoError> quarantine_corrupt_file(
    const std::filesystem::path& root, std::string_view question_id, std::string_view timestamp);

}  // namespace kovrin::app
