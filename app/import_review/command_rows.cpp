/*
 * Binds the command names of the review inbox and of unfinished OCR import batches to the
 * functions that do the work. The descriptor constants come first and give the shapes of the
 * replies; they point to one another, so an inner shape stands above the one that uses it. Each
 * row then names its JSON arguments and shared states as template parameters, and its lambda
 * receives them in that same order and forwards them. The row also fixes the thread it runs on,
 * its reply shape and its error codes, so a change to a forwarded function's reply or failures has
 * to be carried into its row.
 */
#include "app/import_review/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_review/import_batch_commands.hpp"
#include "app/import_review/inbox.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/plugin/plugin_text_hook.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {

// An object of x, y, width and height, or the array of the four numbers in that order.
template <>
struct ArgReader<OcrRegion> {
  // Turns the argument into a region before the row's lambda runs, or into the text of the parse
  // error.
  static std::expected<OcrRegion, std::string> read(const json::Value& v) {
    auto region = json::from_args(v, kOcrRegionJson);
    if (!region) return std::unexpected(region.error().text());
    // The parse result has a different error type from this function's, so the region is moved out
    // and wrapped again instead of returning the result itself.
    return std::move(*region);
  }
};
// Describes the argument with the descriptor of the same kOcrRegionJson that the reader above
// parses with, so the declared shape and the accepted one change together.
template <>
struct ContractType<OcrRegion> {
  static constexpr const json::TypeDesc* desc = &kOcrRegionJson.desc;
};

namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
// The window may show the page images of the OCR candidates it lists.
using Scope = Service<AssetScope>;
// For rows short enough to be answered on the window's thread; here only the three batch rows use
// it.
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kBlocking = Runs::async_blocking;
// Short names for the leaf shapes. They are pointers because a field refers to its type by
// address.
constexpr const json::TypeDesc* kText = contract_type<S>;
constexpr const json::TypeDesc* kOptText = contract_type<std::optional<S>>;
constexpr const json::TypeDesc* kTexts = contract_type<std::vector<S>>;
constexpr const json::TypeDesc* kCandidate = &kCandidateQuestionJson.desc;
using json::Kind;

// One inbox row: every key present, absent values as null.
constexpr json::TypeDesc kOptCandidate{
    .kind = Kind::optional, .name = "option", .inner = kCandidate};
// Lets the error key hold null; the error object's own shape stays in kInboxErrorJson.
constexpr json::TypeDesc kOptInboxError{
    .kind = Kind::optional, .name = "option", .inner = &kInboxErrorJson.desc};
// The first string of each field is the key as it appears in the JSON reply. Inbox rows use
// snake_case (question_id), while the batch rows below use camelCase (batchId), so a key can't be
// copied from one group to the other unchanged.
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
// Used twice over: alone as the reply of import_approve and inbox_complete_review, and as the
// element of the succeeded list of a batch approval. A field added here changes all three replies.
constexpr json::TypeDesc kImportApprovedQuestion =
    shape("ImportApprovedQuestion", kImportApprovedQuestionFields);
constexpr json::TypeDesc kImportApprovedQuestions{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kImportApprovedQuestion};
// One item that could not be approved, named by its inbox id with the error as plain text, not as
// an error object.
constexpr json::FieldDesc kInboxBatchFailureFields[] = {
    shape_field("item_id", kText),
    shape_field("error", kText),
};
constexpr json::TypeDesc kInboxBatchFailure = shape("InboxBatchFailure", kInboxBatchFailureFields);
constexpr json::TypeDesc kInboxBatchFailures{
    .kind = Kind::sequence, .name = "a sequence", .inner = &kInboxBatchFailure};
// Both lists are part of a successful reply, so a batch of three ids can come back with two
// entries under succeeded and one under failed. The codes in the row's Fails list are for the call
// as a whole.
constexpr json::FieldDesc kInboxBatchApprovalFields[] = {
    shape_field("succeeded", &kImportApprovedQuestions),
    shape_field("failed", &kInboxBatchFailures),
};
constexpr json::TypeDesc kInboxBatchApproval =
    shape("InboxBatchApproval", kInboxBatchApprovalFields);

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
// The reply itself is written by serialize_import_batch and not from this description, so the two
// must be changed together. A batch that was not dismissed has the key dismissedAt with null, not
// a missing key.
constexpr json::TypeDesc kImportBatch = shape("ImportBatch", kImportBatchFields);
constexpr json::TypeDesc kImportBatches{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportBatch};

// Which files of a batch could be imported again, and why the others cannot.
constexpr json::FieldDesc kImportBatchSkippedFileFields[] = {
    shape_field("path", kText),
    shape_field("reason", kText),
};
constexpr json::TypeDesc kImportBatchSkippedFile =
    shape("ImportBatchSkippedFile", kImportBatchSkippedFileFields);
constexpr json::TypeDesc kImportBatchSkippedFiles{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportBatchSkippedFile};
// Matches the object built by import_batch_recovery_preview, where requiresExplicitStart is true
// in each reply. The recoverable paths are plain strings; only skipped files carry a reason.
constexpr json::FieldDesc kImportBatchRecoveryFields[] = {
    shape_field("batchId", kText),
    shape_field("requiresExplicitStart", contract_type<bool>),
    shape_field("recoverablePaths", kTexts),
    shape_field("skippedFiles", &kImportBatchSkippedFiles),
};
constexpr json::TypeDesc kImportBatchRecovery =
    shape("ImportBatchRecoveryPreview", kImportBatchRecoveryFields);

}  // namespace

