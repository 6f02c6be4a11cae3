#include "app/command_table_ii/command_table_ii.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam_render/render_jobs.hpp"
#include "app/handout/handout_build.hpp"
#include "app/handout/handout_commands.hpp"
#include "app/handout/handout_records.hpp"
#include "app/handout/handout_render_job.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_images/window_estimate.hpp"
#include "app/import_pack/pack_import.hpp"
#include "app/import_pipeline/resplit.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_review/import_batch_commands.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/import_web/web_import_task.hpp"
#include "app/import_word/word_import.hpp"
#include "app/import_xlsx/excel_commands.hpp"
#include "app/import_xlsx/excel_rows.hpp"
#include "app/index/search_state.hpp"
#include "app/media_http/media_server.hpp"
#include "app/media_store/media_commands.hpp"
#include "app/media_store/media_resolve.hpp"
#include "app/ocr_pipeline/ocr_import_commands.hpp"
#include "app/ocr_pipeline/ocr_reprocess.hpp"
#include "app/ocr_settings/ocr_commands.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_presets.hpp"
#include "app/plugin/plugin_state.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {

template <>
struct ArgReader<HandoutPlanWire> : ArgReaderOf<&deserialize_handout_plan_args> {};

template <>
struct ArgReader<ExcelMapping> : ArgReaderOf<&deserialize_excel_mapping_args> {};

template <>
struct ArgReader<std::vector<ImportTextInput>> {
  static std::expected<std::vector<ImportTextInput>, std::string> read(const json::Value& v) {
    return read_import_text_inputs(v);
  }
};

// An object of x, y, width and height, or the array of the four numbers in that order.
template <>
struct ArgReader<OcrRegion> {
  static std::expected<OcrRegion, std::string> read(const json::Value& v) {
    auto region = json::from_args(v, kOcrRegionJson);
    if (!region) return std::unexpected(region.error().text());
    return std::move(*region);
  }
};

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

template <>
struct ArgReader<OcrCustomProviderConfig>
    : ArgReaderOf<&deserialize_ocr_custom_provider_config_args> {};

