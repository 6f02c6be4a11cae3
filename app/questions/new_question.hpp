// The one write path of a new question: `items/<qid>.q/source.kvq`, its id settled (a fresh one
// inserted when the META block has none, the import placeholder refused), the lint gate, the id
// looked up in the index, the file created without replacing anything and flushed, attachments
// taken in by the caller's step, the question indexed, and everything undone when a later step
// fails. Every front door that adds a question to a library writes it here.
//
//   auto written = kovrin::app::write_new_question(root, source, index, /*reassign=*/true);
//   // {qid: "…", file: "items/<qid>.q/source.kvq"}
//
// Failures are application errors: E-CMD-IMPORT-LINT (known_code_error) for every refusal and
// failed step but the index's (the id's lookup, the index update), whose failures are the
// index's own (E-FILE-LOCKED when the index stayed locked by another connection past its busy
// wait, else E-CMD-IO), or the error the attachments' step answers. Callers hold the search state's
// lock and pass the index it holds, after checking that it is the index of `root`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "src/lint.hpp"
#include "src/meta_edit.hpp"

namespace kovrin::app {

// What a writer of a new question gives back.
struct WrittenQuestion {
  std::string qid;
  std::string file;
};

// Staged attachments that a new question takes in after its file is written and before it is
// indexed.
struct StagedAttachments {
  // The names listed under META `media`; a failed write removes them again.
  std::vector<std::string> names;
  // Called with each id whose question folder is about to be made, before it is made.
  std::function<void(std::string_view qid)> before_folder;
  // Takes the attachments into question `qid`; its error is the write's.
  std::function<std::expected<void, AppError>(std::string_view qid)> ingest;
};

// The refusal a writer answers: the normal one E-CMD-IMPORT-LINT, an OCR review the OCR one.
using Refusal = AppError (*)(std::string detail);

// The library-relative file of question `qid`: "items/<qid>.q/source.kvq".
std::string relative_source_path(std::string_view qid);

// The question's file under `root`, after checking the id once more: ids come from outside
// text, and only an id of [a-z0-9-] may become a path component. Fails with `refuse` of the id
// check's or the safe join's text.
std::expected<std::filesystem::path, AppError> question_source_path(
    const std::filesystem::path& root, Refusal refuse, std::string_view qid);

// Indexes the question file `abs` (library-relative `rel`) holding `text`. Fails with the
// index's error (`locked` when another writer held the database past the busy wait).
std::expected<void, IndexError> reindex_source(LibIndex& index, const std::filesystem::path& abs,
                                               std::string_view rel, std::string_view text);

// The failure to index `rel` because of `cause`, "索引 <rel> 失败：<cause>": E-FILE-LOCKED when
// another connection kept the database locked, else the index's own error (index_app_error:
// E-CMD-IO). Never a writer's refusal: the question was fit to be written.
AppError index_failure(std::string_view rel, const IndexError& cause);

// The lint gate. "rule（第 line 行）：message" for each error finding, in order; warnings are
// skipped. Callers that block on lint join the lines with "；".
std::vector<std::string> lint_error_lines(const std::vector<LintIssue>& findings);

// The error lines of the snippet lint of `source` joined with "；"; empty when it passes.
std::string joined_lint_errors(std::string_view source);

// The question's META id and the source to write: the closed block's non-blank `id`, or a fresh
// id with "%% id: <id>" inserted after the header line (source unchanged without a header).
std::pair<std::string, std::string> ensure_meta_id(std::string_view source);

// ensure_meta_id on the source `meta` holds: gives the id, leaves the source to write in `meta`.
std::string ensure_meta_id(MetaEditor& meta);

// The source with the first `id` line inside its META block rewritten to `new_id`.
std::string replace_meta_id(std::string_view source, std::string_view new_id);

// The E-CMD-IMPORT-LINT refusal of the import placeholder id "pending", or none.
std::optional<AppError> reject_placeholder_id(std::string_view id);

// Writes a new question (id settled, placeholder refused, lint gate, id looked up in `index`,
// a taken id replaced by a fresh one when `reassign`, created without replacing, at most three
// fresh ids on collisions) and indexes it; undoes its files when indexing fails. Fails with
// E-CMD-IMPORT-LINT, or with the index's failure ("查询 id 冲突失败：…", index_failure).
std::expected<WrittenQuestion, AppError> write_new_question(const std::filesystem::path& root,
                                                            std::string_view source,
                                                            LibIndex& index, bool reassign);

// write_new_question with the staged attachments taken into the new question before it is
// indexed; a failing ingest or index step removes the new question with its attachments,
// shared pointers and media references.
std::expected<WrittenQuestion, AppError> write_approved_question(
    const std::filesystem::path& root, MetaEditor source, LibIndex& index, bool reassign,
    const StagedAttachments& attachments);

// An earlier write of the same question by a writer that was stopped before it finished (killed
// after the file took its name, before its caller took the next step): when the source of `qid`
// holds exactly the text that writing `source` under that id gives (the id settled as
// write_new_question settles it, then rewritten to `qid` as a reassignment rewrites it), and
// the index holds no other file for `qid`, that file is this write's own. It is then finished
// instead of written again: `attachments` taken in again, the file indexed, and its outcome
// given. None when the file is not there or holds anything else. Failures are those of the
// steps (the ingest's error, the index's through index_failure); the file stays.
std::optional<std::expected<WrittenQuestion, AppError>> resume_written_question(
    const std::filesystem::path& root, MetaEditor source, std::string_view qid, LibIndex& index,
    const StagedAttachments* attachments = nullptr, Refusal refuse = nullptr);

// Undoes the source of a question whose indexing failed: its folder when this call created it,
// else the source file alone. Logs what it cannot undo.
void rollback_question_files(std::string_view qid, const std::filesystem::path& source_path,
                             bool created_folder);

// rollback_question_files for an approved question: a folder this call created loses its entity
// attachments, shared pointers and media references (under the media store's lock) first.
void rollback_new_question(std::string_view qid, const std::filesystem::path& source_path,
                           bool created_folder, const std::filesystem::path& root,
                           const std::vector<std::string>& names);

namespace internal {
// The writers with the source of fresh ids given (new_question_id(true) otherwise).
using FreshIdSource = std::function<std::string()>;
}  // namespace internal

// What a batch's writer asks beyond the common write path.
struct NewQuestionOptions {
  // The refusal of every check and failed step but the index's; E-CMD-IMPORT-LINT when none is
  // given.
  Refusal refuse = nullptr;
  // For a writer that replays an interrupted run of itself (review-mode approval): a file
  // already at a question's path whose META `ocr_import_key` is the one of the text to write
  // was left by that run and is replaced; a file there with another key (or none, or one that
  // cannot be read) is refused: "id `<qid>` 对应路径已存在且 ocr_import_key 不一致，拒绝覆盖".
  // When a later step fails, a replaced file is removed again only after a failed asset
  // step; a failed index update leaves it written.
  bool replace_leftover_of_same_import = false;
  // For a caller that takes the outcome of every question from the flush (a pack import): the
  // files of questions added without attachments are written at the flush, on a few threads,
  // instead of one by one in add; a failed write is then that question's outcome, with the
  // refusal add would have given.
  bool write_at_flush = false;
};

// The same write path for a caller that adds many new questions in a row (a pack import): each
// question is settled, checked and written as write_new_question writes it, but the files of a
// batch are flushed together, then named (created without replacing, with the same collision
// rules), their folders flushed once each, and indexed in one transaction. A crash leaves each
// question of a batch whole under its name (indexed then, or by the next scan) or not there at
// all. Every outcome is the one write_new_question would have given; a failure of the batch's
// transaction indexes its questions one by one, so that a failure stays the failing question's.
//
//   NewQuestionBatch batch(root, index, /*reassign=*/true);
//   if (batch.holds(id)) done(batch.flush());   // before looking `id` up in the index
//   auto added = batch.add(source);            // false: flush first, then add again
//   ...
//   done(batch.flush());                       // outcomes in the order of the adds
//
// A question added is in the library only once a flush has given its outcome; a batch dropped
// before its flush removes what it had written.
class NewQuestionBatch {
 public:
  NewQuestionBatch(const std::filesystem::path& root, LibIndex& index, bool reassign);
  NewQuestionBatch(const std::filesystem::path& root, LibIndex& index, bool reassign,
                   internal::FreshIdSource fresh_id);
  NewQuestionBatch(const std::filesystem::path& root, LibIndex& index, bool reassign,
                   NewQuestionOptions options);
  ~NewQuestionBatch();
  NewQuestionBatch(const NewQuestionBatch&) = delete;
  NewQuestionBatch& operator=(const NewQuestionBatch&) = delete;

