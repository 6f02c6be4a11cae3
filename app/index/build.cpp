#include "app/index/build.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/cloud_sync/dismissed_deletions.hpp"
#include "app/db/rows.hpp"
#include "app/index/queries.hpp"
#include "app/index/sql.hpp"
#include "app/index/storage.hpp"
#include "app/library/folder_tree.hpp"
#include "base/telemetry.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "kovrin_local_lib::commands::scan_cmds";

void warn(std::string_view prefix, std::string_view error) {
  log_warn(kLog, std::string(prefix) + std::string(error));
}

bool is_conflict_stem(const fs::path& file) {
  const std::string stem = file.stem().native();
  return is_valid_utf8(stem) && conflict_copy_base_name(stem).has_value();
}

// A sync tool's conflict copy of a whole question folder ("<id> (冲突).q") anywhere above.
// The folders above are the components before the last separator, read off the text: making
// each parent a path of its own cost more than the rest of looking at an unchanged file.
bool under_conflict_folder(const fs::path& file) {
  std::string_view rest = file.native();
  const std::size_t last = rest.rfind('/');
  if (last == std::string_view::npos) return false;
  rest = rest.substr(0, last);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.size() >= 2 && name.ends_with(".q") && is_valid_utf8(name) &&
        conflict_copy_base_name(name.substr(0, name.size() - 2)))
      return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

struct SourceCount {
  std::string path;
  std::uint64_t sources = 0;
};

// One file read and ready to be re-indexed.
struct PendingFile {
  fs::path path;
  std::string rel;
  std::string bytes;
  std::vector<std::string> sources;
  PreparedQuestions prepared;  // empty when the file looked unchanged
  // The file's row already holds these bytes, time and size: re-indexing would write nothing.
  bool unchanged = false;
  // The file's time and size once its bytes were read; none when it could not be examined
  // (re-indexing then tries again and reports why).
  std::optional<FileTimeSize> stat;
};

std::expected<bool, std::string> reindex(Connection& conn, const PendingFile& f,
                                         DeferredRowDeletes* deferred = nullptr) {
  return reindex_file(conn, f.path, f.rel, f.bytes, f.sources, f.prepared, deferred,
                      f.stat ? &*f.stat : nullptr);
}

// What reading one collected file gave.
struct ReadFile {
  enum class Kind { Skipped, Unreadable, NotUtf8, Ready };
  Kind kind = Kind::Skipped;
  std::string error;  // Unreadable: the build's failure text
  PendingFile file;
};

using StoredStates = std::unordered_map<std::string, StoredFileState>;

// The `files` row of every indexed file, to tell on the reading threads which files will be
// rewritten and which need no write at all. A failure only means that every file is prepared
// and handed to the writer.
StoredStates stored_states(LibIndex& index) {
  return stored_file_states(index.conn).value_or(StoredStates{});
}

ReadFile read_one(const fs::path& file, const fs::path& root, const StoredStates& stored) {
  ReadFile out;
  if (is_conflict_stem(file) || under_conflict_folder(file)) return out;
  auto bytes = read_file_bytes(file);
  if (!bytes) {
    out.kind = ReadFile::Kind::Unreadable;
    out.error = path_text(file) + ": " + bytes.error().message();
    return out;
  }
  out.file.path = file;
  out.file.rel = library_relative_path(root, file);
  std::string_view text = *bytes;
  text = strip_utf8_bom(text);
  if (!is_valid_utf8(text)) {
    out.kind = ReadFile::Kind::NotUtf8;
    return out;
  }
  push_if_question_source(text, out.file.sources);
  if (auto st = file_time_size(file)) out.file.stat = *st;
  auto known = stored.find(out.file.rel);
  if (known != stored.end() && out.file.stat &&
      reindex_would_keep(known->second, *out.file.stat, *bytes))
    out.file.unchanged = true;
  else if (known == stored.end() || known->second.hash != fnv1a64_hex(*bytes))
    out.file.prepared = prepare_questions(out.file.sources);
  out.file.bytes = std::move(*bytes);
  out.kind = ReadFile::Kind::Ready;
  return out;
}

