// The batch form of the store's writes of question files a door hands over whole, for a door
// that writes many in a row (a pull's new and fast-forwarded questions): each file is created
// as create_question_file creates it, or replaced by compare-and-swap as
// replace_question_if_unchanged replaces it (without lint gate or backup), but a batch's files
// are written and flushed together, on a few threads, then each takes its name under its write
// lock (a replace's compare made there, as the single write makes it), the folders are flushed
// once each, and what the flushes wrote is indexed a few thousand files a transaction.
//
//   QuestionFileBatch batch(root, IndexUpdate::into(index));
//   batch.create(question_file(root, "q1"), text);
//   batch.replace(file, cloud_text, ExpectedText::hashed(base_hash, &sync_text_hash, true));
//   auto outcomes = batch.flush();   // one per write, in the order staged
//   ...                              // more writes, more flushes
//   batch.index_written();           // what the flushes wrote and did not index yet
//
// A file of the batch is in place, whole, once the flush has given its outcome; a crash or a
// kill before leaves it as it was (a temporary file of a killed writer is swept by the next
// write in its folder). Its index rows follow on a thread of the batch's own, at the latest when
// index_written returns: until then, and when the index update fails, the library's next scan
// indexes it. The caller holds the question write lock (save_source.hpp) while it flushes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/questions/question_writes.hpp"

namespace kovrin::app {

class QuestionFileBatch {
 public:
  // The files of the batch lie in the library at `root`; `index` is where their index rows go,
  // or deferred to the caller.
  QuestionFileBatch(std::filesystem::path root, IndexUpdate index);
  ~QuestionFileBatch();
  QuestionFileBatch(const QuestionFileBatch&) = delete;
  QuestionFileBatch& operator=(const QuestionFileBatch&) = delete;

  // Stages the creation of `file` holding `text`. At the flush: its folders made (folder), its
  // path checked (path), nothing there (exists), the text written and flushed beside it (write),
  // then the name taken only while nothing is there (exists, write); a failure leaves nothing
  // behind.
  void create(const QuestionFile& file, std::string text);

  // Stages the replacement of `file` by `text`. At the flush: the path checked (path), the text
  // written and flushed beside it (write), the file read (read) and compared with `expected`
  // (changed; for absent, a file there is exists), then replaced (write).
  void replace(const QuestionFile& file, std::string text, const ExpectedText& expected);

  std::size_t size() const;

  // Writes and names the staged files; their outcomes in the order staged, each as the single
  // write would answer it before its index update. The batch holds no staged write afterwards.
  std::vector<std::expected<void, QuestionWriteFailure>> flush();

  // Waits for the index update of everything the flushes wrote (a few thousand files a
  // transaction, on a thread of the batch's own while it goes on writing; when a transaction
  // fails, each of its files on its own); the files whose index update failed (index), by their
  // library-relative name.
  std::vector<std::pair<std::string, QuestionWriteFailure>> index_written();

 private:
  struct Staged;
  struct Written;
  struct Indexer;
  void hand_to_index();

  std::filesystem::path root_;
  IndexUpdate index_;
  std::vector<Staged> staged_;
  std::vector<Written> written_;  // named, not yet handed to the indexer
  std::size_t written_bytes_ = 0;
  std::unique_ptr<Indexer> indexer_;  // last: its thread ends before the rest goes
};

}  // namespace kovrin::app
