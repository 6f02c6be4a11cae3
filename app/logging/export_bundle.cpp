/*
 * Gathers log records from the memory ring and the recent day files, drops repeats, sorts them and
 * packs them by day into a zip with a manifest and a report template. export_logs_zip drives the
 * steps: file_records reads the folder, day_of and error_code_of sort records into days and error
 * counts, and MemoryZip builds the archive in memory. The bytes then go to a temporary file that
 * replaces the target as the last step. Once the temporary file exists, a failure removes it
 * again.
 */
#include "app/logging/export_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "app/device/fingerprint.hpp"
#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app::logging {
namespace fs = std::filesystem;

const std::string_view kReproTemplate =
    "# 复现报告\n"
    "\n"
    "## 问题描述\n"
    "（请填写：你遇到了什么问题？）\n"
    "\n"
    "## 复现步骤\n"
    "1. （请填写具体步骤）\n"
    "\n"
    "> 说明：本包内日志已脱敏，不包含题目内容与任何密钥。若涉及具体题目，请在问题描述中\n"
    "> 单独注明题目 id 与操作路径。\n";

namespace {

// Tells apart the temporary files of several exports in one process; the process id in the name
// tells processes apart.
std::atomic<std::uint64_t> g_export_counter{0};

std::string fail(std::string_view what, std::string_view detail) {
  return "E-CMD-EXPORTLOGS: " + std::string(what) + std::string(detail);
}

// Records of the day files named app-YYYY-MM-DD(.log) within the last 7 days (or later).
std::vector<LogEntry> file_records(const fs::path& dir) {
  std::vector<LogEntry> out;
  // The day is counted in UTC. A folder that can't be opened gives no records and no error, so the
  // export goes on with the ring alone.
  const auto today = parse_day_key(utc_day_key(clock_now_unix_ms()));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec || !today) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the records read so far.
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().native());
    if (!name.starts_with("app-")) continue;
    std::string_view rest = std::string_view(name).substr(4);
    // The suffix is optional: "app-2025-03-05" counts as a day file. Other endings stay in `rest`,
    // so "2025-03-06.txt" fails to parse as a day and is skipped.
    if (rest.ends_with(".log")) rest.remove_suffix(4);
    const auto day = parse_day_key(rest);
    // With today 2025-03-07, the file of 02-28 is 7 days old and is read, the one of 02-27 is 8
    // days old and is not. A later day gives a negative difference and is read.
    if (!day || *today - *day > 7) continue;
    auto text = read_file_bytes(it->path());
    // One invalid UTF-8 sequence excludes the whole file, not just its line.
    if (!text || !is_valid_utf8(*text)) continue;
    for (std::string_view line : split_lines(*text))
      if (auto e = parse_log_line(line)) out.push_back(std::move(*e));
  }
  return out;
}

// Takes the date from a timestamp: "2025-03-07T08:00:00.000Z" gives "2025-03-07". A shorter text
// such as "short" is its own key. If the cut after 10 bytes would split a UTF-8 character, the
// whole text is used, so the key stays valid for a file name.
std::string day_of(const std::string& ts) {
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (ts.size() > 10 && !continuation(ts[10])) return ts.substr(0, 10);
  return ts;
}

// Looks at the first word of the message, up to a colon or white space, full-width space included.
// "E-CMD-IO: 写失败" gives "E-CMD-IO", while "[tag] E-NOT-A-CODE" gives an empty string because its
// first word is "[tag]".
std::string error_code_of(std::string_view msg) {
  std::size_t pos = 0, end = msg.size();
  while (pos < msg.size()) {
    // decode_utf8 moves pos past the character, so its start has to be remembered to leave the
    // separator out of the code.
    std::size_t at = pos;
    char32_t cp = decode_utf8(msg, pos);
    if (cp == U':' || is_white_space(cp)) {
      end = at;
      break;
    }
  }
  std::string_view code = msg.substr(0, end);
  if (code.size() >= 2 && (code.starts_with("E-") || code.starts_with("V-")))
    return std::string(code);
  return {};
}