namespace {

namespace fs = std::filesystem;
using S = std::string;

using MediaServerSt = State<"state", MediaServerState, "MediaServerState">;
using SearchSt = State<"state", SearchState, "SearchState">;
using Strings = std::vector<std::string>;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
using PdfPreview = Service<ExamPdfPreviewState>;
using Events = Service<AppHandle>;
using ExamZh = Service<ExamZhFolder>;
using WebViews = Service<WebExtractionHost>;

constexpr Runs kMain = Runs::main_thread;
constexpr Runs kAsync = Runs::async_task;
constexpr Runs kBlocking = Runs::async_blocking;

// ---- the replies of the import rows, as their serialisers write them ----

using json::Kind;
constexpr const json::TypeDesc* kText = contract_type<S>;
constexpr const json::TypeDesc* kOptText = contract_type<std::optional<S>>;
constexpr const json::TypeDesc* kTexts = contract_type<Strings>;
constexpr const json::TypeDesc* kCandidate = &kCandidateQuestionJson.desc;

// Every staged candidate a row saved or changed, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = Kind::sequence, .name = "a sequence", .inner = kCandidate};

// One line of the import event log.
constexpr json::FieldDesc kImportHistoryEntryFields[] = {
    shape_field("ts", kText),          shape_field("event", kText),
    shape_field("source_type", kText), shape_field("count", contract_type<std::uint64_t>),
    shape_field("detail", kText),
};
constexpr json::TypeDesc kImportHistoryEntry =
    shape("ImportHistoryEntry", kImportHistoryEntryFields);
constexpr json::TypeDesc kImportHistory{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportHistoryEntry};

// The staging of several texts or files: what was staged and each file that was not.
constexpr json::FieldDesc kImportFileFailureFields[] = {
    shape_field("file", kText),
    shape_field("error", kText),
};
constexpr json::TypeDesc kImportFileFailure = shape("ImportFileFailure", kImportFileFailureFields);
constexpr json::TypeDesc kImportFileFailures{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportFileFailure};
constexpr json::FieldDesc kImportStageReplyFields[] = {
    shape_field("candidates", &kCandidates),
    shape_field("failures", &kImportFileFailures),
};
constexpr json::TypeDesc kImportStageReply = shape("ImportStageReply", kImportStageReplyFields);

// A pack's outcome; the pairs are [pack id, library id] and [pack id, failure text].
constexpr json::TypeDesc kTextPairs{.kind = Kind::sequence, .name = "a sequence", .inner = kTexts};
constexpr json::FieldDesc kImportPackResultFields[] = {
    shape_field("imported", kTexts),
    shape_field("skipped_duplicate", kTexts),
    shape_field("reassigned", &kTextPairs),
    shape_field("failed", &kTextPairs),
};
constexpr json::TypeDesc kImportPackResult = shape("ImportPackResult", kImportPackResultFields);

// One inbox row: every key present, absent values as null.
constexpr json::TypeDesc kOptCandidate{
    .kind = Kind::optional, .name = "option", .inner = kCandidate};
constexpr json::TypeDesc kOptInboxError{
    .kind = Kind::optional, .name = "option", .inner = &kInboxErrorJson.desc};
constexpr json::FieldDesc kInboxItemFields[] = {
    shape_field("id", kText),
    shape_field("origin", kText),
    shape_field("status", kText),
    shape_field("candidate", &kOptCandidate),
    shape_field("question_id", kOptText),
    shape_field("job_id", kOptText),
    shape_field("page_index", contract_type<std::optional<std::uint32_t>>),
    shape_field("error", &kOptInboxError),
    shape_field("created_at", kText),
    shape_field("updated_at", kText),
};
constexpr json::TypeDesc kInboxItem = shape("InboxItem", kInboxItemFields);
constexpr json::TypeDesc kInboxItems{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kInboxItem};

// A question an approval (or a completed review) wrote into the library.
constexpr json::FieldDesc kImportApprovedQuestionFields[] = {
    shape_field("qid", kText),
    shape_field("file", kText),
    shape_field("dup_confirmed", contract_type<bool>),
    shape_field("source_type", kText),
};
constexpr json::TypeDesc kImportApprovedQuestion =
    shape("ImportApprovedQuestion", kImportApprovedQuestionFields);
constexpr json::TypeDesc kImportApprovedQuestions{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportApprovedQuestion};
constexpr json::FieldDesc kInboxBatchFailureFields[] = {
    shape_field("item_id", kText),
    shape_field("error", kText),
};
constexpr json::TypeDesc kInboxBatchFailure = shape("InboxBatchFailure", kInboxBatchFailureFields);
constexpr json::TypeDesc kInboxBatchFailures{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kInboxBatchFailure};
constexpr json::FieldDesc kInboxBatchApprovalFields[] = {
    shape_field("succeeded", &kImportApprovedQuestions),
    shape_field("failed", &kInboxBatchFailures),
};
constexpr json::TypeDesc kInboxBatchApproval =
    shape("InboxBatchApproval", kInboxBatchApprovalFields);

// A re-worked OCR candidate: its replacements and the page's candidates they replaced.
constexpr json::FieldDesc kImportOcrReprocessFields[] = {
    shape_field("candidates", &kCandidates),
    shape_field("removedItemIds", kTexts),
};
constexpr json::TypeDesc kImportOcrReprocess =
    shape("ImportOcrReprocessResult", kImportOcrReprocessFields);

// An unfinished OCR import batch; times are Unix seconds.
constexpr json::FieldDesc kImportBatchFields[] = {
    shape_field("batchId", kText),
    shape_field("sourceType", kText),
    shape_field("totalFiles", contract_type<std::uint32_t>),
    shape_field("status", kText),
    shape_field("createdAt", contract_type<std::int64_t>),
    shape_field("updatedAt", contract_type<std::int64_t>),
    shape_field("dismissedAt", contract_type<std::optional<std::int64_t>>),
};
constexpr json::TypeDesc kImportBatch = shape("ImportBatch", kImportBatchFields);
constexpr json::TypeDesc kImportBatches{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportBatch};

// Which files of a batch could be imported again, and why the others cannot.
constexpr json::FieldDesc kImportBatchSkippedFileFields[] = {
    shape_field("path", kText),
    shape_field("reason", kText),
};
constexpr json::TypeDesc kImportBatchSkippedFile =
    shape("ImportBatchSkippedFile", kImportBatchSkippedFileFields);
constexpr json::TypeDesc kImportBatchSkippedFiles{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportBatchSkippedFile};
constexpr json::FieldDesc kImportBatchRecoveryFields[] = {
    shape_field("batchId", kText),
    shape_field("requiresExplicitStart", contract_type<bool>),
    shape_field("recoverablePaths", kTexts),
    shape_field("skippedFiles", &kImportBatchSkippedFiles),
};
constexpr json::TypeDesc kImportBatchRecovery =
    shape("ImportBatchRecoveryPreview", kImportBatchRecoveryFields);

// A reply the owning module wrote as text, given back as its JSON value.
std::expected<json::Value, json::Value> reply_value(CommandReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = json::parse(*reply);
  if (!value) return std::unexpected(json::Value(value.error().text()));
  return std::move(*value);
}

std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// The program's resource folders: "resources/<name>" beside "resources/exam-zh", which the
// start-up found beside the program.
ResourceResolver resource_resolver(const ExamZhFolder& exam_zh) {
  std::optional<fs::path> resources;
  if (exam_zh.dir) resources = exam_zh.dir->parent_path();
  return [resources](std::string_view relative) -> std::optional<fs::path> {
    constexpr std::string_view kPrefix = "resources/";
    if (!resources || !relative.starts_with(kPrefix)) return std::nullopt;
    fs::path folder = *resources / std::string(relative.substr(kPrefix.size()));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
  };
}

void add_handouts(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"plan", HandoutPlanWire>>(
      "compose_handout", kMain, [](S root, HandoutPlanWire plan) {
        return written_reply(compose_handout(root, std::move(plan)),
                             serialize_handout_compose_result);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"documentId", S>>(
      "load_handout", kMain,
      [](S root, S id) { return written_reply(load_handout(root, id), serialize_handout_plan); }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"documentId", S>, PdfPreview, ExamZh>(
      "render_handout_pdf", kBlocking,
      [](S root, S id, ExamPdfPreviewState& preview, ExamZhFolder& exam_zh) {
        return written_reply(render_handout_pdf(root, id, resource_resolver(exam_zh), preview),
                             serialize_handout_render_result);
      }));
  t.push_back(command<Arg<"libraryRoot", S>, Arg<"sourcePath", S>, Arg<"destinationPath", S>>(
      "copy_handout_pdf", kMain,
      [](S root, S source, S destination) { return copy_handout_pdf(root, source, destination); }));
}

void add_media(std::vector<CommandEntry>& t) {
  t.push_back(
      command<Arg<"library", S>, Arg<"questionId", S>, Arg<"sourcePath", S>, Arg<"logicalName", S>>(
          "ingest_media", kAsync, [](S library, S question, S source, S logical) {
            return ingest_media(library, question, source, logical);
          }));
  t.push_back(command<Arg<"library", S>>("ensure_media_db", kAsync,
                                         [](S library) { return ensure_media_db(library); }));
  t.push_back(command<Arg<"library", S>, Arg<"questionId", S>, Arg<"filename", S>>(
      "resolve_media", kAsync,
      [](S library, S question, S file) { return resolve_media(library, question, file); },
      Returns{contract_type<std::string>}));
  t.push_back(command<Arg<"library", S>>("scan_media_integrity", kAsync,
                                         [](S library) { return scan_media_integrity(library); }));
  t.push_back(command<Arg<"library", S>, MediaServerSt>(
      "start_media_server", kMain,
      [](S library, MediaServerState& state) { return start_media_server(state, library); }));
  t.push_back(command<MediaServerSt>("stop_media_server", kMain, [](MediaServerState& state) {
    return stop_media_server(state);
  }));
  t.push_back(command<MediaServerSt>("media_server_status", kMain, [](MediaServerState& state) {
    return media_server_status(state);
  }));
}

void add_import(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libPath", S>, Opt<"limit", std::uint64_t>>(
      "import_history", kMain,
      [](S lib_path, std::optional<std::uint64_t> limit) {
        return import_history(lib_path, limit);
      },
      Returns{&kImportHistory}));
  // Staging reads and writes many files (and may call the AI for minutes): on the blocking pool.
  t.push_back(command<Arg<"libPath", S>, Arg<"fileName", S>, Arg<"content", S>,
                      Opt<"intent", ImportIntent>, SearchSt, Events>(
      "import_stage_text", kBlocking,
      [](S lib_path, S file_name, S content, std::optional<ImportIntent> intent,
         SearchState& search, AppHandle& app) {
        return written_reply(
            run_import_stage_text(lib_path, file_name, content, intent, search, app),
            candidate_list_text);
      },
      Returns{&kCandidates}, Fails{"E-CMD-IMPORT-PARSE", "E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"files", std::vector<ImportTextInput>>,
                      Opt<"intent", ImportIntent>, SearchSt, Events>(
      "import_stage_texts", kBlocking,
      [](S lib_path, std::vector<ImportTextInput> files, std::optional<ImportIntent> intent,
         SearchState& search, AppHandle& app) {
        return parsed_reply(
            import_stage_reply_text(run_import_stage_texts(lib_path, files, intent, search, app)));
      },
      Returns{&kImportStageReply}));
  t.push_back(command<Arg<"libPath", S>, Arg<"paths", Strings>, Opt<"aiProvider", Provider>,
                      Opt<"aiModel", S>, Opt<"aiApiKey", S>, SearchSt, Events>(
      "import_stage_files", kBlocking,
      [](S lib_path, Strings paths, std::optional<Provider> provider, std::optional<S> model,
         std::optional<S> api_key, SearchState& search, AppHandle& app) {
        return written_reply(
            run_import_stage_files(
                lib_path, paths,
                import_ai_choice(std::move(provider), std::move(model), std::move(api_key)), search,
                app, staging_steps()),
            import_stage_reply_text);
      },
      Returns{&kImportStageReply}, Fails{"E-CMD-IO"}));
  // A Word document is read, staged and perhaps structured by AI in one run: on the blocking
  // pool like the other staging rows, with the same staging steps as file staging.
  t.push_back(command<Arg<"libPath", S>, Arg<"path", S>, Opt<"aiProvider", Provider>,
                      Opt<"aiModel", S>, Opt<"aiApiKey", S>, SearchSt, Events>(
      "import_word_extract", kBlocking,
      [](S lib_path, S path, std::optional<Provider> provider, std::optional<S> model,
         std::optional<S> api_key, SearchState& search, AppHandle& app) {
        return written_reply(import_word_document(lib_path, path, provider, model, api_key, search,
                                                  app, staging_steps()),
                             candidate_list_text);
      },
      Returns{&kCandidates},
      Fails{"E-CMD-IMPORT-WORD_PARSE", "E-CMD-IMPORT-ASSET", "E-CMD-IMPORT-PARSE", "E-CMD-IO",
            "E-CMD-LOCK"}));
  // The fetch, the wait of up to 30 s for the hidden view's result and the AI calls all block:
  // on the blocking pool. The view is the window shell's, registered by the desktop program.
  t.push_back(command<Arg<"libPath", S>, Arg<"url", S>, Opt<"aiProvider", Provider>,
                      Opt<"aiModel", S>, Opt<"aiApiKey", S>, SearchSt, WebViews, Events>(
      "import_web_fetch", kBlocking,
      [](S lib_path, S url, std::optional<Provider> provider, std::optional<S> model,
         std::optional<S> api_key, SearchState& search, WebExtractionHost& views, AppHandle& app) {
        WebImportArgs args{
            lib_path, std::move(url),
            import_ai_choice(std::move(provider), std::move(model), std::move(api_key))};
        return written_reply(run_web_import(args, search, app, views, staging_steps()),
                             candidate_list_text);
      },
      Returns{&kCandidates},
      Fails{"E-CMD-IMPORT-WEB_FETCH", "E-CMD-IMPORT-PARSE", "E-CMD-IO", "E-CMD-LOCK"}));
  // Reads the files once each and answers in the call; a file that cannot be estimated is
  // left out of the rows.
  t.push_back(command<Arg<"paths", Strings>, Opt<"aiProvider", Provider>, Opt<"aiModel", S>>(
      "import_estimate_windows", kMain,
      [](Strings paths, std::optional<Provider> provider, std::optional<S> model) {
        auto text = json::to_text(estimate_import_windows_for_files(paths, provider, model),
                                  kImportWindowEstimatesJson);
        if (!text) {
          return std::expected<json::Value, AppError>(
              std::unexpected(command_error("E-CMD-IO", "errors.cmd.io", text.error().message)));
        }
        return parsed_reply(*text);
      },
      Returns{&kImportWindowEstimatesJson.desc}, Fails{"E-CMD-IMPORT-WORD_PARSE", "E-CMD-IO"}));
  t.push_back(command<Arg<"libPath", S>>(
      "import_list_pending", kBlocking,
      [](S lib_path) { return written_reply(import_list_pending(lib_path), candidate_list_text); },
      Returns{&kCandidates}, Fails{"E-CMD-IO"}));
}

// The Excel import wizard: the preview of a workbook and the commit of one sheet, both answered
// in the call (the commit holds the index lock while it stages the rows).
void add_excel_import(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"path", S>>(
      "import_excel_preview", kMain, [](S path) { return import_excel_preview(path); },
      Returns{&kImportExcelPreviewType}, Fails{"E-CMD-IMPORT-EXCEL_MAP"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"path", S>, Arg<"mapping", ExcelMapping>, SearchSt>(
      "import_excel_commit", kMain,
      [](S lib_path, S path, ExcelMapping mapping, SearchState& search) {
        return import_excel_commit(lib_path, path, mapping, search);
      },
      Returns{&kCandidates}, Fails{"E-CMD-IMPORT-EXCEL_MAP", "E-CMD-IO", "E-CMD-LOCK"}));
}

// Question packs: the import holds the open index for its whole run, answered in the call.
void add_import_pack(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libPath", S>, Arg<"packPath", S>, SearchSt>(
      "import_pack", kMain,
      [](S lib_path, S pack_path, SearchState& state) {
        return written_reply(import_pack(state, lib_path, pack_path), serialize_pack_import_result);
      },
      Returns{&kImportPackResult}));
}

// The review inbox and approval into the library. Every row runs on the blocking pool: the
// approvals and the review completion write question files and wait for ImportGate or the
// question write lock, and the listing reads the whole staging folder under the search state's
// lock; none of that may hold the window's thread.
void add_inbox(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libPath", S>, SearchSt>(
      "inbox_list", kBlocking, [](S lib, SearchState& state) { return inbox_list(lib, state); },
      Returns{&kInboxItems}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "inbox_retry", kBlocking,
      [](S lib, S id, ImportGate& gate) { return inbox_retry(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(
      command<Arg<"libPath", S>, Arg<"itemIds", std::vector<S>>, SearchSt, PluginSt, GateSt>(
          "inbox_batch_approve_for_review", kBlocking,
          [](S lib, std::vector<S> ids, SearchState& state, PluginState&, ImportGate& gate) {
            return approve_candidates_for_review(lib, ids, state, gate);
          },
          Returns{&kInboxBatchApproval}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"reassignId", bool>,
                      Arg<"markReview", bool>, SearchSt, PluginSt, GateSt>(
      "import_approve", kBlocking,
      [](S lib, S id, bool reassign, bool, SearchState& state, PluginState&, ImportGate& gate) {
        // No plug-in host runs hooks yet: the text goes through unchanged, as in saving.
        return approve_candidate_and_log(lib, id, reassign, state, passthrough_plugin_text_hook,
                                         gate);
      },
      Returns{&kImportApprovedQuestion},
      Fails{"E-CMD-IMPORT-LINT", "E-CMD-IMPORT-ASSET", "E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "import_discard", kBlocking,
      [](S lib, S id, ImportGate& gate) { return import_discard(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"tex", S>, GateSt>(
      "import_update_pending", kBlocking,
      [](S lib, S id, S tex, ImportGate& gate) {
        return import_update_pending(lib, id, tex, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"region", OcrRegion>, GateSt>(
      "import_update_ocr_region", kBlocking,
      [](S lib, S id, OcrRegion region, ImportGate& gate) {
        return update_candidate_region(lib, id, region, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The re-working rows call the AI (and the OCR service) while they hold ImportGate.
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>,
                      Arg<"aiModel", S>, Opt<"aiApiKey", S>, GateSt>(
      "import_check_semantic", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key, ImportGate& gate) {
        return run_import_check_semantic(lib, id, provider, model, api_key, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>,
                      Arg<"aiModel", S>, Opt<"aiApiKey", S>, Opt<"templateDir", S>,
                      Opt<"cacheDir", S>, SearchSt, GateSt, Events>(
      "import_resplit", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key,
         std::optional<S> template_dir, std::optional<S> cache_dir, SearchState& search,
         ImportGate& gate, AppHandle& app) {
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        return written_reply(
            run_import_resplit(lib, id, ai, optional_path(template_dir), optional_path(cache_dir),
                               search, gate, app, staging_steps()),
            candidate_list_text);
      },
      Returns{&kCandidates},
      Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  t.push_back(command<Arg<"libPath", S>, Arg<"content", S>, Arg<"aiProvider", Provider>,
                      Arg<"aiModel", S>, Opt<"aiApiKey", S>, Opt<"templateDir", S>,
                      Opt<"cacheDir", S>, SearchSt, GateSt, Events>(
      "import_structure", kBlocking,
      [](S lib, S content, Provider provider, S model, std::optional<S> api_key,
         std::optional<S> template_dir, std::optional<S> cache_dir, SearchState& search,
         ImportGate& gate, AppHandle& app) {
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        return written_reply(
            run_import_structure(lib, content, ai, optional_path(template_dir),
                                 optional_path(cache_dir), search, gate, app, staging_steps()),
            candidate_list_text);
      },
      Returns{&kCandidates}, Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  t.push_back(
      command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"action", S>,
              Opt<"ocrProvider", OcrProvider>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
              Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>, SearchSt, GateSt>(
          "import_ocr_reprocess", kBlocking,
          [](S lib, S id, S action, std::optional<OcrProvider> ocr_provider, Provider provider,
             S model, std::optional<S> api_key, std::optional<S> template_dir,
             std::optional<S> cache_dir, SearchState& search, ImportGate& gate) {
            const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
            return written_reply(
                run_ocr_reprocess(lib, id, action, ocr_provider, ai, optional_path(template_dir),
                                  optional_path(cache_dir), search, gate, staging_steps()),
                ocr_reprocess_result_text);
          },
          Returns{&kImportOcrReprocess}, Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IO", "E-CMD-LOCK"}));
  t.push_back(command<Arg<"libPath", S>, Arg<"questionId", S>, Arg<"editedTex", S>, SearchSt>(
      "inbox_complete_review", kBlocking,
      [](S lib, S id, S tex, SearchState& state) {
        return inbox_complete_review(lib, id, tex, state);
      },
      Returns{&kImportApprovedQuestion}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

// The unfinished OCR batches: small reads and one update of the batch database, answered in the
// call. Their failures (E-CMD-OCR-FAILED, E-CMD-OCR-RECOVERY) are OCR codes outside the shared
// code table, as for the other OCR rows.
void add_import_batches(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"libPath", S>>(
      "import_batch_list_unfinished", kMain,
      [](S lib) {
        return written_reply(import_batch_list_unfinished(lib), import_batch_list_text);
      },
      Returns{&kImportBatches}));
  t.push_back(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_dismiss", kMain, [](S lib, S id) { return import_batch_dismiss(lib, id); },
      ReturnsNull{}));
  t.push_back(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_recovery_preview", kMain,
      [](S lib, S id) { return import_batch_recovery_preview(lib, id); },
      Returns{&kImportBatchRecovery}));
}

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

// The OCR settings pages: every row is quick file or credential-store work, answered in the call.
void add_ocr_settings(std::vector<CommandEntry>& t) {
  t.push_back(command<>(
      "ocr_list_presets", kMain,
      [] { return reply_value(respond_ocr_presets(ocr_list_presets())); },
      Returns{&kOcrProviderPresetListJson.desc}));
  t.push_back(command<Arg<"libPath", S>>(
      "ocr_settings_get", kMain,
      [](S lib) { return reply_value(respond_ocr_settings(ocr_settings_get(lib))); },
      Returns{&kOcrSettingsJson.desc}));
  t.push_back(command<Arg<"libPath", S>, Arg<"provider", OcrProvider>>(
      "ocr_settings_set_active_provider", kMain,
      [](S lib, OcrProvider provider) {
        return reply_value(
            respond_ocr_settings(outcome_of(set_active_ocr_provider(lib, provider))));
      },
      Returns{&kOcrSettingsJson.desc}));
  t.push_back(command<Arg<"libPath", S>>(
      "ocr_custom_list", kMain,
      [](S lib) { return reply_value(respond_ocr_custom_list(outcome_of(ocr_custom_list(lib)))); },
      Returns{&kOcrCustomProviderListJson.desc}));
  t.push_back(command<Arg<"libPath", S>, Arg<"config", OcrCustomProviderConfig>>(
      "ocr_custom_upsert", kMain,
      [](S lib, OcrCustomProviderConfig config) {
        return reply_value(respond_ocr_custom_config(outcome_of(ocr_custom_upsert(lib, config))));
      },
      Returns{&kOcrCustomProviderConfigJson.desc}));
  t.push_back(command<Arg<"libPath", S>, Arg<"ident", S>>(
      "ocr_custom_delete", kMain, [](S lib, S ident) { return ocr_custom_delete(lib, ident); }));
  t.push_back(command<Arg<"provider", OcrProvider>, Arg<"key", S>>(
      "ocr_key_set", kMain,
      [](OcrProvider provider, S key) { return ocr_key_set(provider, key); }));
  t.push_back(command<Arg<"provider", OcrProvider>>(
      "ocr_key_get_masked", kMain,
      [](OcrProvider provider) { return ocr_key_get_masked(provider); }));
  t.push_back(command<Arg<"provider", OcrProvider>>(
      "ocr_key_clear", kMain, [](OcrProvider provider) { return ocr_key_clear(provider); }));
}

// The OCR imports recognise, call the AI and write for minutes: on the blocking pool, which
// grows on demand, so a run never holds the window's thread or a fixed async worker. The reply
// and the events are those of the command; only where the work runs differs.
void add_ocr_import(std::vector<CommandEntry>& t) {
  t.push_back(command<Arg<"input", OcrPipelineInput>, SearchSt, GateSt, Events>(
      "ocr_import", kBlocking,
      [](OcrPipelineInput input, SearchState& search, ImportGate& gate, AppHandle& app) {
        return written_reply(run_ocr_import_command(input, search, gate, app),
                             ocr_import_summary_text);
      },
      Returns{&kOcrImportSummary}, Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  t.push_back(command<Arg<"input", OcrBatchPipelineInput>, SearchSt, GateSt, Events>(
      "ocr_import_batch", kBlocking,
      [](OcrBatchPipelineInput input, SearchState& search, ImportGate& gate,
         std::shared_ptr<AppHandle> app) {
        return written_reply(run_ocr_import_batch_command(input, search, gate, std::move(app)),
                             ocr_batch_import_summary_text);
      },
      Returns{&kOcrBatchImportSummary}, Fails{"E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://batch-progress", nullptr}}}));
}

}  // namespace

std::vector<CommandEntry> command_table_ii() {
  std::vector<CommandEntry> t;
  append_command_table_ii(t);
  return t;
}

void append_command_table_ii(std::vector<CommandEntry>& t) {
  add_handouts(t);
  add_media(t);
  add_import(t);
  add_excel_import(t);
  add_import_pack(t);
  add_inbox(t);
  add_import_batches(t);
  add_ocr_settings(t);
  add_ocr_import(t);
}

void register_command_states_ii(ManagedStates& states) {
  states.manage(std::make_shared<MediaServerState>());
  states.manage(std::make_shared<ImportGate>());
}

}  // namespace kovrin::app
