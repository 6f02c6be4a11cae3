// Importing one Word document (.docx) into the review inbox: the file is checked and read, its
// main part becomes one text with formulas as LaTeX and pictures as placeholders, every
// embedded picture is copied into the import's snapshot folder (which stays, as every import
// snapshot does), the text is staged through text staging, the pictures are bound to the
// candidates (by the AI window that showed them for the question-anchored window model), and
// the duplicate gate marks and saves the candidates.
//
//   auto staged = kovrin::app::import_word_document(lib, "/home/t/卷一.docx", provider, model,
//                                                   key, search, app, steps);
//   if (!staged) return std::unexpected(staged.error());   // E-CMD-IMPORT-WORD_PARSE, …
//
// Blocking (files, AI calls): run it on the command's task. Progress goes out as
// `import://progress` (source type "word", intent import_review); a failure after the file
// checks is logged as "import.failed". SearchState is held only while the duplicate gate runs,
// and the gate lets it go around its settings, key and embedding requests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_verify/embedding_gate.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// A document may hold at most this many bytes; the archive limits apply on top.
inline constexpr std::uint64_t kMaxWordDocumentBytes = 50ull * 1024 * 1024;

// Of `steps` only the text pipeline is used; the duplicate gate asks `credentials` for a pooled
// key and sends its embedding requests through `embed` (empty: to the provider).
std::expected<std::vector<CandidateQuestion>, AppError> import_word_document(
    const std::filesystem::path& lib_path, const std::string& document_path,
    const std::optional<Provider>& provider, const std::optional<std::string>& model,
    const std::optional<std::string>& api_key, SearchState& search, AppHandle& app,
    const StagingSteps& steps = {}, CredentialStore& credentials = system_credential_store(),
    const EmbedBatchFn& embed = {});

}  // namespace kovrin::app
