/*
 * Connects the conflict and deletion functions to the command registry. The first half describes
 * the JSON shapes of the answers, and the second half adds one row per command, whose lambda
 * passes the arguments and the locked-state holder on to the function of the same name. The shapes
 * and code lists are written by hand apart from those functions, so a change to what a function
 * answers must be made here as well.
 */
#include "app/drive_conflicts/command_rows.hpp"

#include <optional>
#include <string>

#include "app/drive_conflicts/conflict_listing.hpp"
#include "app/drive_conflicts/conflict_resolution.hpp"
#include "app/drive_conflicts/recoverable_deletions.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
constexpr Runs kMain = Runs::main_thread;
constexpr const json::TypeDesc* kText = contract_type<S>;
constexpr const json::TypeDesc* kOptText = contract_type<std::optional<S>>;

// Shared by the pairs, orphans and dirs lists of the overview. `canonicalRel` alone may be null or
// absent, so readers must handle an entry that has a copy but no canonical path.
constexpr json::FieldDesc kDirConflictFields[] = {
    shape_field("id", kText),
    shape_field("baseName", kText),
    shape_field("canonicalRel", kOptText),
    shape_field("copyRel", kText),
};
constexpr json::TypeDesc kDirConflict = shape("DirConflict", kDirConflictFields);
// The "mine" path and size are optional while the "theirs" ones are required: an entry may lack
// the first side, never the second.
constexpr json::FieldDesc kAssetConflictFields[] = {
    shape_field("id", kText),
    shape_field("canonicalRel", kOptText),
    shape_field("copyRel", kText),
    shape_field("fileName", kText),
    shape_field("mineAbs", kOptText),
    shape_field("theirsAbs", kText),
    shape_field("mineSize", contract_type<std::optional<std::uint64_t>>),
    shape_field("theirsSize", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kAssetConflict = shape("AssetConflict", kAssetConflictFields);
constexpr json::FieldDesc kConflictOverviewFields[] = {
    shape_field("pairs", &kListOf<&kDirConflict>),
    shape_field("orphans", &kListOf<&kDirConflict>),
    shape_field("assets", &kListOf<&kAssetConflict>),
    shape_field("dirs", &kListOf<&kDirConflict>),
};
constexpr json::TypeDesc kConflictOverview = shape("ConflictOverview", kConflictOverviewFields);
// As with assets, only `mine` may be null.
constexpr json::FieldDesc kConflictTextsFields[] = {
    shape_field("mine", kOptText),
    shape_field("theirs", kText),
};
constexpr json::TypeDesc kConflictTexts = shape("ConflictTexts", kConflictTextsFields);
constexpr json::FieldDesc kRecoverableDeletionFields[] = {
    shape_field("id", kText),
    shape_field("rel", kText),
    shape_field("preview", kText),
};
constexpr json::TypeDesc kRecoverableDeletion =
    shape("RecoverableDeletion", kRecoverableDeletionFields);

}  // namespace

void register_drive_conflict_commands(CommandRegistry& r) {
  r.add(command<SearchSt>(
      "list_conflicts", kMain, [](SearchState& state) { return list_conflicts(state); },
      Returns{&kConflictOverview}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The lambda's parameters follow the template list in order, arguments first and the state last.
  // Binding goes by position, so swapping two string arguments would still compile.
  r.add(command<Arg<"id", S>, SearchSt>(
      "get_conflict", kMain, [](S id, SearchState& state) { return get_conflict(state, id); },
      Returns{&kConflictTexts}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // The key callers send is `mergedText`; the lambda's own name for it does not matter.
  r.add(command<Arg<"id", S>, Arg<"mergedText", S>, SearchSt>(
      "resolve_conflict", kMain,
      [](S id, S merged, SearchState& state) { return resolve_conflict(state, id, merged); },
      Fails{"E-FILE-MISSINGID", "E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"id", S>, SearchSt>(
      "discard_conflict_copy", kMain,
      [](S id, SearchState& state) { return discard_conflict_copy(state, id); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // `keep` is any string as far as the row is concerned. A word the function does not accept is
  // refused by the function, not while arguments are read.
  r.add(command<Arg<"id", S>, Arg<"keep", S>, SearchSt>(
      "resolve_dir_conflict", kMain,
      [](S id, S keep, SearchState& state) { return resolve_dir_conflict(state, id, keep); },
      Fails{"E-FILE-MISSINGID", "E-CMD-IO", "E-CMD-LOCK"}));
  // E-FILE-MISSINGID is not declared here, unlike for directories, so with the reply check on, an
  // error carrying it would itself be refused.
  r.add(command<Arg<"id", S>, Arg<"keep", S>, SearchSt>(
      "resolve_asset_conflict", kMain,
      [](S id, S keep, SearchState& state) { return resolve_asset_conflict(state, id, keep); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<SearchSt>(
      "list_recoverable_deletions", kMain,
      [](SearchState& state) { return list_recoverable_deletions(state); },
      Returns{&kListOf<&kRecoverableDeletion>}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"id", S>, SearchSt>(
      "restore_from_backup", kMain,
      [](S id, SearchState& state) { return restore_from_backup(state, id); },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // `permanent` has no default: leaving it out, or sending "yes" instead of a boolean, fails
  // before the lambda runs.
  r.add(command<Arg<"id", S>, Arg<"permanent", bool>, SearchSt>(
      "dismiss_deletion", kMain,
      [](S id, bool permanent, SearchState& state) {
        return dismiss_deletion(state, id, permanent);
      },
      Fails{"E-CMD-IO", "E-CMD-LOCK"}));
}

}  // namespace kovrin::app