// Reads the collected files and makes their index rows on a few worker threads, at most
// `read_ahead` files ahead of the consumer, which takes them in walk order: reading and word
// segmentation then overlap with the database writes, which stay on the calling thread.
class FileReader {
 public:
  FileReader(const std::vector<fs::path>& files, const fs::path& root, const StoredStates& stored,
             const IndexBuildOptions& options)
      : files_(files),
        root_(root),
        stored_(stored),
        window_(std::max<std::size_t>(options.read_ahead, 1)),
        results_(files.size()),
        ready_(files.size(), 0) {
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned n = std::min<unsigned>(options.workers, hw > 1 ? hw - 1 : 1);
    for (unsigned i = 0; i < n && files.size() > 1; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers, or none: the consumer reads for itself
      }
    }
  }

  ~FileReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    space_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Whether take(i) would answer without waiting, after waiting up to `patience` for it.
  bool ready_within(std::size_t i, std::chrono::milliseconds patience) {
    if (workers_.empty()) return true;
    std::unique_lock lock(mu_);
    if (ready_[i]) return true;
    ++consumer_waiting_;
    const bool ok = done_.wait_for(lock, patience, [&] { return ready_[i] != 0; });
    --consumer_waiting_;
    return ok;
  }

  // How often the consumer woke workers held back by the window.
  std::size_t wake_ups() {
    std::lock_guard lock(mu_);
    return wake_ups_;
  }

  // The file at position `i`; positions are taken in increasing order.
  ReadFile take(std::size_t i) {
    if (workers_.empty()) return read_guarded(files_[i]);
    std::unique_lock lock(mu_);
    if (!ready_[i]) {
      ++consumer_waiting_;
      done_.wait(lock, [&] { return ready_[i] != 0; });
      --consumer_waiting_;
    }
    ReadFile r = std::move(results_[i]);
    consumed_ = i + 1;
    // Waking costs a system call: workers held back by the window are woken only once it
    // has half emptied, and then fill it again in one go.
    const bool wake = workers_waiting_ > 0 && next_ <= consumed_ + window_ / 2;
    if (wake) ++wake_ups_;
    lock.unlock();
    if (wake) space_.notify_all();
    return r;
  }

 private:
  ReadFile read_guarded(const fs::path& file) {
    try {
      return read_one(file, root_, stored_);
    } catch (const std::exception& e) {
      ReadFile r;
      r.kind = ReadFile::Kind::Unreadable;
      r.error = path_text(file) + ": " + e.what();
      return r;
    }
  }

  void work() {
    while (true) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mu_);
        auto may_go = [&] {
          return stop_ || next_ >= files_.size() || next_ < consumed_ + window_;
        };
        if (!may_go()) {
          ++workers_waiting_;
          space_.wait(lock, may_go);
          --workers_waiting_;
        }
        if (stop_ || next_ >= files_.size()) return;
        i = next_++;
      }
      ReadFile r = read_guarded(files_[i]);
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        results_[i] = std::move(r);
        ready_[i] = 1;
        wake = consumer_waiting_ > 0;
      }
      if (wake) done_.notify_all();
    }
  }

  const std::vector<fs::path>& files_;
  const fs::path& root_;
  const StoredStates& stored_;
  const std::size_t window_;
  std::vector<ReadFile> results_;
  std::vector<char> ready_;
  std::mutex mu_;
  std::condition_variable space_;
  std::condition_variable done_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  int workers_waiting_ = 0;
  int consumer_waiting_ = 0;
  std::size_t wake_ups_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Groups the re-indexing of many files into one transaction: a commit per file makes the
// full-text tables write and merge a new segment each time, which costs most of a first scan.
// A batch is committed after `batch_files` files or `batch_time`, so that other writers of the
// library wait briefly only. When a file fails inside a batch, or the commit fails, the batch
// is rolled back and its files are re-indexed one by one, each in its own transaction: a
// failing file keeps its earlier rows and the others are written. A file that fails because
// the database itself cannot be written (a full disk, an I/O error) is no bad file: the batch
// then stops with that failure, which ends the build.
class WriteBatch {
 public:
  WriteBatch(Connection& conn, std::vector<SourceCount>& counts, const IndexBuildOptions& options)
      : conn_(conn),
        counts_(counts),
        batch_files_(std::max<std::size_t>(options.batch_files, 1)),
        batch_time_(options.batch_time) {}

  // The database write failure that stopped the batch, if one did; nothing more is written.
  const std::optional<std::string>& stopped() const { return stopped_; }

  // How many batches were committed whole.
  std::size_t commits() const { return commits_; }

  void add(PendingFile file) {
    if (stopped_) return;
    if (file.unchanged) {
      counts_.push_back({file.rel, file.sources.size()});
      return;
    }
    if (pending_.empty()) begin();
    if (!open_) {
      one_by_one(file);
      return;
    }
    if (!reindex(conn_, file, &deferred_)) {
      pending_.push_back(std::move(file));
      roll_back_and_redo();
      return;
    }
    pending_.push_back(std::move(file));
    if (pending_.size() >= batch_files_ ||
        std::chrono::steady_clock::now() - started_ >= batch_time_)
      finish();
  }

