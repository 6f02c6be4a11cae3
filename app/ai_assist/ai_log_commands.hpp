// The interface's window on a library's AI call log (`.index/ai-log.db`): one page of calls, their
// count, a CSV export and a purge, all four selecting rows by the same LogFilter conditions so
// that a page, its count, its export and its purge speak of the same rows.
//
//   LogFilter f{.status = "error"};
//   auto rows = kovrin::app::ai_log_query(root, f);          // newest first, at most 100
//   auto n = kovrin::app::ai_log_export_csv(root, f, dest);   // data lines written
//
// Each call opens its own connection (creating the log when missing). A purge with no condition
// and no time bound is refused before anything is opened. Failures are E-CMD-IO application
// errors carrying the message text ("prepare 查询失败：…", "创建 CSV 失败：…", …).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_usage/ai_log.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

// "ORDER BY ts ASC" / "ORDER BY cost_cny ASC" / "ORDER BY cost_cny DESC" for the three exact
// sort names, "ORDER BY ts DESC" for anything else or none.
std::string_view ai_log_order_by(const std::optional<std::string>& sort) noexcept;

// The page size a filter asks for: 100 when unset, then at least 1 and at most 1000.
std::uint32_t ai_log_effective_limit(const LogFilter& filter) noexcept;

std::expected<std::vector<AiLogRow>, AppError> ai_log_query(
    const std::filesystem::path& library_root, const LogFilter& filter);

std::expected<std::int64_t, AppError> ai_log_count(const std::filesystem::path& library_root,
                                                   const LogFilter& filter);

// Writes every selected row, in the filter's order, to `dest_path` (created or emptied, written
// in place); gives the number of data lines. A failure after the file was created leaves what
// was written so far.
std::expected<std::int64_t, AppError> ai_log_export_csv(const std::filesystem::path& library_root,
                                                        const LogFilter& filter,
                                                        const std::filesystem::path& dest_path);

std::expected<std::int64_t, AppError> ai_log_purge(const std::filesystem::path& library_root,
                                                   const LogFilter& filter,
                                                   std::optional<std::int64_t> before_ts);

}  // namespace kovrin::app
