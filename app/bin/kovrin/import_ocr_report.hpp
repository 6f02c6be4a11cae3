// What `kovrin import-ocr` tells about a run: the stage lines on standard error with their
// timeline, the summary report of a successful import, and the outcome of approving the run's
// candidates. The report is one JSON object whose members are written sorted by their bytes.
//
//   std::vector<StageRecord> stages;
//   cli_progress_stage(start, stages, "extracting");   // "[    0.0s] extracting" on stderr
//   json::Value report = build_import_ocr_report(summary_json, 12.5, std::move(stages));
//   std::string text = import_ocr_report_text(report);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kovrin::cli {

struct StageRecord {
  std::string stage;
  double at_seconds = 0;
};

// Seconds since `start` (0 when the clock reads earlier), whole seconds plus nanoseconds.
double seconds_since(std::chrono::steady_clock::time_point start);

// The stage line "[{:>7.1}s] {}" for these seconds.
std::string stage_line(double seconds, std::string_view stage);

// Prints the stage line on standard error and appends the record.
void cli_progress_stage(std::chrono::steady_clock::time_point start,
                        std::vector<StageRecord>& stages, std::string_view stage);

// A float as the report writes it: null when not finite.
json::Value finite_or_null(double d);

json::Value stage_list_value(const std::vector<StageRecord>& stages);

// The success form from the JSON form of the pipeline's summary (null when there was none).
json::Value build_import_ocr_report(const json::Value& summary, double elapsed_seconds,
                                    std::vector<StageRecord> stages);

// {"elapsedSeconds", "error", "ok": false, "stages"}.
json::Value import_ocr_failure_report(double elapsed_seconds, std::string error,
                                      const std::vector<StageRecord>& stages);

// The approval step's outcome from the batch approval's reply {"succeeded", "failed"}:
// approved, attempted, failed, failureReasons (by the first 80 characters), qids.
json::Value approve_outcome_from_reply(const json::Value& reply, std::size_t attempted);

// Opens the library's index and approves the ids in review mode; {"error": text} when the
// index does not open.
json::Value approve_imported_candidates(const std::string& library_root,
                                        const std::vector<std::string>& item_ids);

// Indented by two spaces, object members sorted by their bytes at every level, no final line
// break.
std::string import_ocr_report_text(const json::Value& report);

}  // namespace kovrin::cli