std::string manifest_json(const ExportContext& ctx, const std::string& device, std::size_t count,
                          const std::map<std::string, std::uint64_t>& codes,
                          const std::vector<std::string>& files) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("appVersion");
  w.string(ctx.app_version);
  w.key("deviceIdHash");
  w.string(device);
  w.key("entryCount");
  w.unsigned_integer(count);
  w.key("errorCountsByCode");
  w.begin_object();
  // The map is ordered, so the codes come out sorted by their bytes.
  for (const auto& [code, n] : codes) {
    w.key(code);
    w.unsigned_integer(n);
  }
  w.end_object();
  w.key("exportedAt");
  // Read from the system clock directly, unlike the file window, which follows clock_now_unix_ms;
  // a test's fake clock doesn't set this field.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  w.string(format_utc_offset(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  w.key("logFiles");
  w.begin_array();
  for (const auto& f : files) w.string(f);
  w.end_array();
  w.key("os");
  w.string(kBuildPlatform);
  w.end_object();
  return w.finish() ? out : std::string();
}

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Builds the archive in memory: each entry deflated, dated 1980-01-01 00:00:00.
class MemoryZip {
 public:
  // Gives libzip's text without the E-CMD-EXPORTLOGS prefix, which the caller adds; add and finish
  // return messages that already have it.
  std::expected<void, std::string> open() {
    zip_error_t err;
    zip_error_init(&err);
    src_.reset(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (src_) {
      // zip_open_from_source takes over one reference to the source. The extra one belongs to
      // src_, so the bytes can still be read after zip_close releases libzip's.
      zip_source_keep(src_.get());
      zip_ = zip_open_from_source(src_.get(), ZIP_TRUNCATE, &err);
    }
    // The text belongs to err, so it is copied before zip_error_fini.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (!zip_) return std::unexpected(text);
    return {};
  }
  ~MemoryZip() {
    // Reached with an open handle when the archive was not finished; zip_discard drops it without
    // writing.
    if (zip_) zip_discard(zip_);
  }

  std::expected<void, std::string> add(const std::string& name, std::string bytes) {
    const std::string& kept = buffers_.emplace_back(std::move(bytes));
    // The last argument, 0, tells libzip not to free the bytes. It doesn't copy them either, and
    // reads them in zip_close.
    zip_source_t* s = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
    if (!s) return std::unexpected(fail("写 zip entry 失败：", zip_strerror(zip_)));
    const zip_int64_t idx = zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // zip_file_add takes ownership of the source when it succeeds; after a failure it is still
      // ours to free.
      zip_source_free(s);
      return std::unexpected(fail("写 zip entry 失败：", zip_strerror(zip_)));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // A DOS date packs years since 1980, month and day: 0x0021 is year 0, month 1 (1 << 5 = 32)
    // plus day 1. The time 0x0000 is midnight.
    if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(zip_, i, 0x0000, 0x0021, 0) != 0)
      return std::unexpected(fail("写 zip entry 失败：", zip_strerror(zip_)));
    return {};
  }

  // Finishes the archive and gives its bytes.
  std::expected<std::string, std::string> finish() {
    // The compression happens here, so errors in the entries' data can surface this late. On
    // failure the handle stays open and the destructor discards it.
    if (zip_close(zip_) != 0) return std::unexpected(fail("完成 zip 失败：", zip_strerror(zip_)));
    // zip_close has freed the handle; clearing it keeps the destructor from touching it again.
    zip_ = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_.get(), &st) != 0 || zip_source_open(src_.get()) != 0)
      return std::unexpected(
          fail("完成 zip 失败：", zip_error_strerror(zip_source_error(src_.get()))));
    std::string out(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t n = zip_source_read(src_.get(), out.data(), st.size);
    zip_source_close(src_.get());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
      return std::unexpected(fail("完成 zip 失败：", "short read of the archive"));
    return out;
  }

 private:
  std::unique_ptr<zip_source_t, SourceFree> src_;
  zip_t* zip_ = nullptr;
  std::vector<std::string> buffers_;
};

}  // namespace

std::string serialize_log_export_summary(const LogExportSummary& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("entry_count");
  w.unsigned_integer(s.entry_count);
  w.key("file_count");
  w.unsigned_integer(s.file_count);
  w.key("bytes");
  w.unsigned_integer(s.bytes);
  w.key("out_path");
  w.string(s.out_path);
  w.end_object();
  return out;
}

// The fingerprint is looked up when the export calls the function, not when the context is made. A
// failed lookup becomes an empty optional, which the export shows as "unknown".
ExportContext default_export_context() {
  return {.app_version = std::string(build_version()),
          .config_dir = app_config_dir(),
          .fingerprint_hash = [](const fs::path& dir) -> std::optional<std::string> {
            auto fp = load_or_collect_fingerprint(dir);
            if (!fp) return std::nullopt;
            return fp->hash;
          }};
}

