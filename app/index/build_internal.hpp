// The pieces of the index build that build_index runs in turn: the file reader, the write
// batch, the pruning of files no longer seen, the folders derived from the chapters and the
// scan's timing event. Only the build's own sources include this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/index/build.hpp"
#include "app/index/question_rowids.hpp"
#include "app/index/storage.hpp"

namespace kovrin::app::build_internal {

// Logs "<prefix><error>" as a warning of the scan.
void warn(std::string_view prefix, std::string_view error);

// How many question sources a written file has.
struct SourceCount {
  std::string path;
  std::uint64_t sources = 0;
};

// One file read and ready to be re-indexed.
struct PendingFile {
  std::filesystem::path path;
  std::string rel;
  std::string bytes;
  std::vector<std::string> sources;
  PreparedQuestions prepared;  // empty when the file looked unchanged
  // The file's row already holds these bytes, time and size: re-indexing would write nothing.
  bool unchanged = false;
  // The file's time and size once its bytes were read; none when it could not be examined
  // (re-indexing then tries again and reports why).
  std::optional<FileTimeSize> stat;

  // The bytes it holds: its text, its question sources and their rows.
  std::size_t held_bytes() const;
};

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
StoredStates stored_states(LibIndex& index);

// Reads the collected files and makes their index rows on a few worker threads, at most
// `read_ahead` files and `read_ahead_bytes` ahead of the consumer, which takes them in walk
// order: reading and word segmentation then overlap with the database writes, which stay on
// the calling thread.
class FileReader {
 public:
  FileReader(const std::vector<std::filesystem::path>& files, const std::filesystem::path& root,
             const StoredStates& stored, const IndexBuildOptions& options);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Whether take(i) would answer without waiting, after waiting up to `patience` for it.
  bool ready_within(std::size_t i, std::chrono::milliseconds patience);
  // How often the consumer woke workers held back by the window.
  std::size_t wake_ups();
  // The file at position `i`; positions are taken in increasing order.
  ReadFile take(std::size_t i);

 private:
  ReadFile read_guarded(const std::filesystem::path& file);
  void work();

  const std::vector<std::filesystem::path>& files_;
  const std::filesystem::path& root_;
  const StoredStates& stored_;
  const std::size_t window_;
  const std::size_t window_bytes_;
  std::vector<ReadFile> results_;
  std::vector<char> ready_;
  std::vector<std::size_t> held_;  // what each file read ahead holds, until it is taken
  std::size_t ahead_bytes_ = 0;    // the sum of held_ over the files read and not yet taken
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
// A batch is committed after `batch_files` files, `batch_bytes` of their text or `batch_time`,
// so that other writers of the library wait briefly only and a batch of large files holds
// little. A file's rows are let go once written; its text is kept until the commit. When a file
// fails inside a batch, or the commit fails, the batch is rolled back and its files are re-indexed
// one by one, each in its own transaction: a failing file keeps its earlier rows and the others are
// written. A file that fails because the database itself cannot be written (a full disk, an I/O
// error) is no bad file: the batch then stops with that failure, which ends the build.
class WriteBatch {
 public:
  WriteBatch(Connection& conn, std::vector<SourceCount>& counts, const IndexBuildOptions& options);

  // The database write failure that stopped the batch, if one did; nothing more is written.
  const std::optional<std::string>& stopped() const { return stopped_; }
  // How many batches were committed whole.
  std::size_t commits() const { return commits_; }

  void add(PendingFile file);
  // Commits what is pending.
  void finish();

 private:
  void begin();
  void one_by_one(const PendingFile& file);
  void roll_back_and_redo();

  Connection& conn_;
  std::vector<SourceCount>& counts_;
  std::vector<PendingFile> pending_;
  std::size_t pending_bytes_ = 0;  // what pending_ holds
  // The old full-text rows of the batch's rewritten files, deleted together before the commit.
  DeferredRowDeletes deferred_;
  const std::size_t batch_files_;
  const std::size_t batch_bytes_;
  const std::chrono::milliseconds batch_time_;
  std::chrono::steady_clock::time_point started_{};
  bool open_ = false;
  bool batching_ = true;
  std::size_t commits_ = 0;
  std::optional<std::string> stopped_;
  StorageFailureWatch watch_;
};

// Marks the indexed files that were not `seen` as deleted, keeping those a deletion is
// recoverable for, and removes the others; a file that the walk (`walked`, the collected
// files) did not list but that is there now is left alone. Failures are logged; the build goes
// on.
void prune(LibIndex& index, const std::filesystem::path& root, const std::vector<std::string>& seen,
           const std::vector<std::filesystem::path>& walked);

// A sync tool's conflict copy: the file's stem, or a question folder above it, carries a
// conflict note. The scan passes such files over.
bool is_conflict_copy(const std::filesystem::path& file);

// Brings `folder_members` in step with folders.json, or, when the library has none, derives
// folders.json and its members from the questions' chapters. Failures are logged only.
void sync_folder_members(LibIndex& index, const std::filesystem::path& root);

// Emits the scan's "perf.scan.record" event with its duration since `started`.
void record_scan_timing(std::chrono::steady_clock::time_point started);

}  // namespace kovrin::app::build_internal
