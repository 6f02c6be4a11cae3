#include "app/questions/question_file_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/index/storage.hpp"
#include "app/questions/question_leftovers.hpp"
#include "app/questions/question_lock.hpp"
#include "app/questions/questions_internal.hpp"
#include "app/safe_fs/checked_ops.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/in_parallel.hpp"
#include "base/os.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

using internal::exists_no_follow;
using internal::remove_quietly;

// How many files, or bytes of them, one index transaction takes in: the files a flush named
// wait for their index update until that many are together.
constexpr std::size_t kIndexBatchFiles = 1024;
constexpr std::size_t kIndexBatchBytes = std::size_t{16} << 20;

}  // namespace

struct QuestionFileBatch::Staged {
  QuestionFile file;
  std::string text;
  bool creates = false;      // a new file, with its folders; otherwise a replace of `expected`
  ExpectedText expected;     // absent for a new file
  bool made_folder = false;  // the folder did not exist before this write made it
  fs::path temp{};           // the flushed text, until it takes the file's name
  std::optional<QuestionWriteFailure> failure{};

  // Takes back what the write made: its temporary file, and its folder while still empty.
  void drop() {
    remove_quietly(temp);
    temp.clear();
    if (made_folder) ::rmdir(file.path.parent_path().c_str());
    made_folder = false;
  }
  void refuse(WriteStep step, std::string text, std::error_code code = {}) {
    drop();
    failure = internal::write_failure(step, std::move(text), code);
  }

  // A new file's folders made, as the single write makes them first.
  void make_folder() {
    const fs::path folder = file.path.parent_path();
    const bool folder_was_there = exists_no_follow(folder);
    if (auto made = create_dir_all_checked(file.root, folder); !made) {
      drop();
      failure = internal::checked_write_failure(WriteStep::folder, std::move(made.error()));
      return;
    }
    made_folder = !folder_was_there;
  }

  // The text written beside the file, not yet flushed, after the checks the single write makes
  // first.
  void write() {
    if (auto ok = ensure_no_symlink_in_path(file.root, file.path); !ok)
      return refuse(WriteStep::path, std::move(ok.error()));
    if (!creates) {
      auto written = write_unflushed_temp_beside(file.path, text);
      if (!written) return refuse(WriteStep::write, written.error().message(), written.error());
      temp = written->path;
      return;
    }
    const fs::path folder = file.path.parent_path();
    const bool folder_was_there = !made_folder;
    const std::error_code taken = std::make_error_code(std::errc::file_exists);
    if (exists_no_follow(file.path)) return refuse(WriteStep::exists, taken.message(), taken);
    // Temporary files of killed writers in a folder that was there go first, as a single create
    // sweeps them.
    if (folder_was_there) clear_dead_writes_in(folder);
    const std::string_view bytes = text;
    const std::size_t half = bytes.size() / 2;
    auto open = write_unflushed_temp_beside(file.path, bytes.substr(0, half), true);
    if (!open) return refuse(WriteStep::write, open.error().message(), open.error());
    UnflushedTemp unflushed = std::move(*open);
    temp = unflushed.path;
    if (internal::partial_write_probe()) internal::partial_write_probe()(temp);
    int err = write_all(unflushed.fd.get(), bytes.substr(half));
    if (const int closed = unflushed.fd.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) {
      const std::error_code ec(err, std::generic_category());
      return refuse(WriteStep::write, ec.message(), ec);
    }
  }

  // The written text flushed to disk.
  void flush() {
    UnflushedTemp closed{temp};
    if (const int err = flush_and_close(closed); err != 0) {
      const std::error_code ec(err, std::generic_category());
      refuse(WriteStep::write, ec.message(), ec);
    }
  }