std::expected<LogExportSummary, std::string> export_logs_zip(const std::string& path,
                                                             const LoggingState& state,
                                                             const ExportContext& ctx) {
  // 1-3: the ring first, then the files; the first copy of a (ts, msg) pair wins.
  std::vector<LogEntry> all = state.recent ? state.recent->snapshot() : std::vector<LogEntry>{};
  // With file logging off, day files that still lie in the folder are left out.
  if (state.file_logging) {
    auto more = file_records(state.log_dir);
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  // Level, target and fields don't count for the comparison, so the ring's copy of a record
  // replaces a file copy with different fields.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<LogEntry> kept;
  for (auto& e : all)
    if (seen.emplace(e.ts, e.msg).second) kept.push_back(std::move(e));
  // Timestamps are compared as text, which is time order as long as they share one format. Being
  // stable, the sort keeps ring records ahead of file records with the same ts.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.ts < b.ts; });

  // Just the first 8 characters of the hash go into the bundle. "unknown" stays when there is no
  // config folder, no function or no hash.
  std::string device = "unknown";
  if (ctx.config_dir && ctx.fingerprint_hash) {
    if (auto h = ctx.fingerprint_hash(*ctx.config_dir)) device = h->substr(0, 8);
  }
  std::map<std::string, std::uint64_t> codes;
  std::map<std::string, std::string> days;  // day key -> lines
  for (const LogEntry& e : kept) {
    if (std::string code = error_code_of(e.msg); !code.empty()) ++codes[code];
    std::string& lines = days[day_of(e.ts)];
    lines += format_log_line(e);
    lines.push_back('\n');
  }
  // Built in the map's order; the loop that adds the entries walks the same map and relies on
  // files[i] matching its day.
  std::vector<std::string> files;
  for (const auto& d : days) files.push_back("app-" + d.first + ".jsonl");

  // 8: the zip, through a temporary file beside the target.
  const fs::path target(path);
  // A path that ends in a slash has no file name, and one that isn't UTF-8 is not repeated; the
  // temporary file then gets a fixed name.
  std::string name = target.has_filename() && is_valid_utf8(target.filename().native())
                         ? target.filename().native()
                         : std::string("export-logs");
  fs::path dir = target.parent_path();
  // In the target's own folder, so the final move stays within one file system. A bare file name
  // has an empty parent, which stands for the current folder.
  const fs::path temp =
      (dir.empty() ? fs::path(".") : dir) / ("." + name + ".tmp-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(g_export_counter.fetch_add(1)));
  // O_EXCL makes the open fail if the name exists, so no other file is overwritten.
  UniqueFd fd(open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, {}, 0644));
  if (!fd) return std::unexpected(fail("创建导出临时文件失败：", errno_text(errno)));
  // Closes and deletes the temporary file. An error of the removal is dropped, so the caller gets
  // the reason that stopped the export.
  auto abandon = [&](std::string message) {
    fd.reset();
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(std::move(message));
  };

  MemoryZip zip;
  if (auto r = zip.open(); !r) return abandon(fail("完成 zip 失败：", r.error()));
  std::size_t i = 0;
  for (auto& d : days) {
    if (auto r = zip.add(files[i++], std::move(d.second)); !r) return abandon(r.error());
  }
  if (auto r = zip.add("manifest.json", manifest_json(ctx, device, kept.size(), codes, files)); !r)
    return abandon(r.error());
  if (auto r = zip.add("repro.md", std::string(kReproTemplate)); !r) return abandon(r.error());
  auto bytes = zip.finish();
  if (!bytes) return abandon(bytes.error());
  if (int err = write_all(fd.get(), *bytes); err != 0)
    return abandon(fail("完成 zip 失败：", errno_text(err)));
  // The size has to be read before the descriptor is closed; if fstat fails, the summary reports 0
  // and the export still succeeds.
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd.reset();
  if (auto moved = replace_file(temp, target); !moved) {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(fail("导出文件落位失败：", moved.error().message()));
  }
  // The 2 stands for manifest.json and repro.md, so an export without records reports 2 files.
  return LogExportSummary{kept.size(), files.size() + 2, size, path};
}

}  // namespace kovrin::app::logging
