#include "app/import_web/command_rows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/dispatch/json_reply.hpp"
#include "app/event_auth/event_auth.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "app/import_pipeline/text_staging.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/import_web/web_import_task.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
using Events = Service<AppHandle>;
using WebViews = Service<WebExtractionHost>;
constexpr Runs kBlocking = Runs::async_blocking;

// Every staged candidate the import saved, in the candidate's own record form.
constexpr json::TypeDesc kCandidates{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kCandidateQuestionJson.desc};

}  // namespace

// The fetch, the wait of up to 30 s for the hidden view's result and the AI calls all block: on
// the blocking pool. The view is the window shell's, registered by the desktop program.
void register_import_web_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Arg<"url", S>, Opt<"aiProvider", Provider>, Opt<"aiModel", S>,
                Opt<"aiApiKey", S>, SearchSt, WebViews, Events>(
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
}

}  // namespace kovrin::app