  // The flushed text takes the file's name under the file's write lock (`shared`, the caller's
  // lock of every file of the batch, when it has one): a new file only while nothing is there, a
  // replaced one only while it holds what was expected, compared last under its own hold.
  void name(const fs::path& root, QuestionLock* shared) {
    std::expected<QuestionLock, QuestionLockFailure> own;
    if (!shared) own = lock_question_files(root, {file.rel});
    if (!own) {
      drop();
      failure = internal::lock_failure(std::move(own.error()));
      return;
    }
    QuestionLock& held = shared ? *shared : *own;
    std::expected<void, std::error_code> named;
    if (expected.kind == ExpectedText::Kind::absent) {
      named = rename_no_replace(temp, file.path);
      if (!named && named.error() == std::errc::file_exists) {
        made_folder = false;  // a file is there: the folder stays
        return refuse(WriteStep::exists, named.error().message(), named.error());
      }
    } else {
      std::optional<std::string> current;
      if (auto refused = internal::compare_expected(file, expected, current);
          refused && expected.kind != ExpectedText::Kind::anything) {
        drop();
        failure = std::move(*refused);
        return;
      }
      if (internal::replace_window_probe())
        internal::replace_window_probe()(internal::ReplaceWindow::renaming, file.path);
      if (auto refused = internal::confirm_compare(held, file, expected)) {
        drop();
        failure = std::move(*refused);
        return;
      }
      if (internal::replace_window_probe())
        internal::replace_window_probe()(internal::ReplaceWindow::confirmed, file.path);
      // What the file holds under its own hold is what the rename replaces.
      auto file_held = internal::hold_compare(file, expected);
      if (!file_held) {
        drop();
        failure = std::move(file_held.error());
        return;
      }
      if (internal::replace_window_probe())
        internal::replace_window_probe()(internal::ReplaceWindow::held, file.path);
      if (::rename(temp.c_str(), file.path.c_str()) != 0)
        named = std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (!named) return refuse(WriteStep::write, named.error().message(), named.error());
    temp.clear();
  }
};

// A file the batch named and the text it wrote there, for its index update. (Should another
// writer change the file before that, the next scan, which compares every file's content with the
// index, takes in what it holds then.)
struct QuestionFileBatch::Written {
  QuestionFile file;
  std::string text;
};

namespace {

using IndexFailures = std::vector<std::pair<std::string, QuestionWriteFailure>>;

// Indexes `files` in one transaction (when that fails, each on its own, so that a failure stays
// the failing file's); adds the failures to `failed`.
template <class Files>
void index_files(LibIndex& index, const Files& files, IndexFailures& failed) {
  // The rows are made on a few threads, as a scan makes them; only the writes wait for each other.
  std::vector<std::vector<std::string>> texts(files.size());
  std::vector<PreparedQuestions> rows(files.size());
  in_parallel(files.size(), [&](std::size_t i) {
    push_if_question_source(files[i].text, texts[i]);
    rows[i] = prepare_questions(texts[i]);
  });
  auto index_one = [&](std::size_t i) {
    const auto& w = files[i];
    return reindex_file(index, w.file.path, w.file.rel, w.text, texts[i], rows[i]);
  };
  bool together = false;
  if (files.size() > 1 && begin_index_writes(index)) {
    together = true;
    for (std::size_t i = 0; together && i < files.size(); ++i) together = index_one(i).has_value();
    if (together) together = commit_index_writes(index).has_value();
    if (!together) rollback_index_writes(index);
  }
  if (!together) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (auto indexed = index_one(i); !indexed)
        failed.emplace_back(files[i].file.rel, internal::index_write_failure(indexed.error()));
    }
  }
}

}  // namespace

// The index updates of what the flushes named, made on a thread of their own (the only one that
// uses the index while it runs) while the batch goes on writing.
struct QuestionFileBatch::Indexer {
  explicit Indexer(LibIndex& index) : index(index) {
    try {
      thread = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: each hand-over is indexed on the caller's thread.
    }
  }
  ~Indexer() { (void)finish(); }

