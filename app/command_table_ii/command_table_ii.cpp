/*
 * Builds the command table for handouts, media, import and OCR, and creates the two shared states
 * that come with it. Most rows are added by the register functions of their own modules; the inbox
 * and approval rows are written out here, each binding named arguments and managed states to a
 * handler and declaring its reply shape and error codes. The descriptors in the first half exist
 * for those declarations. The handlers hold little logic: they repack arguments and pass the work
 * on, with the one ImportGate handed to nearly all of them.
 */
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
#include "app/dispatch/command_registry.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/handout/command_rows.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_images/command_rows.hpp"
#include "app/import_pack/command_rows.hpp"
#include "app/import_pipeline/command_rows.hpp"
#include "app/import_pipeline/resplit.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_review/command_rows.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/command_rows.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_web/command_rows.hpp"
#include "app/import_word/command_rows.hpp"
#include "app/import_xlsx/command_rows.hpp"
#include "app/index/search_state.hpp"
#include "app/media_http/command_rows.hpp"
#include "app/media_http/media_server.hpp"
#include "app/media_store/command_rows.hpp"
#include "app/ocr_pipeline/command_rows.hpp"
#include "app/ocr_pipeline/ocr_reprocess.hpp"
#include "app/ocr_settings/command_rows.hpp"
#include "app/plugin/plugin_state.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {

// An object of x, y, width and height, or the array of the four numbers in that order.
template <>
struct ArgReader<OcrRegion> {
  // This specialisation has to be visible before add_inbox names Arg<"region", OcrRegion>, or the
  // general reader would be chosen there. The array [1, 2, 3, 4] stands for x 1, y 2, width 3 and
  // height 4.
  static std::expected<OcrRegion, std::string> read(const json::Value& v) {
    auto region = json::from_args(v, kOcrRegionJson);
    // The codec reports a structured error while an argument reader answers with a string, so only
    // the error's text is passed on.
    if (!region) return std::unexpected(region.error().text());
    return std::move(*region);
  }
};

