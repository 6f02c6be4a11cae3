/*
 * Records import activity in a JSON lines log inside the library, reads that log back, and sends
 * live progress events to the app. Logged events go through emit_import_event, which stamps,
 * redacts, serializes and appends them; import_history takes the way back by reading, parsing,
 * reversing and cutting. The two sides share no memory, only the path from import_events_path and
 * the line format. Progress events go straight to emit_app_event and are not written to the log.
 */
#include "app/import_store/import_events.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

#include "app/import_store/import_conventions.hpp"
#include "app/logging/redact.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kovrin_local_lib::import";
constexpr std::uint64_t kDefaultHistoryLimit = 200;

// Makes an owned string, so the JSON value does not depend on the caller's buffer. In
// parse_import_event_lines the parameter `text` hides this helper.
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

namespace internal {
std::string iso8601_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(std::max<std::int64_t>(unix_seconds, 0));
  std::tm tm{};
  // gmtime_r fills the local `tm`; gmtime would return a shared buffer that concurrent writers
  // could overwrite.
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: March 2026 is held as 126 and 2 and printed as
  // "2026-03".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace internal

std::string now_iso8601_utc() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // The cast drops the fraction, so 12.9 seconds after the epoch is stamped as second 12.
  return internal::iso8601_utc(since.count() < 0 ? 0 : duration_cast<seconds>(since).count());
}

fs::path import_events_path(const fs::path& library_root) {
  return library_root / ".index" / "import-events.jsonl";
}

// The order of the calls below is the key order in the file. A line feed inside a string is
// written escaped, so a detail of several lines still takes one physical line, which the reader's
// splitting at LF depends on.
std::string import_event_line(const ImportEventRecord& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("count");
  w.unsigned_integer(r.count);
  w.key("detail");
  w.string(r.detail);
  w.key("event");
  w.string(r.event);
  w.key("source_type");
  w.string(r.source_type);
  w.key("ts");
  w.string(r.ts);
  w.end_object();
  return out;
}

void emit_import_event(const fs::path& library_root, std::string_view event,
                       std::string_view source_type, std::uint64_t count, std::string_view detail) {
  const fs::path dir = library_root / ".index";
  std::error_code ec;
  // The error_code overload reports a failure without throwing, and a directory that already
  // exists is no error.
  fs::create_directories(dir, ec);
  if (ec) {
    log_warn(kTarget, fmt::format("[emit_import_event] 建目录失败：{}", ec.message()),
             {{"dir_path", dir.string()}});
    return;
  }
  // The fields are given in the order of the struct, which is not the key order of the line. Only
  // the detail is redacted; event and source type are stored as passed.
  ImportEventRecord record{now_iso8601_utc(), std::string(event), std::string(source_type), count,
                           logging::redact_user_paths(detail)};
  // The line feed is joined on here so that it goes out in the same write as its record.
  const std::string line = import_event_line(record) + '\n';
  const fs::path file = import_events_path(library_root);
  UniqueFd fd(open_fd(file, O_WRONLY | O_APPEND | O_CREAT, {}, 0644));
  if (!fd) {
    log_warn(kTarget, fmt::format("[emit_import_event] 写失败：{}", std::strerror(errno)),
             {{"file_path", file.string()}});
    return;
  }
  // One write per line: an O_APPEND write is placed at the end as a whole, so lines of
  // concurrent writers never mix.
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  // Saved before the descriptor is closed, because closing may change errno.
  const int write_errno = errno;
  fd.reset();
  // The sign is tested first, since -1 cast to size_t would be a huge number. A short write sets
  // no errno, so it gets a text of its own.
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    const std::string why = n < 0 ? std::strerror(write_errno) : std::string("写入不完整");
    log_warn(kTarget, fmt::format("[emit_import_event] 写失败：{}", why),
             {{"file_path", file.string()}});
  }
}

