/*
 * Builds the registry rows that connect three command names to the functions of save.hpp. Each row
 * carries its argument names, the thread it runs on, a small handler, the error codes it may
 * answer and the type of its reply. Saving and restoring send their result through the same
 * responder, while the listing returns its JSON value directly.
 */
#include "app/save/command_rows.hpp"

#include <string>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/commands/shared_reply.hpp"
#include "app/index/search_state.hpp"
#include "app/plugin/plugin_state.hpp"
#include "app/save/save.hpp"

namespace kovrin::app {

// Stands outside the unnamed namespace below because a template can only be specialised in a
// namespace that encloses it.
template <>
struct ContractType<SaveQuestionResult> {
  static constexpr const json::TypeDesc* desc = &kSaveQuestionResultJson.desc;
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
using PluginSt = State<"pluginState", PluginState, "PluginState">;
constexpr Runs kMain = Runs::main_thread;
// A save runs the plug-ins' "question.beforeSave" hooks, each up to its time limit: off the
// window's thread.
constexpr Runs kBlocking = Runs::async_blocking;

}  // namespace

void register_save_commands(CommandRegistry& r) {
  // The handler takes its parameters in the order of the template arguments. The first three are
  // all strings, so swapping two of them would still compile.
  r.add(command<Arg<"id", S>, Arg<"content", S>, Arg<"libPath", S>, SearchSt, PluginSt>(
      "save_question", kBlocking,
      [](S id, S content, S lib_path, SearchState& state, PluginState& plugins) {
        return shared_reply(save_question(id, content, lib_path, state, plugin_text_hook(plugins)),
                            respond_save_question_result);
      },
      Fails{"E-CMD-IO", "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-FILE-LOCKED",
            "E-FILE-DISKFULL", "E-FILE-WRITE", "E-CMD-LOCK", "E-PLUGIN-TRAP", "E-PLUGIN-TIMEOUT",
            "E-FILE-INVALID-UTF8"},
      Returns{contract_type<SaveQuestionResult>}));
  // No PluginSt here: a restore runs no hook, so it needs only the search state.
  r.add(command<Arg<"id", S>, Arg<"timestamp", S>, Arg<"libPath", S>, SearchSt>(
      "restore_question", kMain,
      [](S id, S timestamp, S lib_path, SearchState& state) {
        return shared_reply(restore_question(id, timestamp, lib_path, state),
                            respond_save_question_result);
      },
      Fails{"E-CMD-IO", "E-FILE-MISSINGID", "E-FILE-MULTI-Q", "E-FILE-LINT", "E-FILE-LOCKED",
            "E-FILE-DISKFULL", "E-FILE-WRITE", "E-CMD-LOCK", "E-PLUGIN-TRAP", "E-PLUGIN-TIMEOUT",
            "E-FILE-INVALID-UTF8"},
      Returns{contract_type<SaveQuestionResult>}));
  // Takes no state, because the listing works from the backup folder alone.
  r.add(command<Arg<"id", S>, Arg<"libPath", S>>(
      "list_question_revisions", kMain,
      [](S id, S lib_path) { return list_question_revisions(id, lib_path); }, Fails{"E-CMD-IO"},
      Returns{contract_type<Strings>}));
}

}  // namespace kovrin::app
