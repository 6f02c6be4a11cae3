// Index storage: keeps `lib.db` in step with the question files, one file at a time, and the
// META-derived column values that the schema migrations reuse for old rows.
//
//   std::vector<std::string> texts;
//   kovrin::app::push_if_question_source(content, texts);
//   auto changed = kovrin::app::reindex_file(index.conn, abs_path, "items/a.q/source.kvq",
//                                            content, texts);
//
// Every failure is a plain message text (SQLite's message for database failures).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/db/sqlite.hpp"
#include "app/index/question_rowids.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

// The META fields of a question, as parse_meta_block gives them.
using MetaFields = std::map<std::string, MetaScalar>;

// The filter columns of a `docs` row.
struct DocFilters {
  std::optional<std::int64_t> difficulty;  // kept only within 0..100
  std::optional<std::int64_t> year;
  std::optional<double> score;  // kept only when finite
  std::string source;
  std::string points;  // tag-list text

  friend bool operator==(const DocFilters&, const DocFilters&) = default;
};

// Content-flag bits of `docs.content_flags`.
inline constexpr std::int64_t kFlagAnswer = 1;
inline constexpr std::int64_t kFlagAnalysis = 2;
inline constexpr std::int64_t kFlagImage = 4;
inline constexpr std::int64_t kFlagTable = 8;
inline constexpr std::int64_t kFlagAudioVideo = 16;

// The content hash of a question text: fnv1a64_hex of the text with its TeX comments blanked,
// from the end of its META block to the end. What `docs.content_hash` holds.
std::string question_content_hash(std::string_view text);

// Byte offset where the body of `text` starts: its length minus that of strip_meta_block.
std::size_t body_offset(std::string_view text);

// The stored form of a list of labels: "" for none, else U+001F before the first member and
// after each. U+001F inside a member is removed; members that end up empty are dropped.
std::string join_tag_list(std::span<const std::string> members);

// The tag-list text of one META value: a list gives its items, any other value its text form
// as a single member (never split); no value gives "".
std::string tag_list_of(const MetaScalar* value);

// META "p_value" read as a decimal float and kept when 0 <= x <= 1; none otherwise.
std::optional<double> p_value_of_meta(const MetaFields& fields);

// The filter columns from the META fields.
DocFilters parse_doc_filters(const MetaFields& fields);

// The content-flag bits of a question: `text` is the whole question text, `body` its
// comment-blanked body after the META block.
std::int64_t content_flags_of(std::string_view text, std::string_view body,
                              const MetaFields& fields);

// The text form of the META "id" value; none when absent or a list.
std::optional<std::string> meta_id_text(const ParsedMeta& meta);

// Appends `text` trimmed of white space to `list` when it contains "\begin{question}" or
// "%%KOVRIN-META"; otherwise leaves `list` as it is.
void push_if_question_source(std::string_view text, std::vector<std::string>& list);

// Brings the index rows of one question file up to date. `abs_path` is read for its metadata
// only; `file_key` is the library-relative "/"-separated path stored in the rows; `content`
// is the file's bytes and `question_texts` its question sources (see push_if_question_source).
// Gives true when the file's rows were rewritten, false when only the `files` row's
// bookkeeping changed (or nothing). A file whose stored hash equals the hash of `content` is
// never rewritten; any other content is, even when its modification time and size match the
// stored ones. The rewrite runs in one transaction: on failure the index holds what it held
// before. Called while the connection is inside a transaction, it writes within that one and
// opens none of its own; on failure the caller must roll that transaction back. Fails with
// "stat <abs_path> 失败：<system text>" or SQLite's message.
std::expected<bool, std::string> reindex_file(Connection& conn,
                                              const std::filesystem::path& abs_path,
                                              std::string_view file_key, std::string_view content,
                                              std::span<const std::string> question_texts);

// The index rows of a file's question sources, made without the database so that they can be
// made on another thread than the one writing them. Opaque; copies share the rows.
struct PreparedQuestionsData;
struct PreparedQuestions {
  std::shared_ptr<const PreparedQuestionsData> data;
};

// Makes the rows reindex_file would write for `question_texts`. Thread-safe; never fails.
PreparedQuestions prepare_questions(std::span<const std::string> question_texts);

// A file's modification time (whole seconds, 0 before 1970) and size, as `files` rows keep them.
struct FileTimeSize {
  std::int64_t mtime = 0;
  std::int64_t size = 0;
};

// The time and size of `abs_path`. Fails with "stat <abs_path> 失败：<system text>".
std::expected<FileTimeSize, std::string> file_time_size(const std::filesystem::path& abs_path);

// reindex_file with rows made beforehand by prepare_questions for the same `question_texts`
// (an empty `prepared` makes them here). The rows are used only when the file is rewritten.
// With `deferred` (only inside the caller's transaction) the old full-text rows of a rewritten
// file are added to it instead of deleted: the caller deletes them with delete_deferred_rows
// before it commits. `stat`, when given, is the time and size of `abs_path` taken once its
// bytes were read; the file is then not examined again.
std::expected<bool, std::string> reindex_file(Connection& conn,
                                              const std::filesystem::path& abs_path,
                                              std::string_view file_key, std::string_view content,
                                              std::span<const std::string> question_texts,
                                              const PreparedQuestions& prepared,
                                              DeferredRowDeletes* deferred = nullptr,
                                              const FileTimeSize* stat = nullptr);

// What the `files` row of a file holds.
struct StoredFileState {
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::string hash;
  bool tombstoned = false;
};

// Every `files` row, by path.
std::expected<std::unordered_map<std::string, StoredFileState>, std::string> stored_file_states(
    Connection& conn);

// Whether reindex_file would find nothing to write for `content` of a file whose time and size
// are `stat` while the file's row holds `stored`: same bytes, same modification time and size,
// not marked deleted.
bool reindex_would_keep(const StoredFileState& stored, const FileTimeSize& stat,
                        std::string_view content);

// Deletes the question rows (`questions`, `questions_jieba`, `docs_hashes`, `docs`) whose
// source file is `file_key` (the full-text ones through `deferred` when given, see
// reindex_file). Opens no transaction; stops at the first failure.
std::expected<void, std::string> delete_question_rows_of_file(
    Connection& conn, std::string_view file_key, DeferredRowDeletes* deferred = nullptr);

// delete_question_rows_of_file, then the file's `files` row. Opens no transaction.
std::expected<void, std::string> delete_file_from_index(Connection& conn,
                                                        std::string_view file_key);

// Clears the deletion mark of the file's `files` row.
std::expected<void, std::string> untombstone_file(Connection& conn, std::string_view file_key);

// "重索引 <path> 失败：<message>", no line break.
std::string format_reindex_failure(std::string_view path, std::string_view message);

}  // namespace kovrin::app
