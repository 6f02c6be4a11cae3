// What killed writers of new questions leave in a library: a question folder under items/ that
// holds only the temporary file of a source that was never renamed into place, and temporary
// files of attachments beside the ones that were.
//
//   kovrin::app::clear_dead_question_writes(library_root);   // at the start of an import
//   if (!kovrin::app::clear_dead_question_folder(library_root, "q-1")) forget_note("q-1");
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kovrin::app {

// Removes, in every question folder under `root`/items and in its assets folder, the temporary
// files (".<name>.tmp-<pid>-<n>") whose writer is gone (writer_is_gone), then an assets folder
// and a question folder left empty by that removal. Temporaries of running processes, this one
// included, and folders that were empty before are left alone. Links are not followed. Best
// effort: what cannot be examined or removed stays. Gives the number of question folders
// removed.
std::size_t clear_dead_question_writes(const std::filesystem::path& root);

// Removes the temporary files of gone writers directly in `folder` (links not followed); gives
// how many. Best effort.
std::size_t clear_dead_writes_in(const std::filesystem::path& folder);

// clear_dead_question_writes for the folder of question `qid` alone (the id is not checked),
// under the question's write lock (while another writer holds it, nothing is removed); gives
// whether the folder is still there. What a killed approval of a candidate left.
bool clear_dead_question_folder(const std::filesystem::path& root, std::string_view qid);

}  // namespace kovrin::app