// The review inbox and approval into the library. Every row runs on the blocking pool: the
// approvals and the review completion write question files and wait for ImportGate or the
// question write lock, and the listing reads the whole staging folder under the search state's
// lock; none of that may hold the window's thread.
void register_import_review_commands(CommandRegistry& r) {
  // The asset scope arrives as a reference and is passed on by address, because inbox_list takes a
  // pointer there.
  r.add(command<Arg<"libPath", S>, SearchSt, Scope>(
      "inbox_list", kBlocking,
      [](S lib, SearchState& state, AssetScope& scope) { return inbox_list(lib, state, &scope); },
      Returns{&kInboxItems}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // Needs the gate but neither the search state nor the plugins, and answers null: the window has
  // to list the inbox again to see the new status.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "inbox_retry", kBlocking,
      [](S lib, S id, ImportGate& gate) { return inbox_retry(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-RETRY", "E-CMD-OCR-CLOCK", "E-CMD-OCR-FAILED"}));
  // Takes all ids in one call, so the work on the whole selection is a single command with a
  // single reply.
  r.add(command<Arg<"libPath", S>, Arg<"itemIds", std::vector<S>>, SearchSt, PluginSt, GateSt>(
      "inbox_batch_approve_for_review", kBlocking,
      [](S lib, std::vector<S> ids, SearchState& state, PluginState&, ImportGate& gate) {
        return approve_candidates_for_review(lib, ids, state, gate);
      },
      Returns{&kInboxBatchApproval},
      Fails{"E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-BATCH", "E-CMD-OCR-LINT", "E-CMD-IMPORT-STALE"}));
  // The two booleans stand side by side, so swapping them in the Arg list or in the lambda would
  // still compile and silently change what the window's values mean.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"reassignId", bool>,
                Arg<"markReview", bool>, SearchSt, PluginSt, GateSt>(
      "import_approve", kBlocking,
      [](S lib, S id, bool reassign, bool, SearchState& state, PluginState& plugins,
         ImportGate& gate) {
        // The plugin state goes in as a text hook. This is the one row here that passes such a
        // hook on, and the one that lists the plugin trap and timeout codes.
        return approve_candidate_and_log(lib, id, reassign, state, plugin_text_hook(plugins), gate);
      },
      Returns{&kImportApprovedQuestion},
      Fails{"E-CMD-IMPORT-LINT", "E-CMD-IMPORT-ASSET", "E-FILE-LOCKED", "E-CMD-IO", "E-CMD-LOCK",
            "E-CMD-IMPORT-STALE", "E-CMD-OCR-BATCH", "E-CMD-OCR-LINT", "E-PLUGIN-TRAP",
            "E-PLUGIN-TIMEOUT"}));
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, GateSt>(
      "import_discard", kBlocking,
      [](S lib, S id, ImportGate& gate) { return import_discard(lib, id, gate); }, ReturnsNull{},
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The three strings are told apart only by their position in the lambda; the reply is the
  // updated candidate, so the window needs no second read.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"tex", S>, GateSt>(
      "import_update_pending", kBlocking,
      [](S lib, S id, S tex, ImportGate& gate) {
        return import_update_pending(lib, id, tex, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The region goes through ArgReader<OcrRegion> above, so both the object form and the
  // four-number array are accepted here.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"region", OcrRegion>, GateSt>(
      "import_update_ocr_region", kBlocking,
      [](S lib, S id, OcrRegion region, ImportGate& gate) {
        return update_candidate_region(lib, id, region, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The re-working rows call the AI (and the OCR service) while they hold ImportGate.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, GateSt>(
      "import_check_semantic", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key, ImportGate& gate) {
        // The key is an optional argument: when the window leaves it out, an empty optional is
        // passed on and the callee has to deal with it.
        return run_import_check_semantic(lib, id, provider, model, api_key, gate);
      },
      Returns{kCandidate}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

// Works on a question id and not on an inbox item id, and takes the search state without
// ImportGate, unlike the approval rows.
void register_inbox_completion_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Arg<"questionId", S>, Arg<"editedTex", S>, SearchSt>(
      "inbox_complete_review", kBlocking,
      [](S lib, S id, S tex, SearchState& state) {
        return inbox_complete_review(lib, id, tex, state);
      },
      Returns{&kImportApprovedQuestion},
      Fails{"E-FILE-LOCKED", "E-CMD-IO", "E-CMD-LOCK", "E-CMD-OCR-LINT"}));
}

// Small reads and one update of the batch database, answered in the call. Their failures
// (E-CMD-OCR-FAILED, E-CMD-OCR-RECOVERY) are OCR codes outside the shared code table, as for the
// other OCR rows.
void register_import_batch_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>>(
      "import_batch_list_unfinished", kMain,
      [](S lib) {
        // The list is turned into JSON text directly by import_batch_list_text, with no
        // json::Value built in between; a failure passes through as the error.
        return written_reply(import_batch_list_unfinished(lib), import_batch_list_text);
      },
      Returns{&kImportBatches}, Fails{"E-CMD-OCR-FAILED", "E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_dismiss", kMain, [](S lib, S id) { return import_batch_dismiss(lib, id); },
      ReturnsNull{}, Fails{"E-CMD-OCR-CLOCK", "E-CMD-OCR-FAILED", "E-CMD-IO"}));
  // The preview already returns a json::Value, so this row needs no writer function of its own.
  r.add(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_recovery_preview", kMain,
      [](S lib, S id) { return import_batch_recovery_preview(lib, id); },
      Returns{&kImportBatchRecovery}, Fails{"E-CMD-OCR-RECOVERY", "E-CMD-IO"}));
}

}  // namespace kovrin::app
