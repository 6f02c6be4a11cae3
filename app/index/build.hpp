// The index build: brings a library's `lib.db` up to date with its question files and hands
// back the open index with the figures of a scan report; the current Unix time.
//
//   auto built = kovrin::app::build_index(library_root);
//   if (!built) return fail(built.error());              // a plain message text
//   auto counts = kovrin::app::index_counts(built->index);
//   ScanReport report = kovrin::app::scan_report_of(counts->questions, built->stats);
//
// The build blocks its caller, opens its own connection and takes no lock: callers keep two
// builds of one library apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/scan_report.hpp"

namespace kovrin::app {

// How a build reads and writes; the defaults are what scans use, tests use small numbers.
struct IndexBuildOptions {
  // Files read ahead of the writer at most, and the bytes they hold at most (their text and
  // index rows, a few times the text): a library of large questions otherwise holds hundreds
  // of them at once. A file is read whenever nothing is held ahead, however large.
  std::size_t read_ahead = 256;
  std::size_t read_ahead_bytes = std::size_t{16} << 20;
  // Reading threads at most (fewer on a machine with few cores).
  unsigned workers = 4;
  // A write batch is committed after this many files, this many bytes of their text or this
  // long, whichever comes first: it keeps each file's text until the commit, so that a failed
  // batch can be written again file by file.
  std::size_t batch_files = 2000;
  std::size_t batch_bytes = std::size_t{16} << 20;
  std::chrono::milliseconds batch_time{1000};
  // A writer that waits longer than this for the next file commits its batch first, so that
  // the write lock is not held while a slow file is read.
  std::chrono::milliseconds batch_patience{250};
  // A library that cannot be written (a read-only share, another user's folder) is handed back
  // with its index as it stands, opened read-only, instead of failing: for the window, which
  // must still show and search it. A scan asked for by name fails there as before, since it
  // cannot bring anything up to date.
  bool read_only_as_it_stands = false;
  // Called once the collected files are indexed, just before the entries of files that were
  // not seen are pruned: the moment at which another writer's new file is missing from the
  // walk but present in the index. A seam for tests; scans leave it empty.
  std::function<void()> before_prune{};
};

// The figures of one build besides the question count.
struct IndexBuildStats {
  // Library-relative paths of collected files whose bytes are not UTF-8, in byte order.
  std::vector<std::string> invalid_utf8_files;
  // Question sources of re-indexed files that have no `questions` row after the build.
  std::uint64_t skipped = 0;
  // How many more live `questions` rows there are than live `docs` rows.
  std::uint64_t duplicate_id = 0;
  // Write batches committed whole, and how often the writer woke the reading threads.
  std::size_t batches = 0;
  std::size_t read_ahead_wake_ups = 0;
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
// folders.json, one is derived from the questions' chapters. With `read_only_as_it_stands`, a
// library that cannot be written has its current index opened read-only
// (open_library_index_for_reading) and handed back as it stands, with empty figures. Records
// "perf.scan.record".
// Fails with "路径不存在：<path>" (nothing is opened), the index opener's message, "<file>:
// <system text>" for a collected file that cannot be read, or SQLite's message for a failing
// count, or "写入索引失败：<SQLite's message>" when the database itself cannot be written (a
// full disk, an I/O error: the build stops there); the connection is then closed.
std::expected<BuiltIndex, IndexError> build_index(const std::filesystem::path& path,
                                                  const IndexBuildOptions& options = {});

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
std::uint64_t now_unix_secs() noexcept;

// `file` with the leading components of `root` removed (the whole of `file` when `root` is not
// a prefix of it), as UTF-8 text with undecodable bytes replaced and "\" turned into "/".
std::string library_relative_path(const std::filesystem::path& root,
                                  const std::filesystem::path& file);

// The report of a build whose index holds `count` live questions.
ScanReport scan_report_of(std::uint64_t count, const IndexBuildStats& stats);

}  // namespace kovrin::app
