/*
 * Reads the files of a scan on worker threads and hands them to one consumer in walk order. A
 * worker claims the next position under the mutex, reads and prepares the file with the mutex
 * released, then stores the result and marks it ready. take() waits for that mark, moves the
 * result out and frees its share of the window, which is bounded by file count and by bytes.
 * Without workers, take() reads on the calling thread. The file list, the root and the stored
 * states are held by reference and must outlive the reader.
 */
#include <algorithm>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/cloud_sync/conflict_copy.hpp"
#include "app/index/build_internal.hpp"
#include "app/index/index_internal.hpp"
#include "base/atomic_file.hpp"
#include "base/hash.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/question_files.hpp"

namespace kovrin::app::build_internal {
namespace fs = std::filesystem;

namespace {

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
    const std::optional<std::string_view> id = question_folder_id(name);
    if (id && is_valid_utf8(name) && conflict_copy_base_name(*id)) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

ReadFile read_one(const fs::path& file, const fs::path& root, const StoredStates& stored) {
  ReadFile out;
  if (is_conflict_copy(file)) return out;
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
  // A file that re-indexing would keep is flagged unchanged, which needs its time and size. One
  // with an unknown path or a new hash gets its rows prepared here. One with the stored hash that
  // is still not flagged goes on with neither.
  auto known = stored.find(out.file.rel);
  if (known != stored.end() && out.file.stat &&
      reindex_would_keep(known->second, *out.file.stat, *bytes))
    out.file.unchanged = true;
  else if (known == stored.end() || known->second.hash != fnv1a64_hex(*bytes))
    out.file.prepared = prepare_questions(out.file.sources);
  // Moved last, because `text` is a view into these bytes and the hash is taken over them, byte
  // order mark included.
  out.file.bytes = std::move(*bytes);
  out.kind = ReadFile::Kind::Ready;
  return out;
}

}  // namespace

std::size_t PendingFile::held_bytes() const {
  std::size_t n = bytes.capacity() + prepared_bytes(prepared);
  for (const std::string& s : sources) n += s.capacity();
  return n;
}

bool is_conflict_copy(const fs::path& file) {
  return is_conflict_stem(file) || under_conflict_folder(file);
}

StoredStates stored_states(LibIndex& index) {
  return stored_file_states(index_internal::conn_of(index)).value_or(StoredStates{});
}

// A window of 0 is raised to 1: no worker could claim a file otherwise, and take() would wait for
// ever.
FileReader::FileReader(const std::vector<fs::path>& files, const fs::path& root,
                       const StoredStates& stored, const IndexBuildOptions& options)
    : files_(files),
      root_(root),
      stored_(stored),
      window_(std::max<std::size_t>(options.read_ahead, 1)),
      window_bytes_(options.read_ahead_bytes),
      results_(files.size()),
      ready_(files.size(), 0),
      held_(files.size(), 0) {
  const unsigned hw = std::thread::hardware_concurrency();
  // One core is left for the consumer: with 2 workers asked for, 8 cores start 2 and 2 cores start
  // 1.
  const unsigned n = std::min<unsigned>(options.workers, hw > 1 ? hw - 1 : 1);
  for (unsigned i = 0; i < n && files.size() > 1; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers, or none: the consumer reads for itself
    }
  }
}

FileReader::~FileReader() {
  {
    // Set under the mutex, so that a worker about to sleep on `space_` cannot miss it.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  space_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool FileReader::ready_within(std::size_t i, std::chrono::milliseconds patience) {
  if (workers_.empty()) return true;
  std::unique_lock lock(mu_);
  if (ready_[i]) return true;
  // Workers notify `done_` only while this count is above zero.
  ++consumer_waiting_;
  const bool ok = done_.wait_for(lock, patience, [&] { return ready_[i] != 0; });
  --consumer_waiting_;
  return ok;
}

std::size_t FileReader::wake_ups() {
  std::lock_guard lock(mu_);
  return wake_ups_;
}

ReadFile FileReader::take(std::size_t i) {
  if (workers_.empty()) return read_guarded(files_[i]);
  std::unique_lock lock(mu_);
  if (!ready_[i]) {
    ++consumer_waiting_;
    done_.wait(lock, [&] { return ready_[i] != 0; });
    --consumer_waiting_;
  }
  ReadFile r = std::move(results_[i]);
  consumed_ = i + 1;
  ahead_bytes_ -= held_[i];
  // Waking costs a system call: workers held back by the window are woken only once it
  // has half emptied, and then fill it again in one go.
  const bool wake =
      workers_waiting_ > 0 && next_ <= consumed_ + window_ / 2 && ahead_bytes_ <= window_bytes_ / 2;
  // With a window of 4 and files 0 to 3 read, take(0) wakes nobody (4 > 1 + 2); take(1) does (4 <=
  // 2 + 2), if the bytes have halved too.
  if (wake) ++wake_ups_;
  lock.unlock();
  if (wake) space_.notify_all();
  return r;
}

// An exception that left a worker thread would end the process, so it becomes an unreadable file
// that the consumer gets in its turn.
ReadFile FileReader::read_guarded(const fs::path& file) {
  try {
    return read_one(file, root_, stored_);
  } catch (const std::exception& e) {
    ReadFile r;
    r.kind = ReadFile::Kind::Unreadable;
    r.error = path_text(file) + ": " + e.what();
    return r;
  }
}

void FileReader::work() {
  while (true) {
    std::size_t i = 0;
    {
      std::unique_lock lock(mu_);
      // Nothing held ahead (every file read is taken) lets a file of any size be read.
      auto may_go = [&] {
        return stop_ || next_ >= files_.size() ||
               (next_ < consumed_ + window_ && (ahead_bytes_ < window_bytes_ || ahead_bytes_ == 0));
      };
      if (!may_go()) {
        ++workers_waiting_;
        space_.wait(lock, may_go);
        --workers_waiting_;
      }
      if (stop_ || next_ >= files_.size()) return;
      // Claimed under the mutex, so no two workers read the same file. Bytes count only once a
      // read is finished, so each worker may still add one file beyond the byte limit.
      i = next_++;
    }
    ReadFile r = read_guarded(files_[i]);
    // Measured before `r` is moved from; take() later subtracts this same amount.
    const std::size_t held = r.file.held_bytes();
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      held_[i] = held;
      ahead_bytes_ += held;
      results_[i] = std::move(r);
      ready_[i] = 1;
      wake = consumer_waiting_ > 0;
    }
    if (wake) done_.notify_all();
  }
}

}  // namespace kovrin::app::build_internal
