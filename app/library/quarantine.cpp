/*
 * Moves one backup file into the folder for corrupt ones by a rename, after checking both parts of
 * its path. Nothing on disk is touched until both checks have passed, and the backup stays where
 * it was if a later step fails.
 */
#include "app/library/quarantine.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kovrin::app {
namespace fs = std::filesystem;

std::expected<fs::path, LibraryIoError> quarantine_corrupt_file(const fs::path& root,
                                                                std::string_view question_id,
                                                                std::string_view timestamp) {
  // Without dots and slashes the id can only name a folder directly below backup/ and corrupt/.
  auto id_ok = [](std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
  };
  auto ts_ok = [](std::string_view ts) {
    if (ts.size() != 20) return false;
    for (char c : ts)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  // The id is checked first, so its message is given when both are bad.
  if (!id_ok(question_id))
    return std::unexpected(LibraryIoError{
        invalid, fmt::format("非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：{}", question_id)});
  if (!ts_ok(timestamp))
    return std::unexpected(
        LibraryIoError{invalid, fmt::format("非法备份时间戳（应为 20 位数字）：{}", timestamp)});

  const std::string id(question_id), file = std::string(timestamp) + ".kvq";
  const fs::path folder = root / ".index" / "corrupt" / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(LibraryIoError{ec, ec.message()});
  const fs::path from = root / ".index" / "backup" / id / file;
  const fs::path to = folder / file;
  // Fails if there is no such backup; the folder created above then stays.
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(LibraryIoError{ec, ec.message()});
  return to;
}

}  // namespace kovrin::app
