// The three-way line merge of a pull: the base text last exchanged with the cloud, the local
// text ("ours") and the cloud's text ("theirs"), merged line by line with each line keeping its
// break. A region changed on one side takes that side; a region changed the same way on both
// sides is taken once; a region changed differently on both is a conflict, written as
//
//   <<<<<<< ours / the ours lines / ||||||| original / the base lines / ======= /
//   the theirs lines / >>>>>>> theirs
//
// (markers of seven characters). A text with markers only ever goes into a conflict copy.
//
//   auto m = kovrin::app::three_way_merge(base, mine, theirs);
//   if (m && !m->conflicted) write(m->text);
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kovrin::app {

struct MergeOutcome {
  bool conflicted = false;
  std::string text;  // the merged text; with conflicts, with their markers
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

// Fails only when the merge engine does (out of memory), with its text.
std::expected<MergeOutcome, std::string> three_way_merge(std::string_view base,
                                                         std::string_view ours,
                                                         std::string_view theirs);

}  // namespace kovrin::app
