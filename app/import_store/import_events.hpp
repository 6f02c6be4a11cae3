// What an import reports while and after it runs: the library's import event log
// `.index/import-events.jsonl` (one compact JSON line per event, append-only) with its reader
// behind the `import_history` command, and the transient progress events `import://progress`
// and `import://batch-progress` to the main window.
//
//   kovrin::app::emit_import_progress(app, "text", "structuring", "progress", 0);
//   kovrin::app::emit_staged_events(root, candidates);          // one "import.staged" per source
//   kovrin::app::emit_import_event(root, "import.failed", "word", 0, failure_text);
//
// None of the writers fails toward its caller: a problem is logged as a warning and the import
// goes on. Any thread may call them at once: every log line is appended with one write() on a
// file opened with O_APPEND, so concurrent lines never interleave.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import/import_event_record.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// Now in UTC, whole seconds, "YYYY-MM-DDTHH:MM:SSZ"; a clock before 1970 gives
// "1970-01-01T00:00:00Z". Used for the log and for `created_at`/`updated_at` of candidates.
std::string now_iso8601_utc();

namespace internal {
// The stamp of `unix_seconds` (negative values as 0).
std::string iso8601_utc(std::int64_t unix_seconds);
}  // namespace internal

// `<root>/.index/import-events.jsonl`.
std::filesystem::path import_events_path(const std::filesystem::path& library_root);

// The log line of one event, without its line feed: keys in byte order `count`, `detail`,
// `event`, `source_type`, `ts`, no white space outside strings.
std::string import_event_line(const ImportEventRecord& record);

// Appends one event stamped now, creating `.index` when needed. The detail passes the log
// pipeline's redaction of user home paths first, since failure texts can quote provider
// replies and local paths. Failures are logged ("[emit_import_event] 建目录失败：…",
// "[emit_import_event] 写失败：…").
void emit_import_event(const std::filesystem::path& library_root, std::string_view event,
                       std::string_view source_type, std::uint64_t count, std::string_view detail);

// One "import.staged" event per source type of `candidates` (byte order of the source type,
// with the number of its candidates, detail ""); nothing for an empty list.
void emit_staged_events(const std::filesystem::path& library_root,
                        const std::vector<CandidateQuestion>& candidates);

// Sends `import://progress` {candidateCount, intent, sourceType, stage, status} (plus the
// event nonce) to the main window. `candidate_count` is non-zero only on a "completed" event
// and on the "staging"/"progress" event just before candidates are saved.
void emit_import_progress(AppHandle& app, std::string_view source_type, std::string_view stage,
                          std::string_view status, std::uint64_t candidate_count,
                          ImportIntent intent = ImportIntent::ImportReview);

// Sends `import://batch-progress` {batchId, fileIndex, filePath, stage (null when none),
// status, totalFiles} to the main window.
void emit_batch_progress(AppHandle& app, std::string_view batch_id, std::uint32_t total_files,
                         std::uint32_t file_index, std::string_view file_path,
                         std::string_view status, const std::optional<std::string>& stage);

// The valid lines of a log text, in file order: a line ends at LF (a CR before it is dropped);
// blank lines, lines that are not UTF-8 and lines that do not read as a record (all five keys
// once, `count` a non-negative integer; other keys ignored) are skipped.
std::vector<ImportEventRecord> parse_import_event_lines(std::string_view text);

// The `import_history` command: the records of the library's log (the library root of
// `lib_path` as the import commands resolve it), newest first, at most `limit` (200 when
// none). A library without a log gives []. Fails only when the log exists but cannot be read:
// E-CMD-IO with "读 {file} 失败：{error}".
std::expected<json::Value, AppError> import_history(const std::string& lib_path,
                                                    std::optional<std::uint64_t> limit);

}  // namespace kovrin::app
