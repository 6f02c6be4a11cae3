// The handout store: one JSON record per saved handout, `<library>/handouts/<documentId>.json`
// (a `HandoutManifest` in its pretty form, at most 2 MiB), and the conversion of a plan
// between its exchange form and its validated form.
//
//   auto plan = kovrin::app::load_handout_record(library, "handout-unit-3-t6u2ps");
//   if (!plan) return std::unexpected(plan.error());   // E-CMD-IO or E-CMD-PARSE
//
// Failures are exam errors (exam_error) that the commands answer as they are. The store keeps no
// state and takes no lock; every write replaces the record with one rename, so a reader sees the
// old or the new record whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/handout/handout_records.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app {

// The largest record read or written.
inline constexpr std::size_t kHandoutRecordLimit = 2 * 1024 * 1024;

// `<library>/handouts/<id>.json`; the id is not checked.
std::filesystem::path handout_record_path(const std::filesystem::path& library_root,
                                          std::string_view document_id);

// The id rule of exam ids, worded for documents:
// E-CMD-PARSE "document_id <quoted id> 非法，允许 [a-z0-9-] 长度 1..=64".
std::expected<void, AppError> validate_document_id(std::string_view id);

// The plan with document kind "handout" checked (E-CMD-PARSE "documentKind <quoted kind>
// 无效，讲义命令仅接受 handout") and every validation fault reported (handout_parse_error).
std::expected<HandoutPlan, AppError> handout_plan_from_wire(HandoutPlanWire wire);
// The exchange form, document kind "handout".
HandoutPlanWire handout_plan_to_wire(HandoutPlan plan);
// E-CMD-PARSE with the messages joined with "; ".
AppError handout_parse_error(const std::vector<std::string>& messages);

// The record in `text`, or none when it is not a valid record.
std::optional<HandoutManifest> parse_existing_handout_manifest(std::string_view text);

// The stored plan of `document_id`, normalised (kind "handout", every member present). Checks
// the id before any path is built, refuses a file over 2 MiB without reading it whole
// (E-CMD-PARSE "讲义记录过大: <path>"), reads (E-CMD-IO "读取讲义记录 <path> 失败: …", also
// for text that is not UTF-8), parses (E-CMD-PARSE "解析讲义记录 <path> 失败: …" with line and
// column), validates, and refuses a record whose own id differs from its file name
// (E-CMD-PARSE "讲义记录 id 与文件名不一致: <path>").
std::expected<HandoutPlanWire, AppError> load_handout_record(
    const std::filesystem::path& library_root, std::string_view document_id);

// Writes the record of a validated plan under `document_id` (the plan's id is set to it):
// creates `handouts`, keeps the `createdAt` of a readable earlier record (else `now`), sets
// `updatedAt` to `now`, refuses a record over 2 MiB (E-CMD-PARSE "讲义记录超过 2 MiB 上限")
// and replaces the file atomically (E-CMD-IO "写讲义记录 <path> 失败: …").
std::expected<void, AppError> save_handout_record(const std::filesystem::path& library_root,
                                                  std::string_view document_id, HandoutPlan plan,
                                                  std::int64_t now);

// Saves a plan whose id is generated: `candidate(n)` gives the n-th id to try (n from 0). Each
// id's file is claimed with exclusive creation, so an existing record is never replaced; on a
// clash the next candidate is tried, up to 100. Gives the id taken, or
// E-CMD-CONFLICT "自动生成 document_id 连续 100 次撞名，请重试", a claim failure
// (E-CMD-IO "预占讲义记录 <path> 失败: …") or a failure of save_handout_record (the claim is
// then taken back).
std::expected<std::string, AppError> save_new_handout_record(
    const std::filesystem::path& library_root,
    const std::function<std::string(std::uint64_t)>& candidate, HandoutPlan plan, std::int64_t now);

}  // namespace kovrin::app
