#include "app/import_word/command_rows.hpp"

#include <optional>
#include <string>

#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_word/word_import.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
using Events = Service<AppHandle>;
constexpr Runs kBlocking = Runs::async_blocking;

// Every staged candidate the import saved, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

}  // namespace

// A Word document is read, staged and perhaps structured by AI in one run: on the blocking pool
// like the other staging rows, with the same staging steps as file staging.
void register_import_word_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Arg<"path", S>, Opt<"aiProvider", Provider>, Opt<"aiModel", S>,
                Opt<"aiApiKey", S>, SearchSt, Events>(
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
}

}  // namespace kovrin::app