  // Commits what is pending.
  void finish() {
    if (pending_.empty()) return;
    if (!delete_deferred_rows(conn_, deferred_) || !conn_.execute_batch("COMMIT")) {
      roll_back_and_redo();
      return;
    }
    for (const PendingFile& f : pending_) counts_.push_back({f.rel, f.sources.size()});
    pending_.clear();
    open_ = false;
    ++commits_;
  }

 private:
  void begin() {
    started_ = std::chrono::steady_clock::now();
    if (!batching_) return;
    // The write lock is taken at once: a deferred batch that began reading before another
    // writer committed could not write afterwards. When it cannot be had, every file commits
    // on its own for the rest of the build, as each then waits for the lock by itself.
    open_ = conn_.execute_batch("BEGIN IMMEDIATE").has_value();
    batching_ = open_;
  }

  void one_by_one(const PendingFile& file) {
    if (stopped_) return;
    watch_.clear();
    if (auto r = reindex(conn_, file); r) {
      counts_.push_back({file.rel, file.sources.size()});
    } else if (watch_.failure()) {
      stopped_ = "写入索引失败：" + watch_.failure()->message;
    } else {
      warn("[scan_library] 索引失败：", r.error());
    }
  }

  void roll_back_and_redo() {
    // A failure may already have ended the transaction; then ROLLBACK fails harmlessly.
    (void)conn_.execute_batch("ROLLBACK");
    open_ = false;
    deferred_.rows.clear();
    for (const PendingFile& f : pending_) one_by_one(f);
    pending_.clear();
  }

  Connection& conn_;
  std::vector<SourceCount>& counts_;
  std::vector<PendingFile> pending_;
  // The old full-text rows of the batch's rewritten files, deleted together before the commit.
  DeferredRowDeletes deferred_;
  const std::size_t batch_files_;
  const std::chrono::milliseconds batch_time_;
  std::chrono::steady_clock::time_point started_{};
  bool open_ = false;
  bool batching_ = true;
  std::size_t commits_ = 0;
  std::optional<std::string> stopped_;
  StorageFailureWatch watch_;
};

