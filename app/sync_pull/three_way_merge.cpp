/*
 * Hands the three texts to libgit2's file merge and copies what it returns into a MergeOutcome,
 * starting the library on the first call.
 */
#include "app/sync_pull/three_way_merge.hpp"

#include <git2.h>

#include <mutex>

namespace kovrin::app {
namespace {

// The input only points into `text`, so the viewed characters must stay alive until the merge
// returns; the size travels along, so no terminating zero is needed.
git_merge_file_input input_of(std::string_view text) {
  git_merge_file_input in = GIT_MERGE_FILE_INPUT_INIT;
  in.ptr = text.data();
  in.size = text.size();
  return in;
}

}  // namespace

std::expected<MergeOutcome, std::string> three_way_merge(std::string_view base,
                                                         std::string_view ours,
                                                         std::string_view theirs) {
  static std::once_flag init;
  // libgit2 must be initialised before its other functions are used; call_once makes threads that
  // merge at the same time wait for that.
  std::call_once(init, [] { git_libgit2_init(); });
  const git_merge_file_input b = input_of(base);
  const git_merge_file_input o = input_of(ours);
  const git_merge_file_input t = input_of(theirs);
  git_merge_file_options options = GIT_MERGE_FILE_OPTIONS_INIT;
  options.ancestor_label = "original";
  options.our_label = "ours";
  options.their_label = "theirs";
  options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
  options.marker_size = 7;
  git_merge_file_result result{};
  if (git_merge_file(&result, &b, &o, &t, &options) != 0) {
    const git_error* e = git_error_last();
    return std::unexpected(
        std::string(e != nullptr && e->message != nullptr ? e->message : "merge failed"));
  }
  MergeOutcome out;
  out.conflicted = result.automergeable == 0;
  // The buffer belongs to libgit2 and is freed below, so the text is copied out first, by length;
  // a null buffer leaves it empty.
  if (result.ptr != nullptr) out.text.assign(result.ptr, result.len);
  git_merge_file_result_free(&result);
  return out;
}

}  // namespace kovrin::app
