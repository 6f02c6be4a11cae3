// The staging commands' bodies: `import_stage_texts` (named texts the interface holds) and
// `import_stage_files` (text files on disk) stage each input through text staging and answer
// with every staged candidate and every input that failed; `import_structure` structures a
// pasted text with AI and stages the questions it finds; `import_list_pending` lists the
// candidates that wait for review.
//
//   auto reply = kovrin::app::run_import_stage_files(lib_path, paths, ai, search, app, steps);
//   if (!reply) return std::unexpected(reply.error());   // every file failed: E-CMD-IO
//   return import_stage_reply_text(*reply);   // {"candidates": [...], "failures": [...]}
//
//   auto staged = kovrin::app::run_import_structure(lib_path, text, ai, template_dir, cache_dir,
//                                                   search, gate, app, staging_steps());
//   if (staged) return candidate_list_text(*staged);   // saved or not, every candidate
//
// Blocking (files, AI calls): run on the blocking pool. The file and text staging take no
// import gate: each candidate goes into a folder of its own. The pasted-text structuring holds
// the import gate for its whole run, AI calls included. SearchState is locked only around the
// duplicate marks of one input and never across an AI call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// One named text of `import_stage_texts`.
struct ImportTextInput {
  std::string file_name;
  std::string content;

  friend bool operator==(const ImportTextInput&, const ImportTextInput&) = default;
};

// An input that was not staged: the path as given (or the text's name) and why.
struct FileFailure {
  std::string file;
  std::string error;

  friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

struct ImportStageReply {
  std::vector<CandidateQuestion> candidates;  // inputs in order, each in staging order
  std::vector<FileFailure> failures;          // input order
};

// The descriptor of one text of the `files` argument, for the interface's contract.
extern const json::TypeDesc kImportTextInputDesc;

// The `files` argument: a list of {"fileName", "content"} objects (other keys ignored) or
// [fileName, content] arrays; the record reader's texts on failure.
std::expected<std::vector<ImportTextInput>, std::string> read_import_text_inputs(
    const json::Value& value);

// {"candidates": [<compact candidate>, …], "failures": [{"file": …, "error": …}, …]} as text.
std::string import_stage_reply_text(const ImportStageReply& reply);

// A JSON array of compact candidates, as text.
std::string candidate_list_text(const std::vector<CandidateQuestion>& candidates);

// Stages each text without AI (snapshot, staging, duplicate marks, saves in order), recording
// a failed text as "import.failed" and in `failures`; then "import.staged" for what was saved
// and "staging"/"completed". Progress events: source type "text", the intent (import_review
// when none). Never fails once its arguments are read.
ImportStageReply run_import_stage_texts(const std::filesystem::path& lib_path,
                                        const std::vector<ImportTextInput>& files,
                                        std::optional<ImportIntent> intent, SearchState& search,
                                        AppHandle& app);

// Stages each file: extension txt/md/tex/kvq (ASCII case ignored), no PDF or Office zip content,
// a snapshot, strict UTF-8, its pictures, text staging (with AI only when `ai` is given),
// picture binding, duplicate marks, the embedding gate (only for AI-structured candidates),
// saves in order. When no file gave a candidate and at least one failed, "staging"/"failed"
// and E-CMD-IO with every failure as "<path>：<text>" joined by "；".
std::expected<ImportStageReply, AppError> run_import_stage_files(
    const std::filesystem::path& lib_path, const std::vector<std::string>& paths,
    const std::optional<ImportAiChoice>& ai, SearchState& search, AppHandle& app,
    const StagingSteps& steps);

// Structures a pasted text with AI and stages what it finds. Holds `gate` for the whole run
// (waits for it; a poisoned gate gives E-CMD-LOCK before any event). Then, with progress events
// of source type "text-ai": "collecting"/"started", the staged text import on the text with the
// source reference "ai-text-input", the figure folders (an absent one as the empty path) and
// one "<stage>"/"progress" per stage; its failure gives "staging"/"failed" and the error of its
// text, with nothing saved. Then "deduplicating"/"progress", the duplicate marks under
// SearchState (a poisoned lock gives E-CMD-LOCK, nothing saved), the embedding gate (always),
// "staging"/"progress" with the count, save_candidates under the label "import_structure" (a
// failed save is only logged; "import.staged" counts what was saved) and "staging"/"completed"
// with the count. Gives every candidate, saved or not, in structuring order.
std::expected<std::vector<CandidateQuestion>, AppError> run_import_structure(
    const std::filesystem::path& lib_path, std::string_view content, const ImportAiChoice& ai,
    const std::optional<std::filesystem::path>& template_dir,
    const std::optional<std::filesystem::path>& cache_dir, SearchState& search, ImportGate& gate,
    AppHandle& app, const StagingSteps& steps);

// The staged candidates of the library of `lib_path` whose status is "pending", in inbox order;
// a listing failure through app_error_from_message.
std::expected<std::vector<CandidateQuestion>, AppError> import_list_pending(
    const std::filesystem::path& lib_path);

// Rust-style description of the first invalid UTF-8 sequence of `bytes` ("invalid utf-8
// sequence of 1 bytes from index 2", "incomplete utf-8 byte sequence from index 5"); none
// when the bytes are valid UTF-8.
std::optional<std::string> describe_invalid_utf8(std::string_view bytes);

}  // namespace kovrin::app