// The `questions` rows of each re-indexed file, from one pass over the row index's file index:
// the full-text table would be read whole, texts and all.
std::expected<std::uint64_t, std::string> count_skipped(LibIndex& index,
                                                        const std::vector<SourceCount>& counts) {
  std::unordered_map<std::string, std::uint64_t> rows;
  auto st = index.conn.prepare(
      "SELECT src_file, COUNT(*) FROM question_rowids WHERE tbl=0 GROUP BY src_file");
  if (!st) return std::unexpected(st.error().message);
  auto read =
      for_each_row<std::string>(*st, [&](const Statement& r) -> std::expected<void, std::string> {
        std::string path;
        std::int64_t n = 0;
        RowReader rd(r);
        rd.text(0, path).integer(1, n);
        if (auto ok = rd.finish(true); !ok) return std::unexpected(ok.error().message);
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

std::expected<std::uint64_t, std::string> count_duplicate_ids(LibIndex& index) {
  // The row table holds one row per `questions` row, without the texts.
  const std::string sql = "SELECT (SELECT COUNT(*) FROM question_rows WHERE " +
                          std::string(kLiveRows) + ") - (SELECT COUNT(*) FROM docs WHERE " +
                          std::string(kLiveRows) + ")";
  auto st = index.conn.prepare(sql);
  if (!st) return std::unexpected(st.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto n = st->read_int(0);
  if (!n) return std::unexpected(n.error().message);
  return *n < 1 ? 0 : static_cast<std::uint64_t>(*n);
}

void prune(LibIndex& index, const fs::path& root, const std::vector<std::string>& seen) {
  std::unordered_set<std::string> keep;
  auto stale = list_indexed_paths(index, seen);
  // Every indexed file was seen: there is nothing to mark or remove.
  if (stale && stale->empty()) return;
  auto dismissed = stale ? read_dismissed_deletions(root)
                         : std::expected<std::unordered_set<std::string>, std::string>{};
  if (!stale || !dismissed) {
    warn("[scan_library] 计算可恢复删除集合失败，退回不保留 prune：",
         stale ? dismissed.error() : stale.error());
  } else {
    for (const std::string& p : *stale)
      if (!dismissed->contains(p)) keep.insert(p);
  }
  if (auto r = tombstone_files(index, seen, keep); !r)
    warn("[scan_library] 清理已删条目失败：", r.error());
}

void derive_folders_from_chapters(LibIndex& index, const fs::path& root) {
  auto st = index.conn.prepare("SELECT qid, chapter FROM questions WHERE chapter<>'' AND " +
                               std::string(kLiveRows) + " ORDER BY qid");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string error;
  if (!st) {
    error = st.error().message;
  } else {
    while (true) {
      auto row = st->step();
      if (!row) {
        error = row.error().message;
        break;
      }
      if (!*row) break;
      auto qid = st->read_text(0);
      auto chapter = qid ? st->read_text(1) : std::expected<std::string, DbError>{};
      if (!qid || !chapter) {
        error = (!qid ? qid.error() : chapter.error()).message;
        break;
      }
      rows.emplace_back(std::move(*qid), std::move(*chapter));
    }
  }
  if (!error.empty()) {
    warn("[scan_library] 首扫 chapter 查询失败，跳过 folder 派生（不影响题目索引）：", error);
    return;
  }

  FolderTree tree;
  tree.schema = "0.2";
  tree.modification_time = utc_now_iso_string();
  for (const auto& [qid, chapter] : rows) {
    std::vector<std::string> pieces;
    std::string_view rest = chapter;
    while (true) {
      const std::size_t slash = rest.find('/');
      std::string_view piece = trim(rest.substr(0, slash));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) continue;
    FolderNode& folder = folder_path_get_or_create(tree.folders, pieces);
    if (std::find(folder.items.begin(), folder.items.end(), qid) == folder.items.end())
      folder.items.push_back(qid);
  }
  if (tree.folders.empty()) return;
  if (auto w = write_folders_json(root, tree); !w) {
    warn("[scan_library] 首扫派生 folders.json 写入失败（不影响题目索引）：", w.error());
    return;
  }
  if (auto r = rebuild_folder_members(index, std::span<const FolderNode>(tree.folders)); !r)
    warn("[scan_library] 首扫派生 folder_members 重建失败（不影响本次索引结果）：", r.error());
}

using MemberPairs = std::vector<std::pair<std::string, std::string>>;  // (folder id, question id)

void collect_members(std::span<const FolderNode> folders, MemberPairs& out) {
  for (const FolderNode& f : folders) {
    for (const std::string& qid : f.items) out.emplace_back(f.id, qid);
    collect_members(f.children, out);
  }
}

// Whether `folder_members` holds exactly the pairs of `folders`: then a rebuild, which rewrites
// every row on every scan, would change nothing. False when the table cannot be read.
bool folder_members_hold(LibIndex& index, std::span<const FolderNode> folders) {
  MemberPairs want;
  collect_members(folders, want);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  auto st = index.conn.prepare("SELECT folder_id, qid FROM folder_members ORDER BY folder_id, qid");
  if (!st) return false;
  std::size_t i = 0;
  while (true) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) break;
    auto folder = st->read_text(0);
    auto qid = folder ? st->read_text(1) : std::expected<std::string, DbError>{};
    if (!folder || !qid || i >= want.size() || want[i].first != *folder || want[i].second != *qid)
      return false;
    ++i;
  }
  return i == want.size();
}

void sync_folder_members(LibIndex& index, const fs::path& root) {
  if (!folders_json_exists(root)) {
    derive_folders_from_chapters(index, root);
    return;
  }
  auto tree = read_folders_json(root);
  if (!tree) {
    warn("[scan_library] folders.json 解析失败，本次跳过 folder_members 同步（不影响题目索引）：",
         tree.error());
    return;
  }
  if (folder_members_hold(index, tree->folders)) return;
  if (auto r = rebuild_folder_members(index, std::span<const FolderNode>(tree->folders)); !r)
    warn("[scan_library] folder_members 重建失败（不影响本次索引结果）：", r.error());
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

std::expected<BuiltIndex, std::string> build_index(const fs::path& given_path,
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
  std::expected<LibIndex, std::string> opened = std::unexpected(std::string());
  StoredStates stored;
  {
    std::jthread walker;
    try {
      walker = std::jthread(walk);
    } catch (const std::system_error&) {
      walk();  // no thread to be had: one after the other
    }
    opened = open_library_index(root);
    if (opened) stored = stored_states(*opened);
  }
  if (walk_thrown) std::rethrow_exception(walk_thrown);
  if (!opened) return std::unexpected(opened.error());
  BuiltIndex built{.index = std::move(*opened), .stats = {}};
  LibIndex& index = built.index;

  std::vector<std::string> seen;
  std::vector<SourceCount> source_counts;
  seen.reserve(files.size());
  source_counts.reserve(files.size());
  WriteBatch batch(index.conn, source_counts, options);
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

  if (fs::is_directory(path, ec)) prune(index, root, seen);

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

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  emit_telemetry_event("perf.scan.record",
                       json::Object{{"durationMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}});
  return built;
}

}  // namespace kovrin::app
