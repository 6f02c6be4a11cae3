/*
 * Registers the import commands in three groups: staging new material, listing pending candidates,
 * and re-working through the AI. Each row ties together a command name, its typed arguments, the
 * shared services it needs, a handler, and the reply and error codes it declares. The handlers
 * hold no import logic: they pass their arguments to a run or list function and turn the result
 * into reply text. Candidate lists and the staging reply with its failures are the two reply
 * shapes in use.
 */
#include "app/import_pipeline/command_rows.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/resplit.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// Lets a row declare a list of text inputs as an argument; a value that cannot be read comes back
// as an error string instead of a list.
template <>
struct ArgReader<std::vector<ImportTextInput>> {
  static std::expected<std::vector<ImportTextInput>, std::string> read(const json::Value& v) {
    return read_import_text_inputs(v);
  }
};
// Supplies the contract description of one text input, the element type of the "files" argument of
// import_stage_texts.
template <>
struct ContractType<ImportTextInput> {
  static constexpr const json::TypeDesc* desc = &kImportTextInputDesc;
};

namespace {

namespace fs = std::filesystem;
using S = std::string;
using Strings = std::vector<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
using Events = Service<AppHandle>;
using GateSt = State<"importGate", ImportGate, "ImportGate">;
constexpr Runs kBlocking = Runs::async_blocking;
constexpr const json::TypeDesc* kText = contract_type<S>;

// Every staged candidate a row saved, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

// The staging of several texts or files: what was staged and each file that was not.
constexpr json::FieldDesc kImportFileFailureFields[] = {
    shape_field("file", kText),
    shape_field("error", kText),
};
constexpr json::TypeDesc kImportFileFailure = shape("ImportFileFailure", kImportFileFailureFields);
// Descriptors refer to each other by address, so they are built from the inside out at namespace
// scope: failure fields, failure, list of failures, then the reply.
constexpr json::TypeDesc kImportFileFailures{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportFileFailure};
// These names describe the object that import_stage_reply_text writes, so the two have to change
// together.
constexpr json::FieldDesc kImportStageReplyFields[] = {
    shape_field("candidates", &kCandidates),
    shape_field("failures", &kImportFileFailures),
};
constexpr json::TypeDesc kImportStageReply = shape("ImportStageReply", kImportStageReplyFields);

// Keeps absent and empty apart: no argument gives nullopt, "/tmp/c" gives that path, and "" gives
// a present but empty path.
std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

}  // namespace

// Staging reads and writes many files (and may call the AI for minutes): on the blocking pool.
void register_import_staging_commands(CommandRegistry& r) {
  // Handler parameters follow the order of the declared arguments. The first three are all
  // strings, so swapping two of them would still compile and bind the wrong values.
  r.add(command<Arg<"libPath", S>, Arg<"fileName", S>, Arg<"content", S>,
                Opt<"intent", ImportIntent>, SearchSt, Events>(
      "import_stage_text", kBlocking,
      [](S lib_path, S file_name, S content, std::optional<ImportIntent> intent,
         SearchState& search, AppHandle& app) {
        return written_reply(
            run_import_stage_text(lib_path, file_name, content, intent, search, app),
            candidate_list_text);
      },
      Returns{&kCandidates}, Fails{"E-CMD-IMPORT-PARSE", "E-CMD-IO", "E-CMD-LOCK"}));
  // The result goes straight to the reply writer, with no error branch here for the call as a
  // whole; a text that could not be staged is reported under "failures" beside the candidates of
  // the others.
  r.add(command<Arg<"libPath", S>, Arg<"files", std::vector<ImportTextInput>>,
                Opt<"intent", ImportIntent>, SearchSt, Events>(
      "import_stage_texts", kBlocking,
      [](S lib_path, std::vector<ImportTextInput> files, std::optional<ImportIntent> intent,
         SearchState& search, AppHandle& app) {
        return parsed_reply(
            import_stage_reply_text(run_import_stage_texts(lib_path, files, intent, search, app)));
      },
      Returns{&kImportStageReply}, Fails{"E-CMD-IMPORT-PARSE", "E-CMD-LOCK"}));
  // Provider, model and key are each optional here, unlike in the re-working rows, and
  // import_ai_choice combines whichever were given. Unlike import_stage_texts, this row can also
  // fail as a whole, so its result passes through written_reply.
  r.add(command<Arg<"libPath", S>, Arg<"paths", Strings>, Opt<"aiProvider", Provider>,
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
      Returns{&kImportStageReply}, Fails{"E-CMD-IO", "E-CMD-IMPORT-PARSE", "E-CMD-LOCK"}));
}

// Listing needs only the library path: the row takes neither search state nor app handle, and I/O
// is its one declared failure.
void register_import_pending_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>>(
      "import_list_pending", kBlocking,
      [](S lib_path) { return written_reply(import_list_pending(lib_path), candidate_list_text); },
      Returns{&kCandidates}, Fails{"E-CMD-IO"}));
}

// The re-working rows call the AI while they hold ImportGate.
void register_import_rework_commands(CommandRegistry& r) {
  // Works on an item named by its id, and declares an asset error that import_structure, which is
  // handed its content directly, does not have. The gate is requested as shared state, so both
  // re-working rows use the same one.
  r.add(command<Arg<"libPath", S>, Arg<"itemId", S>, Arg<"aiProvider", Provider>, Arg<"aiModel", S>,
                Opt<"aiApiKey", S>, Opt<"templateDir", S>, Opt<"cacheDir", S>, SearchSt, GateSt,
                Events>(
      "import_resplit", kBlocking,
      [](S lib, S id, Provider provider, S model, std::optional<S> api_key,
         std::optional<S> template_dir, std::optional<S> cache_dir, SearchState& search,
         ImportGate& gate, AppHandle& app) {
        // Provider and model are required arguments, so the choice is built directly; only the key
        // may be missing.
        const ImportAiChoice ai{std::move(provider), std::move(model), std::move(api_key)};
        return written_reply(
            run_import_resplit(lib, id, ai, optional_path(template_dir), optional_path(cache_dir),
                               search, gate, app, staging_steps()),
            candidate_list_text);
      },
      Returns{&kCandidates},
      Fails{"E-CMD-IMPORT-ASSET", "E-CMD-IMPORT-AI_SPLIT", "E-CMD-IO", "E-CMD-LOCK"},
      Emits{{{"import://progress", nullptr}}}));
  // Shares its AI, directory and gate arguments with import_resplit, so a change to those usually
  // belongs in both rows.
  r.add(command<Arg<"libPath", S>, Arg<"content", S>, Arg<"aiProvider", Provider>,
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
}

}  // namespace kovrin::app
