// The index build: brings a library's `lib.db` up to date with its question files and hands
// back the open index with the figures of a scan report; the walk over a library's question
// files; the current Unix time.
//
//   auto built = kovrin::app::build_index(library_root);
//   if (!built) return fail(built.error());              // a plain message text
//   auto counts = kovrin::app::index_counts(built->index);
//   ScanReport report = kovrin::app::scan_report_of(counts->questions, built->stats);
//
// The build blocks its caller, opens its own connection and takes no lock: callers keep two
// builds of one library apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/scan_report.hpp"

namespace kovrin::app {

// The figures of one build besides the question count.
struct IndexBuildStats {
  // Library-relative paths of collected files whose bytes are not UTF-8, in byte order.
  std::vector<std::string> invalid_utf8_files;
  // Question sources of re-indexed files that have no `questions` row after the build.
  std::uint64_t skipped = 0;
  // How many more live `questions` rows there are than live `docs` rows.
  std::uint64_t duplicate_id = 0;
};

struct BuiltIndex {
  LibIndex index;
  IndexBuildStats stats;
};

// Builds the index of the library at `path` (a folder, or one question file whose parent
// folder is then the root): every collected file that is UTF-8 is re-indexed (a failing file
// is logged and keeps its rows); when `path` is a folder, entries of files no longer seen are
// marked deleted, or removed when their path is in the dismissed-deletions list; the folder
// tree of folders.json is mirrored into `folder_members`, or, when the library has no
// folders.json, one is derived from the questions' chapters. Records "perf.scan.record".
// Fails with "路径不存在：<path>" (nothing is opened), the index opener's message, "<file>:
// <system text>" for a collected file that cannot be read, or SQLite's message for a failing
// count; the connection is then closed.
std::expected<BuiltIndex, std::string> build_index(const std::filesystem::path& path);

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
std::uint64_t now_unix_secs() noexcept;

// `file` with the leading components of `root` removed (the whole of `file` when `root` is not
// a prefix of it), as UTF-8 text with undecodable bytes replaced and "\" turned into "/".
std::string library_relative_path(const std::filesystem::path& root,
                                  const std::filesystem::path& file);

// The report of a build whose index holds `count` live questions.
ScanReport scan_report_of(std::uint64_t count, const IndexBuildStats& stats);

}  // namespace kovrin::app