  void hand(std::vector<Written> files) {
    if (!thread.joinable()) return index_files(index, files, failed);
    std::lock_guard hold(mu);
    queue.push_back(std::move(files));
    wake.notify_one();
  }
  // Waits for every file handed over to be indexed; their failures.
  IndexFailures finish() {
    {
      std::lock_guard hold(mu);
      done = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    return std::move(failed);
  }

  void run() {
    std::unique_lock hold(mu);
    for (;;) {
      wake.wait(hold, [this] { return done || !queue.empty(); });
      if (queue.empty()) return;
      std::vector<Written> files = std::move(queue.front());
      queue.pop_front();
      hold.unlock();
      IndexFailures these;
      index_files(index, files, these);
      hold.lock();
      for (auto& f : these) failed.push_back(std::move(f));
    }
  }

  LibIndex& index;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::vector<Written>> queue;
  bool done = false;
  IndexFailures failed;
  std::jthread thread;
};

QuestionFileBatch::QuestionFileBatch(fs::path root, IndexUpdate index)
    : root_(std::move(root)), index_(index) {}

QuestionFileBatch::~QuestionFileBatch() {
  for (Staged& m : staged_) m.drop();
}

std::size_t QuestionFileBatch::size() const { return staged_.size(); }

void QuestionFileBatch::create(const QuestionFile& file, std::string text) {
  staged_.push_back(Staged{file, std::move(text), true, ExpectedText::absent()});
}

void QuestionFileBatch::replace(const QuestionFile& file, std::string text,
                                const ExpectedText& expected) {
  staged_.push_back(Staged{file, std::move(text), false, expected});
}

void QuestionFileBatch::hand_to_index() {
  if (written_.empty()) return;
  if (!indexer_) indexer_ = std::make_unique<Indexer>(*index_.index());
  indexer_->hand(std::move(written_));
  written_.clear();
  written_bytes_ = 0;
}

std::vector<std::expected<void, QuestionWriteFailure>> QuestionFileBatch::flush() {
  std::vector<Staged> batch = std::move(staged_);
  staged_.clear();
  const std::size_t n = batch.size();
  // The new folders are made one after the other (made at once in one folder, they wait for
  // each other longer than they take); every file is written, then every one flushed, each on
  // one of a few threads: the flushes wait on the disk, and when all the files are written
  // before the first of them, they share the file system's commits. No file takes its name
  // before every one of them is on disk.
  for (Staged& m : batch)
    if (m.creates) m.make_folder();
  in_parallel(n, [&](std::size_t i) {
    if (!batch[i].failure) batch[i].write();
  });
  in_parallel(n, [&](std::size_t i) {
    if (!batch[i].failure) batch[i].flush();
  });
  // The names are taken under the write locks of all the files at once; when another writer
  // keeps one of them past the wait, each file under its own.
  {
    std::vector<std::string> rels;
    for (const Staged& m : batch)
      if (!m.failure) rels.push_back(m.file.rel);
    auto held = lock_question_files(root_, rels);
    for (Staged& m : batch)
      if (!m.failure) m.name(root_, held ? &*held : nullptr);
  }

  // The new names are made durable: each folder written into once, then the folders above the
  // question folders the batch made. As with the single writes, a failed folder flush does not
  // take a named file back.
  std::set<fs::path> folders, parents;
  for (const Staged& m : batch) {
    if (m.failure) continue;
    folders.insert(m.file.path.parent_path());
    if (m.made_folder) parents.insert(m.file.path.parent_path().parent_path());
  }
  const std::vector<fs::path> to_flush(folders.begin(), folders.end());
  in_parallel(to_flush.size(), [&](std::size_t i) { (void)fsync_folder(to_flush[i]); });
  for (const fs::path& p : parents) (void)fsync_folder(p);

  std::vector<std::expected<void, QuestionWriteFailure>> out;
  out.reserve(n);
  for (Staged& m : batch) {
    if (m.failure) {
      out.emplace_back(std::unexpected(std::move(*m.failure)));
      continue;
    }
    out.emplace_back();
    if (!index_.index()) continue;
    written_bytes_ += m.text.size();
    written_.push_back(Written{std::move(m.file), std::move(m.text)});
  }
  if (written_.size() >= kIndexBatchFiles || written_bytes_ >= kIndexBatchBytes) hand_to_index();
  return out;
}

std::vector<std::pair<std::string, QuestionWriteFailure>> QuestionFileBatch::index_written() {
  hand_to_index();
  if (!indexer_) return {};
  IndexFailures failed = indexer_->finish();
  indexer_.reset();
  return failed;
}

}  // namespace kovrin::app
