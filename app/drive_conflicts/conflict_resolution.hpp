// Settling the cloud-drive conflict copies of the open library: a merged text written over the
// canonical question file, a copy given up, one side of a media file or of a whole question
// folder kept. Nothing is deleted: whatever is given up moves into <library>/.index/conflicts
// under "<ms>-<n>-<name>" (milliseconds of the system clock, a process-wide counter from 0).
//
//   kovrin::app::resolve_conflict(state, "items/a.q/source (冲突副本).kvq", merged);
//   kovrin::app::resolve_asset_conflict(state, "x/photo (conflicted copy).PNG", "theirs");
//
// Every path is checked before it is touched: an id that leaves the library and a symbolic link
// on the way to a copy, its canonical partner or the archive are refused with the path guard's
// text, and nothing moves. Failures are the E-CMD-IO errors of their texts, but for the two
// refusals of another question's id (E-FILE-MISSINGID) and another writer's hold of the
// canonical file during a merge (the store's E-FILE-LOCKED).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {

// Moves the item at `rel` (a file, or a folder with all it holds) into the archive folder.
// Fails with the guard's refusal, "建归档目录失败：{}" or "归档副本失败 {source}：{}".
std::expected<void, AppError> archive_conflict_copy(const std::filesystem::path& root,
                                                    std::string_view rel);

// Lints `merged_text` (an error finding refuses it), refuses another META id than the canonical
// file's ("E-FILE-MISSINGID: …"), keeps the replaced text as a backup of the question first (a
// failed backup is logged as a warning), writes the text atomically, re-indexes the file and
// archives the copy. Holds the question write lock throughout, after the state's lock.
std::expected<void, AppError> resolve_conflict(SearchState& state, std::string_view id,
                                               std::string_view merged_text);

// Archives the item `id` names, whatever it is.
std::expected<void, AppError> discard_conflict_copy(SearchState& state, std::string_view id);

// keep "mine" archives the copy; "theirs" archives the canonical file (when there is one) and
// gives the copy its name. Any other value: "未知 keep 选项（应为 mine/theirs）：{}".
std::expected<void, AppError> resolve_asset_conflict(SearchState& state, std::string_view id,
                                                     std::string_view keep);

// `id` must name a folder "<conflict copy name>.q". keep "canonical" archives the copy; "copy"
// checks that the copy's source.kvq carries the id the canonical folder stands for, archives the
// canonical folder (when there is one), moves the copy into its place and re-indexes its
// question. Any other value: "未知 keep 选项（应为 canonical/copy）：{}".
std::expected<void, AppError> resolve_dir_conflict(SearchState& state, std::string_view id,
                                                   std::string_view keep);

}  // namespace kovrin::app
