// What killed writers of new questions leave in a library: a question folder under items/ that
// holds only the temporary file of a source that was never renamed into place, and temporary
// files of attachments beside the ones that were.
//
//   kovrin::app::clear_dead_question_writes(library_root);   // at the start of an import
#pragma once

#include <cstddef>
#include <filesystem>

namespace kovrin::app {

// Removes, in every question folder under `root`/items and in its assets folder, the temporary
// files (".<name>.tmp-<pid>-<n>") whose writer is gone (writer_is_gone), then an assets folder
// and a question folder left empty by that removal. Temporaries of running processes, this one
// included, and folders that were empty before are left alone. Links are not followed. Best
// effort: what cannot be examined or removed stays. Gives the number of question folders
// removed.
std::size_t clear_dead_question_writes(const std::filesystem::path& root);

}  // namespace kovrin::app
