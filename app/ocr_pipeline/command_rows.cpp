#include "app/ocr_pipeline/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr_pipeline/ocr_import_commands.hpp"
#include "app/ocr_pipeline/ocr_reprocess.hpp"

namespace kovrin::app {

template <>
struct ArgReader<OcrPipelineInput> {
  static std::expected<OcrPipelineInput, std::string> read(const json::Value& v) {
    return read_ocr_pipeline_input(v);
  }
};

template <>
struct ArgReader<OcrBatchPipelineInput> {
  static std::expected<OcrBatchPipelineInput, std::string> read(const json::Value& v) {
    return read_ocr_batch_pipeline_input(v);
  }
};

// The two inputs, read by hand: the file (or files), then the same seven fields; the inline
// keys and the window budget may be left out.
constexpr json::FieldDesc kOcrPipelineInputFields[] = {
    shape_field("filePath", contract_type<std::string>),
    shape_field("libPath", contract_type<std::string>),
    shape_field("ocrProvider", contract_type<OcrProvider>),
    shape_field("ocrApiKey", contract_type<std::optional<std::string>>, true),
    shape_field("aiProvider", contract_type<Provider>),
    shape_field("aiModel", contract_type<std::string>),
    shape_field("aiApiKey", contract_type<std::optional<std::string>>, true),
    shape_field("maxAiWindows", contract_type<std::optional<std::uint32_t>>, true),
};
constexpr json::TypeDesc kOcrPipelineInputShape =
    shape("OcrPipelineInput", kOcrPipelineInputFields);
constexpr json::FieldDesc kOcrBatchPipelineInputFields[] = {
    shape_field("filePaths", contract_type<std::vector<std::string>>),
    shape_field("libPath", contract_type<std::string>),
    shape_field("ocrProvider", contract_type<OcrProvider>),
    shape_field("ocrApiKey", contract_type<std::optional<std::string>>, true),
    shape_field("aiProvider", contract_type<Provider>),
    shape_field("aiModel", contract_type<std::string>),
    shape_field("aiApiKey", contract_type<std::optional<std::string>>, true),
    shape_field("maxAiWindows", contract_type<std::optional<std::uint32_t>>, true),
};
constexpr json::TypeDesc kOcrBatchPipelineInputShape =
    shape("OcrBatchPipelineInput", kOcrBatchPipelineInputFields);
template <>
struct ContractType<OcrPipelineInput> {
  static constexpr const json::TypeDesc* desc = &kOcrPipelineInputShape;
};
template <>
struct ContractType<OcrBatchPipelineInput> {
  static constexpr const json::TypeDesc* desc = &kOcrBatchPipelineInputShape;
};

namespace {

namespace fs = std::filesystem;
using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
using Events = Service<AppHandle>;
constexpr Runs kBlocking = Runs::async_blocking;
constexpr const json::TypeDesc* kTexts = contract_type<std::vector<S>>;

constexpr json::TypeDesc kOcrCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

constexpr json::FieldDesc kOcrAnswerPairingFields[] = {
    shape_field("answerItems", contract_type<std::uint64_t>),
    shape_field("keyedAnswers", contract_type<std::uint64_t>),
    shape_field("filled", contract_type<std::uint64_t>),
    shape_field("filledObjective", contract_type<std::uint64_t>),
    shape_field("agreed", contract_type<std::uint64_t>),
    shape_field("conflicts", contract_type<std::uint64_t>),
    shape_field("uncertain", contract_type<std::uint64_t>),
    shape_field("answerFragments", contract_type<std::uint64_t>),
    shape_field("noAnswerInKey", contract_type<std::uint64_t>),
    shape_field("pairedObjectiveAnswered", contract_type<std::uint64_t>),
    shape_field("pairedSubjectiveAnswered", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kOcrAnswerPairing =
    shape("OcrAnswerPairingSummary", kOcrAnswerPairingFields);

constexpr json::FieldDesc kOcrImportSummaryFields[] = {
    shape_field("candidates", &kOcrCandidates),
    shape_field("dedupHits", contract_type<std::uint64_t>),
    shape_field("ocrPages", contract_type<std::uint64_t>),
    shape_field("sourcePageCount", contract_type<std::uint64_t>),
    shape_field("contentPageIndices", contract_type<std::vector<std::uint32_t>>),
    shape_field("lowQualityCount", contract_type<std::uint64_t>),
    shape_field("failedPageCount", contract_type<std::uint64_t>),
    shape_field("answerPairing", &kOcrAnswerPairing),
};
constexpr json::TypeDesc kOcrImportSummary = shape("OcrImportSummary", kOcrImportSummaryFields);

constexpr json::FieldDesc kOcrBatchFileStatusFields[] = {
    shape_field("filePath", contract_type<S>),
    shape_field("status", contract_type<S>),
    shape_field("candidateCount", contract_type<std::uint64_t>),
    shape_field("failedPageCount", contract_type<std::uint64_t>),
    shape_field("error", contract_type<std::optional<S>>),
    shape_field("alreadyImported", contract_type<bool>),
};
constexpr json::TypeDesc kOcrBatchFileStatus =
    shape("OcrBatchFileStatus", kOcrBatchFileStatusFields);
constexpr json::TypeDesc kOcrBatchFileStatuses{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kOcrBatchFileStatus};
constexpr json::FieldDesc kOcrBatchImportSummaryFields[] = {
    shape_field("batchId", contract_type<S>),
    shape_field("files", &kOcrBatchFileStatuses),
    shape_field("candidates", &kOcrCandidates),
};
constexpr json::TypeDesc kOcrBatchImportSummary =
    shape("OcrBatchImportSummary", kOcrBatchImportSummaryFields);

// A re-worked candidate's replacements, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

// A re-worked OCR candidate: its replacements and the page's candidates they replaced.
constexpr json::FieldDesc kImportOcrReprocessFields[] = {
    shape_field("candidates", &kCandidates),
    shape_field("removedItemIds", kTexts),
};
constexpr json::TypeDesc kImportOcrReprocess =
    shape("ImportOcrReprocessResult", kImportOcrReprocessFields);

std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

}  // namespace

// The OCR imports recognise, call the AI and write for minutes: on the blocking pool, which
// grows on demand, so a run never holds the window's thread or a fixed async worker. The reply
// and the events are those of the command; only where the work runs differs.
void register_ocr_pipeline_commands(CommandRegistry& r) {
  r.add(command<Arg<"input", OcrPipelineInput>, SearchSt, GateSt, Events>(
      "ocr_import", kBlocking,
      [](OcrPipelineInput input, SearchState& search, ImportGate& gate, AppHandle& app) {
        return written_reply(run_ocr_import_command(input, search, gate, app),
                             ocr_import_summary_text);
      },
      Returns{&kOcrImportSummary},
      Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-AI-BUDGET",
            "E-CMD-OCR-COVERAGE", "E-CMD-OCR-CLOCK", "E-CMD-OCR-PROVIDER", "E-CMD-OCR-TIMEOUT",
            "E-CMD-OCR-FAILED", "E-CMD-OCR-AI_SPLIT", "E-CMD-OCR-LINT", "E-CMD-OCR-DUP",
            "E-CMD-OCR-LOW_QUALITY", "E-CMD-OCR-UNIMPLEMENTED", "E-CMD-OCR-UNKNOWN"},
      Emits{{{"import://progress", nullptr}}}));
  r.add(command<Arg<"input", OcrBatchPipelineInput>, SearchSt, GateSt, Events>(
      "ocr_import_batch", kBlocking,
      [](OcrBatchPipelineInput input, SearchState& search, ImportGate& gate,
         std::shared_ptr<AppHandle> app) {
        return written_reply(run_ocr_import_batch_command(input, search, gate, std::move(app)),
                             ocr_batch_import_summary_text);
      },
      Returns{&kOcrBatchImportSummary},
      Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-AI-BUDGET",
            "E-CMD-OCR-COVERAGE", "E-CMD-OCR-CLOCK", "E-CMD-OCR-PROVIDER", "E-CMD-OCR-TIMEOUT",
            "E-CMD-OCR-FAILED", "E-CMD-OCR-AI_SPLIT", "E-CMD-OCR-LINT", "E-CMD-OCR-DUP",
            "E-CMD-OCR-LOW_QUALITY", "E-CMD-OCR-UNIMPLEMENTED", "E-CMD-OCR-UNKNOWN"},
      Emits{{{"import://batch-progress", nullptr}}}));
}

// Re-recognises or re-splits one OCR candidate, calling the OCR service and the AI while it
// holds ImportGate.
void register_ocr_reprocess_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"action", S>,
                Opt<"ocrProvider", OcrProvider>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>, SearchSt, GateSt>(
      "import_ocr_reprocess", kBlocking,
      [](S lib, S id, S action, std::optional<OcrProvider> ocr_provider, Provider provider, S model,
         std::optional<S> api_key, std::optional<S> template_dir, std::optional<S> cache_dir,
         SearchState& search, ImportGate& gate) {
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        return written_reply(
            run_ocr_reprocess(lib, id, action, ocr_provider, ai, optional_path(template_dir),
                              optional_path(cache_dir), search, gate, staging_steps()),
            ocr_reprocess_result_text);
      },
      Returns{&kImportOcrReprocess},
      Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-UNIMPLEMENTED",
            "E-CMD-OCR-FAILED", "E-CMD-OCR-PROVIDER", "E-CMD-OCR-TIMEOUT", "E-CMD-OCR-AI_SPLIT",
            "E-CMD-IMPORT-AI_SPLIT"}));
}

}  // namespace kovrin::app
