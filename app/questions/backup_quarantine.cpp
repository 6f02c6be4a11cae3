#include "app/questions/backup_quarantine.hpp"

#include <fmt/format.h>

#include <string>

#include "app/library/quarantine.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// The file stem as the backup names use it: "..", names without a dot and names whose only
// dot leads are whole; others are cut before their last dot.
std::string backup_stem(const fs::path& path) {
  if (!path.has_filename()) return "";
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return "";
  if (name == "..") return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

bool log_backup_quarantine_failure(const fs::path& root, std::string_view question_id,
                                   const BackupEntry& entry) {
  if (entry.sound) return true;
  const std::string stem = backup_stem(entry.path);
  auto moved = quarantine_corrupt_file(root, question_id, stem);
  if (moved) return false;
  log_warn("kovrin_local_lib::save",
           fmt::format("[prune_question_backups] quarantine 失败：{}", moved.error().message),
           {{"question_id", std::string(question_id)}, {"timestamp", stem}});
  return true;
}

}  // namespace kovrin::app
