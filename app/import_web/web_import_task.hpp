// The web import: one page address becomes candidates in the review inbox. The address is
// checked, the page fetched, the hidden extraction view turns it into text with TeX and picture
// placeholders, the first ten pictures go into the run's snapshot, the text is staged as source
// type "web" through text staging, and the duplicate gate marks and saves the candidates.
// Progress goes out as `import://progress` (source type "web"), the outcome into the library's
// import log.
//
//   auto staged = run_web_import({lib, url, ai}, search, app, views, steps);   // blocking
//   if (!staged) return std::unexpected(staged.error());   // E-CMD-IMPORT-WEB_FETCH, …
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_verify/embedding_gate.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

struct WebImportArgs {
  std::filesystem::path lib_path;
  std::string url;                   // as entered
  std::optional<ImportAiChoice> ai;  // both provider and model given, else none
};

// Runs the web import and gives the staged candidates in staging order. The candidates'
// `source_ref`, the import log and the warnings carry the address without its user name and
// password. A failure of the address, the fetch, the extraction, staging or saving appends
// "import.failed" (source type "web", count 0, the failure text), sends "staging"/"failed" and
// gives app_error_from_message of the text; a poisoned SearchState sends "staging"/"failed"
// only and gives E-CMD-LOCK. SearchState is held only while the duplicate gate runs, and the
// gate lets it go around its settings, key and embedding requests. Of `steps` only the text
// pipeline is used; the gate asks `credentials` for a pooled key and sends its embedding
// requests through `embed` (empty: to the provider). Blocks for network, the view (up to 30 s)
// and AI calls: run it on the blocking pool.
std::expected<std::vector<CandidateQuestion>, AppError> run_web_import(
    const WebImportArgs& args, SearchState& search, AppHandle& app, WebExtractionHost& views,
    const StagingSteps& steps, CredentialStore& credentials = system_credential_store(),
    const EmbedBatchFn& embed = {});

}  // namespace kovrin::app