void emit_staged_events(const fs::path& library_root,
                        const std::vector<CandidateQuestion>& candidates) {
  // A new key starts at 0, and the map's sorting makes the output independent of the input order:
  // text-direct, text-ai, text-ai gives text-ai with 2, then text-direct with 1.
  std::map<std::string, std::uint64_t> counts;
  for (const CandidateQuestion& c : candidates) ++counts[c.source_type];
  for (const auto& [source_type, n] : counts) {
    emit_import_event(library_root, "import.staged", source_type, n, "");
  }
}

void emit_import_progress(AppHandle& app, std::string_view source_type, std::string_view stage,
                          std::string_view status, std::uint64_t candidate_count,
                          ImportIntent intent) {
  emit_app_event(
      app, "import://progress",
      json::Object{
          {"candidateCount", json::Value(candidate_count)},
          {"intent", text(intent == ImportIntent::ManualSave ? "manual_save" : "import_review")},
          {"sourceType", text(source_type)},
          {"stage", text(stage)},
          {"status", text(status)},
      });
}

void emit_batch_progress(AppHandle& app, std::string_view batch_id, std::uint32_t total_files,
                         std::uint32_t file_index, std::string_view file_path,
                         std::string_view status, const std::optional<std::string>& stage) {
  emit_app_event(app, "import://batch-progress",
                 json::Object{
                     {"batchId", text(batch_id)},
                     {"fileIndex", json::Value(static_cast<std::uint64_t>(file_index))},
                     {"filePath", text(file_path)},
                     {"stage", stage ? text(*stage) : json::Value(nullptr)},
                     {"status", text(status)},
                     {"totalFiles", json::Value(static_cast<std::uint64_t>(total_files))},
                 });
}

std::vector<ImportEventRecord> parse_import_event_lines(std::string_view text) {
  std::vector<ImportEventRecord> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    // Moves on before the checks below, so a skipped line cannot be visited again. A final LF puts
    // `start` at the end of the text and adds no empty line.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (ends_with(line, "\r")) line.remove_suffix(1);
    if (!is_valid_utf8(line) || is_blank(line)) continue;
    if (auto record = deserialize_import_event_record(line)) out.push_back(std::move(*record));
  }
  return out;
}

std::expected<json::Value, AppError> import_history(const std::string& lib_path,
                                                    std::optional<std::uint64_t> limit) {
  const fs::path file = import_events_path(resolve_library_root(lib_path));
  // The text begins with the read, never with a code: the E-CMD-IO error with the whole text.
  auto failed = [&](int err) {
    return std::unexpected(
        plain_io_error(fmt::format("读 {} 失败：{}", file.string(), std::strerror(err))));
  };
  // A read error ends the command rather than returning a part.
  auto content = read_file_bytes(file);
  if (!content) {
    // A log that was never written is an empty history, not a failure.
    if (content.error() == std::errc::no_such_file_or_directory) return json::Value(json::Array{});
    return failed(content.error().value());
  }
  std::vector<ImportEventRecord> records = parse_import_event_lines(*content);
  // Newest first means last appended first; the `ts` values are not compared.
  std::reverse(records.begin(), records.end());
  // Invalid lines are already gone here, so they do not count against the limit. With 250 records
  // and no limit, 200 are kept; a limit of 0 gives an empty array.
  const std::uint64_t keep =
      std::min<std::uint64_t>(limit.value_or(kDefaultHistoryLimit), records.size());
  json::Array reply;
  reply.reserve(keep);
  for (std::uint64_t i = 0; i < keep; ++i) {
    const ImportEventRecord& r = records[i];
    // The reply lists its keys in this order, which differs from the byte order used in the log
    // line.
    reply.emplace_back(json::Object{
        {"ts", text(r.ts)},
        {"event", text(r.event)},
        {"source_type", text(r.source_type)},
        {"count", json::Value(r.count)},
        {"detail", text(r.detail)},
    });
  }
  return json::Value(std::move(reply));
}

}  // namespace kovrin::app
