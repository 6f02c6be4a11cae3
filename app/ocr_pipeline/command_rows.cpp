#include "app/ocr_pipeline/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/index/search_state.hpp"
#include "app/ocr_pipeline/ocr_import_commands.hpp"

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

namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
using Events = Service<AppHandle>;
constexpr Runs kBlocking = Runs::async_blocking;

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
      Returns{&kOcrImportSummary}, Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  r.add(command<Arg<"input", OcrBatchPipelineInput>, SearchSt, GateSt, Events>(
      "ocr_import_batch", kBlocking,
      [](OcrBatchPipelineInput input, SearchState& search, ImportGate& gate,
         std::shared_ptr<AppHandle> app) {
        return written_reply(run_ocr_import_batch_command(input, search, gate, std::move(app)),
                             ocr_batch_import_summary_text);
      },
      Returns{&kOcrBatchImportSummary}, Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://batch-progress", nullptr}}}));
}

}  // namespace kovrin::app
