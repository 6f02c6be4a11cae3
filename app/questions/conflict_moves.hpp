// The moves of whole question files and folders that settling a cloud drive's conflict copies
// makes, as operations of the question store: an item given up kept in the library's conflict
// archive, and a copy taking its canonical partner's place.
//
//   auto kept = kovrin::app::archive_library_item(root, "items/a (conflict).q", "a (conflict).q");
//   auto done = kovrin::app::move_copy_into_place(root, "items/a (conflict).q", "items/a.q",
//                                                 IndexUpdate::into(index));
//
// Both paths are joined by the path guard's rules and checked (no symbolic link on the way)
// before anything moves. Each move holds the write lock of the question file that the item is
// or holds (a folder "<name>.q" holds "<name>.q/source.kvq"), so that no compare-and-swap of
// this program or another lies between its compare and its rename. Failures name the step and
// carry the failing call's own text ("创建目录失败：…", "重命名失败：…", the guard's refusal) as
// their error's detail; a failed archive folder or rename also carries its checked operation's
// failure (step, system error, path), from which the door makes its own words.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "app/questions/question_writes.hpp"

namespace kovrin::app {

// <root>/.index/conflicts, where the library keeps what a conflict resolution gives up.
std::filesystem::path conflict_archive_dir(const std::filesystem::path& root);

// Moves the file or folder at `rel`, with everything in it, into the archive under
// "<ms>-<n>-<name>": the milliseconds of the system clock (0 before 1970), a process-wide
// sequence number from 0 taken once the archive folder exists, and `name`. Gives the archived
// path. Fails with path (the join's refusal), folder (the archive folder, made with its
// parents), locked, or write (the rename, which also refuses a link on either path). The index
// is not touched.
std::expected<std::filesystem::path, QuestionWriteFailure> archive_library_item(
    const std::filesystem::path& root, std::string_view rel, std::string_view name);

// Renames the conflict copy at `copy_rel` onto `canonical_rel` (a file there is replaced, a
// folder only when empty: the caller archives what was there first). With an index update, a
// canonical question folder ("….q") has its source.kvq indexed under "<canonical_rel>/source.kvq"
// (read: the file could not be read; a folder without one indexes nothing; index). Fails with
// path, locked or write (the rename) before anything moved.
std::expected<void, QuestionWriteFailure> move_copy_into_place(const std::filesystem::path& root,
                                                               std::string_view copy_rel,
                                                               std::string_view canonical_rel,
                                                               IndexUpdate index);

}  // namespace kovrin::app