namespace {

namespace fs = std::filesystem;
using S = std::string;

using SearchSt = State<"state", SearchState, "SearchState">;
using Strings = std::vector<std::string>;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
using Events = Service<AppHandle>;

constexpr Runs kBlocking = Runs::async_blocking;

// ---- the replies of the import rows, as their serialisers write them ----

using json::Kind;
// The descriptors below refer to each other by address. Each one therefore has to stand after
// those it points to and stay at namespace scope, where its address is a constant.
constexpr const json::TypeDesc* kText = contract_type<S>;
constexpr const json::TypeDesc* kOptText = contract_type<std::optional<S>>;
constexpr const json::TypeDesc* kTexts = contract_type<Strings>;
// This is the descriptor of the codec itself, not a copy, so a field added to the candidate's
// codec also changes the contract of every row that returns candidates.
constexpr const json::TypeDesc* kCandidate = &kCandidateQuestionJson.desc;

// Every staged candidate a row saved or changed, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = Kind::sequence, .name = "a sequence", .inner = kCandidate};

// One inbox row: every key present, absent values as null.
constexpr json::TypeDesc kOptCandidate{
    .kind = Kind::optional, .name = "option", .inner = kCandidate};
constexpr json::TypeDesc kOptInboxError{
    .kind = Kind::optional, .name = "option", .inner = &kInboxErrorJson.desc};
// The optional fields are the candidate, question_id, job_id, page_index and error; the others are
// declared as plain text. A change to how an inbox item is written has to be repeated here, since
// this list is kept by hand.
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
// Three rows depend on this shape: import_approve and inbox_complete_review return it directly,
// and the batch approval returns a sequence of it under "succeeded".
constexpr json::TypeDesc kImportApprovedQuestion =
    shape("ImportApprovedQuestion", kImportApprovedQuestionFields);
constexpr json::TypeDesc kImportApprovedQuestions{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportApprovedQuestion};
// A failed item is reported by its id and an error text, not by a structured error object as in an
// inbox row.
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
// Successes and failures travel in one reply, so a batch can report some items as approved and
// others as failed without the whole command failing.
constexpr json::TypeDesc kInboxBatchApproval =
    shape("InboxBatchApproval", kInboxBatchApprovalFields);

// A re-worked OCR candidate: its replacements and the page's candidates they replaced.
constexpr json::FieldDesc kImportOcrReprocessFields[] = {
    shape_field("candidates", &kCandidates),
    shape_field("removedItemIds", kTexts),
};
// The names are the literal keys of the reply: removedItemIds is in camel case, unlike the snake
// case keys of the inbox shapes, and has to stay so to match.
constexpr json::TypeDesc kImportOcrReprocess =
    shape("ImportOcrReprocessResult", kImportOcrReprocessFields);

// Only an absent argument becomes nullopt. An empty string gives a present but empty path, which
// the callee sees as a different case.
std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// The review inbox and approval into the library. Every row runs on the blocking pool: the
// approvals and the review completion write question files and wait for ImportGate or the
// question write lock, and the listing reads the whole staging folder under the search state's
// lock; none of that may hold the window's thread.
void add_inbox(CommandRegistry& t) {
  // In each row the handler's parameters follow the order of the template arguments, states
  // included, so an argument added to one list has to go to the same place in the other. This row
  // takes the search state but no ImportGate, since it only lists.
  t.add(command<Arg<"libPath", S>, SearchSt>(
      "inbox_list", kBlocking, [](S lib, SearchState& state) { return inbox_list(lib, state); },
      Returns{&kInboxItems}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "inbox_retry", kBlocking,
      [](S lib, S id, ImportGate& gate) { return inbox_retry(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The codes in Fails belong to the command as a whole; what goes wrong with a single item has
  // its own place in the reply's "failed" list.
  t.add(command<Arg<"libPath", S>, Arg<"itemIds", std::vector<S>>, SearchSt, PluginSt, GateSt>(
      "inbox_batch_approve_for_review", kBlocking,
      [](S lib, std::vector<S> ids, SearchState& state, PluginState&, ImportGate& gate) {
        return approve_candidates_for_review(lib, ids, state, gate);
      },
      Returns{&kInboxBatchApproval}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // Of the inbox rows here this is the only one that declares E-CMD-IMPORT-LINT, so a caller has
  // to be ready for that refusal on a single approval.
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"reassignId", bool>,
                Arg<"markReview", bool>, SearchSt, PluginSt, GateSt>(
      "import_approve", kBlocking,
      [](S lib, S id, bool reassign, bool, SearchState& state, PluginState&, ImportGate& gate) {
        // No plug-in host runs hooks yet: the text goes through unchanged, as in saving.
        return approve_candidate_and_log(lib, id, reassign, state, passthrough_plugin_text_hook,
                                         gate);
      },
      Returns{&kImportApprovedQuestion},
      Fails{"E-CMD-IMPORT-LINT", "E-CMD-IMPORT-ASSET", "E-CMD-IO", "E-CMD-LOCK"}));
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "import_discard", kBlocking,
      [](S lib, S id, ImportGate& gate) { return import_discard(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"tex", S>, GateSt>(
      "import_update_pending", kBlocking,
      [](S lib, S id, S tex, ImportGate& gate) {
        return import_update_pending(lib, id, tex, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The region passes through the ArgReader above, so the handler receives an OcrRegion whichever
  // of the two forms the caller sent.
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"region", OcrRegion>, GateSt>(
      "import_update_ocr_region", kBlocking,
      [](S lib, S id, OcrRegion region, ImportGate& gate) {
        return update_candidate_region(lib, id, region, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The re-working rows call the AI (and the OCR service) while they hold ImportGate.
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, GateSt>(
      "import_check_semantic", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key, ImportGate& gate) {
        return run_import_check_semantic(lib, id, provider, model, api_key, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The template and cache folders are optional and reach the pipeline as optional paths. The
  // AppHandle is there for the progress event, which the row has to declare under Emits.
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>, SearchSt, GateSt,
                Events>(
      "import_resplit", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key,
         std::optional<S> template_dir, std::optional<S> cache_dir, SearchState& search,
         ImportGate& gate, AppHandle& app) {
        // The provider, model and key are moved into one value here, so the three parameters must
        // not be read after this line.
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        // The result is handed over together with candidate_list_text, the function that writes
        // it. The kCandidates shape declared below describes that text, so the two have to change
        // together.
        return written_reply(
            run_import_resplit(lib, id, ai, optional_path(template_dir), optional_path(cache_dir),
                               search, gate, app, staging_steps()),
            candidate_list_text);
      },
      Returns{&kCandidates},
      Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  // The input here is the text itself instead of the id of a staged item; from there on the row
  // takes the same choices as import_resplit and answers with the same list of candidates.
  t.add(command<Arg<"libPath", S>, Arg<"content", S>, Arg<"aiProvider", Provider>,
                Arg<"aiModel", S>, Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>,
                SearchSt, GateSt, Events>(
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
  // The OCR provider may be left out, and the handler then passes nullopt on, while the AI
  // provider and model are required. Unlike the two rows above, this one takes no AppHandle and
  // declares no event.
  t.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"action", S>,
                Opt<"ocrProvider", OcrProvider>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>, SearchSt, GateSt>(
      "import_ocr_reprocess", kBlocking,
      [](S lib, S id, S action, std::optional<OcrProvider> ocr_provider, Provider provider, S model,
         std::optional<S> api_key, std::optional<S> template_dir, std::optional<S> cache_dir,
         SearchState& search, ImportGate& gate) {
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        // The writer differs from the one above because the reply is an object: the new
        // candidates, plus the ids of those they replaced, which a caller needs to drop the old
        // entries.
        return written_reply(
            run_ocr_reprocess(lib, id, action, ocr_provider, ai, optional_path(template_dir),
                              optional_path(cache_dir), search, gate, staging_steps()),
            ocr_reprocess_result_text);
      },
      Returns{&kImportOcrReprocess}, Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IO", "E-CMD-LOCK"}));
  // This row is keyed by a question id, not a staged item id, and takes no ImportGate: it works on
  // a question that is already in the library.
  t.add(command<Arg<"libPath", S>, Arg<"questionId", S>, Arg<"editedTex", S>, SearchSt>(
      "inbox_complete_review", kBlocking,
      [](S lib, S id, S tex, SearchState& state) {
        return inbox_complete_review(lib, id, tex, state);
      },
      Returns{&kImportApprovedQuestion}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace

// The table is built afresh on each call. The calls below add their rows one group after another,
// so moving a call moves its whole group within the table.
std::vector<CommandEntry> command_table_ii() {
  CommandRegistry registry;
  // Handouts, the media store and its server.
  register_handout_commands(registry);
  register_media_store_commands(registry);
  register_media_http_commands(registry);
  // The import groups.
  register_import_store_commands(registry);
  register_import_staging_commands(registry);
  register_import_word_commands(registry);
  register_import_web_commands(registry);
  register_import_images_commands(registry);
  register_import_pending_commands(registry);
  register_import_xlsx_commands(registry);
  register_import_pack_commands(registry);
  // The inbox rows defined in this file go in between the pack rows and the batch rows.
  add_inbox(registry);
  register_import_batch_commands(registry);
  // OCR.
  register_ocr_settings_commands(registry);
  register_ocr_pipeline_commands(registry);
  // Taking the rows needs an rvalue and empties the registry's role, so nothing may be registered
  // after this line.
  return std::move(registry).take();
}

void append_command_table_ii(std::vector<CommandEntry>& t) {
  // The temporary table lives until the loop ends, so its entries can be moved out one by one.
  // Rows already in the vector keep their place ahead of the new ones.
  for (CommandEntry& entry : command_table_ii()) t.push_back(std::move(entry));
}

// The rows get these objects by type through the managed states, so one ImportGate serves all the
// import handlers and can make them wait for each other. The inbox rows also name SearchState and
// PluginState, which are not created here and have to be managed separately.
void register_command_states_ii(ManagedStates& states) {
  states.manage(std::make_shared<MediaServerState>());
  states.manage(std::make_shared<ImportGate>());
}

}  // namespace kovrin::app