  // Whether a question waiting in the batch has the id `id`: the index does not know it yet, so
  // whoever looks `id` up there flushes first.
  bool holds(std::string_view id) const;
  std::size_t size() const;

  // Settles and checks the question and writes its file unflushed. A refusal is its failure;
  // false means it was not added (its id is held by the batch, or the batch is full: 2048
  // questions, or 8 MiB of question text with this one, unless it is the first): flush, then
  // add it again. `attachments` are taken in after the file is named and before indexing,
  // as write_approved_question does.
  std::expected<bool, AppError> add(MetaEditor source,
                                    const StagedAttachments* attachments = nullptr);
  std::expected<bool, AppError> add(std::string_view source);

  // Makes the waiting questions durable and indexes them; their outcomes in the order added.
  std::vector<std::expected<WrittenQuestion, AppError>> flush();

 private:
  struct Staged;
  // `keep_open`: the file stays open for its flush (the batch holds few).
  std::expected<void, AppError> write_attempt(Staged& staged, bool keep_open);
  std::expected<void, AppError> name(Staged& staged, int flushed);

  std::filesystem::path root_;
  LibIndex& index_;
  bool reassign_;
  internal::FreshIdSource fresh_id_;
  Refusal refuse_;
  bool replace_leftovers_ = false;
  bool write_at_flush_ = false;
  std::vector<Staged> staged_;
  std::unordered_set<std::string> held_;  // the ids of staged_
  std::size_t staged_bytes_ = 0;          // the text staged_ holds
};

namespace internal {
std::expected<WrittenQuestion, AppError> write_question(
    const std::filesystem::path& root, MetaEditor source, LibIndex& index, bool reassign,
    const std::optional<StagedAttachments>& assets, const FreshIdSource& fresh_id);
std::expected<WrittenQuestion, AppError> write_question(
    const std::filesystem::path& root, std::string_view source, LibIndex& index, bool reassign,
    const std::optional<StagedAttachments>& assets, const FreshIdSource& fresh_id);
}  // namespace internal

}  // namespace kovrin::app
