// The log bundle for support: one zip file holding the records of the last days (the ring
// and the day files of the log folder, merged, de-duplicated and sorted by time) as one
// JSON-lines file per day, a manifest and a template of a reproduction report.
//
//   auto summary = export_logs_zip("/tmp/logs.zip", state, default_export_context());
//   if (!summary) reject(summary.error());   // "E-CMD-EXPORTLOGS: 创建导出临时文件失败：…"
//
// The zip is written to a temporary file beside the target and moved onto it, so the target
// is either untouched or complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/logging/logging.hpp"

namespace kovrin::app::logging {

struct LogExportSummary {
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t bytes = 0;
  std::string out_path;
};

// The compact reply: {"entry_count","file_count","bytes","out_path"}.
std::string serialize_log_export_summary(const LogExportSummary& s);

// What the export asks of the rest of the program.
struct ExportContext {
  std::string app_version;
  std::expected<std::filesystem::path, std::string> config_dir;
  // The device fingerprint's hash for that folder, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path&)> fingerprint_hash;
};

// The program's version, app_config_dir() and the device fingerprint.
ExportContext default_export_context();

std::expected<LogExportSummary, std::string> export_logs_zip(const std::string& path,
                                                             const LoggingState& state,
                                                             const ExportContext& context);

// The report template written as repro.md.
extern const std::string_view kReproTemplate;

}  // namespace kovrin::app::logging
