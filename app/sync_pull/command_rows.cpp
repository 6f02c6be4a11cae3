/*
 * Connects two commands to the functions behind them: one lists the cloud conflicts waiting in the
 * loaded library, the other settles one of them by a chosen word. Errors from those functions are
 * handed on unchanged. The list is turned into JSON by hand beside a separate description of its
 * fields, so the two must be changed together.
 */
#include "app/sync_pull/command_rows.hpp"

#include <optional>
#include <string>

#include "app/index/search_state.hpp"
#include "app/sync_pull/conflict_copies.hpp"
#include "app/sync_pull/resolve_conflict.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using OptS = std::optional<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;

// Must agree with the objects built in list_conflicts. The optional fields are those that can be
// null: localQid when no sync row exists for the cloud id, and the three texts when their files
// cannot be read.
constexpr json::FieldDesc kCloudConflictFields[] = {
    shape_field("cloudUuid", contract_type<S>), shape_field("localQid", contract_type<OptS>),
    shape_field("copyRel", contract_type<S>),   shape_field("mine", contract_type<OptS>),
    shape_field("theirs", contract_type<OptS>), shape_field("merged", contract_type<OptS>),
};
constexpr json::TypeDesc kCloudConflict = shape("CloudConflict", kCloudConflictFields);

// An absent value becomes null, so the key is present in the object either way.
json::Value opt_value(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

std::expected<json::Value, AppError> list_conflicts(SearchState& state) {
  auto entries = cloud_sync_list_conflicts(state, system_sync_db_host());
  if (!entries) return std::unexpected(std::move(entries.error()));
  json::Array out;
  for (const SyncConflictEntry& e : *entries)
    out.push_back(json::Object{{"cloudUuid", e.cloud_uuid},
                               {"localQid", opt_value(e.local_qid)},
                               {"copyRel", e.copy_rel},
                               {"mine", opt_value(e.mine)},
                               {"theirs", opt_value(e.theirs)},
                               {"merged", opt_value(e.merged)}});
  return json::Value(std::move(out));
}

}  // namespace

void register_sync_conflict_resolution_command(CommandRegistry& r) {
  r.add(command<Arg<"cloudUuid", S>, Arg<"choice", S>, SearchSt>(
      // Off the window's thread: a choice of the cloud's text may fetch it from the service.
      "cloud_sync_resolve_conflict", Runs::async_blocking,
      [](S cloud_uuid, S word, SearchState& state) -> std::expected<void, AppError> {
        // The word is parsed first, so an unknown choice fails before the library state, the
        // database or the service is used.
        auto choice = parse_sync_conflict_choice(word);
        if (!choice) return std::unexpected(std::move(choice.error()));
        return cloud_sync_resolve_conflict(state, system_sync_db_host(), sync_api_client(),
                                           cloud_uuid, *choice);
      },
      Fails{"E-CMD-SYNC-IN-PROGRESS", "E-CMD-SYNC-NO-UUID", "E-CMD-SYNC-INVALID-ID", "E-CMD-IO",
            "E-CMD-LOCK"}));
}

void register_sync_conflict_list_command(CommandRegistry& r) {
  // Unlike the resolving command, the listing is given no service client, and it runs on the main
  // thread.
  r.add(command<SearchSt>("cloud_sync_list_conflicts", Runs::main_thread, &list_conflicts,
                          Returns{&kListOf<&kCloudConflict>},
                          Fails{"E-CMD-SYNC-NO-UUID", "E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
