#include "app/index/build.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/db/rows.hpp"
#include "app/index/build_internal.hpp"
#include "app/index/index_internal.hpp"
#include "app/index/sql.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace build_internal {

void warn(std::string_view prefix, std::string_view error) {
  log_warn("kovrin_local_lib::commands::scan_cmds", std::string(prefix) + std::string(error));
}

}  // namespace build_internal

using namespace build_internal;

namespace {

// The `questions` rows of each re-indexed file, from one pass over the row index's file index:
// the full-text table would be read whole, texts and all.
std::expected<std::uint64_t, IndexError> count_skipped(LibIndex& index,
                                                       const std::vector<SourceCount>& counts) {
  std::unordered_map<std::string, std::uint64_t> rows;
  auto st = index_internal::conn_of(index).prepare(
      "SELECT src_file, COUNT(*) FROM question_rowids WHERE tbl=0 GROUP BY src_file");
  if (!st) return std::unexpected(IndexError(st.error()));
  auto read =
      for_each_row<IndexError>(*st, [&](const Statement& r) -> std::expected<void, IndexError> {
        std::string path;
        std::int64_t n = 0;
        RowReader rd(r);
        rd.text(0, path).integer(1, n);
        if (auto ok = rd.finish(true); !ok) return std::unexpected(IndexError(ok.error()));
        rows[std::move(path)] = n < 0 ? 0 : static_cast<std::uint64_t>(n);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  std::uint64_t skipped = 0;
  for (const SourceCount& c : counts) {
    auto it = rows.find(c.path);
    const std::uint64_t have = it == rows.end() ? 0 : it->second;
    if (c.sources > have) skipped += c.sources - have;
  }
  return skipped;
}

std::expected<std::uint64_t, IndexError> count_duplicate_ids(LibIndex& index) {
  // The row table holds one row per `questions` row, without the texts.
  const std::string sql = "SELECT (SELECT COUNT(*) FROM question_rows WHERE " +
                          std::string(kLiveRows) + ") - (SELECT COUNT(*) FROM docs WHERE " +
                          std::string(kLiveRows) + ")";
  auto st = index_internal::conn_of(index).prepare(sql);
  if (!st) return std::unexpected(IndexError(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(IndexError(row.error()));
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto n = st->read_int(0);
  if (!n) return std::unexpected(IndexError(n.error()));
  return *n < 1 ? 0 : static_cast<std::uint64_t>(*n);
}

}  // namespace

std::uint64_t now_unix_secs() noexcept {
  const std::int64_t s = clock_now_unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string library_relative_path(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  // Empty components come from trailing separators and never name anything.
  auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  bool prefix = true;
  for (skip_empty(r, root.end()); r != root.end(); ++r, ++f, skip_empty(r, root.end())) {
    if (f == file.end() || *r != *f) {
      prefix = false;
      break;
    }
  }
  fs::path rest;
  if (prefix) {
    for (; f != file.end(); ++f) rest /= *f;
  } else {
    rest = file;
  }
  return replace_all(path_text(rest), "\\", "/");
}

ScanReport scan_report_of(std::uint64_t count, const IndexBuildStats& stats) {
  return ScanReport{.count = count,
                    .skipped = stats.skipped,
                    .duplicate_id = stats.duplicate_id,
                    .invalid_utf8_files = stats.invalid_utf8_files};
}

std::expected<BuiltIndex, IndexError> build_index(const fs::path& given_path,
                                                  const IndexBuildOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  // One library reached through a link, or spelled two ways, is one library: walked through
  // a link it would otherwise hold no question files, and every indexed one would be marked
  // deleted.
  fs::path path = fs::canonical(given_path, ec);
  if (ec) path = given_path;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected("路径不存在：" + path_text(path));
  fs::path root = path;
  if (!fs::is_directory(status)) {
    root = path.parent_path();
    // A bare file name lies in the current folder.
    if (root.empty()) root = ".";
  }

  // The folders are walked while the index is opened and its files rows are read: neither
  // needs the other, and the walk does not enter the index's hidden folder.
  std::vector<fs::path> files;
  std::exception_ptr walk_thrown;
  auto walk = [&] {
    try {
      files = walk_question_files(path).value_or(std::vector<fs::path>{});
    } catch (...) {
      walk_thrown = std::current_exception();
    }
  };
  std::expected<LibIndex, IndexError> opened = std::unexpected(std::string());
  StoredStates stored;
  {
    std::jthread walker;
    try {
      walker = std::jthread(walk);
    } catch (const std::system_error&) {
      walk();  // no thread to be had: one after the other
    }
    opened = options.read_only_as_it_stands ? open_library_index_for_reading(root)
                                            : open_library_index(root);
    if (opened && !index_is_read_only(*opened)) stored = stored_states(*opened);
  }
  if (walk_thrown) std::rethrow_exception(walk_thrown);
  if (!opened) return std::unexpected(opened.error());
  // A library that cannot be written (a read-only share, another user's folder) is searched
  // as its index stands: nothing of it can be brought up to date here.
  if (index_is_read_only(*opened)) {
    record_scan_timing(started);
    return BuiltIndex{.index = std::move(*opened), .stats = {}};
  }
  BuiltIndex built{.index = std::move(*opened), .stats = {}};
  LibIndex& index = built.index;

  std::vector<std::string> seen;
  std::vector<SourceCount> source_counts;
  seen.reserve(files.size());
  source_counts.reserve(files.size());
  WriteBatch batch(index_internal::conn_of(index), source_counts, options);
  {
    FileReader reader(files, root, stored, options);
    for (std::size_t i = 0; i < files.size() && !batch.stopped(); ++i) {
      // Other writers of the library wait for an open batch: it is committed before a long
      // wait for a slow file rather than held through it.
      if (!reader.ready_within(i, options.batch_patience)) batch.finish();
      ReadFile r = reader.take(i);
      switch (r.kind) {
        case ReadFile::Kind::Skipped:
          break;
        case ReadFile::Kind::Unreadable:
          batch.finish();
          return std::unexpected(std::move(r.error));
        case ReadFile::Kind::NotUtf8:
          built.stats.invalid_utf8_files.push_back(std::move(r.file.rel));
          break;
        case ReadFile::Kind::Ready:
          seen.push_back(r.file.rel);
          batch.add(std::move(r.file));
          break;
      }
    }
    built.stats.read_ahead_wake_ups = reader.wake_ups();
  }
  batch.finish();
  if (batch.stopped()) return std::unexpected(*batch.stopped());
  built.stats.batches = batch.commits();

  if (options.before_prune) options.before_prune();
  if (fs::is_directory(path, ec)) prune(index, root, seen, files);

  if (!source_counts.empty()) {
    auto skipped = count_skipped(index, source_counts);
    if (!skipped) return std::unexpected(skipped.error());
    built.stats.skipped = *skipped;
    auto duplicates = count_duplicate_ids(index);
    if (!duplicates) return std::unexpected(duplicates.error());
    built.stats.duplicate_id = *duplicates;
  }

  std::sort(built.stats.invalid_utf8_files.begin(), built.stats.invalid_utf8_files.end());
  sync_folder_members(index, root);

  record_scan_timing(started);
  return built;
}

}  // namespace kovrin::app
