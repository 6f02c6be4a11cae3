// Text duplicate detection against a library index: exact content-hash matches, then a
// full-text search among the questions of the same subject scored by character-trigram
// similarity.
//
//   auto dups = kovrin::app::find_duplicate_candidates(index, candidate_source);
//   if (dups && !dups->empty()) mark((*dups)[0].qid, (*dups)[0].similarity);
//
// Both functions only read; questions of files marked deleted are never returned. Failures
// are SQLite's message text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/index_error.hpp"
#include "app/index/lib_db.hpp"

namespace kovrin::app {

struct DuplicateMatch {
  std::string qid;
  double similarity = 0;  // 1.0 for a content-hash match, else at least 0.75
  friend bool operator==(const DuplicateMatch&, const DuplicateMatch&) = default;
};

struct HashMatch {
  std::string qid;
  std::string src_file;
  friend bool operator==(const HashMatch&, const HashMatch&) = default;
};

// At most three library questions that `text` (a whole question source, compared trimmed as
// the index keeps it) may duplicate, highest similarity first, equal similarities by ascending
// id. A question whose body after the META block is byte-identical (comments blanked) scores
// 1.0; a question of the same META
// subject whose comparison form has the same digit signature and a trigram Jaccard index of
// at least 0.75 scores that index. Without a subject only content-hash matches are returned.
// The comparison forms of library questions are kept on `index` while it is unchanged, so that
// a run of checks (a staging of many candidates) reads and normalises each question once.
std::expected<std::vector<DuplicateMatch>, IndexError> find_duplicate_candidates(
    LibIndex& index, std::string_view text);

// The live questions whose `docs.content_hash` is `content_hash`, except `exclude_qid`, in the
// order SQLite returns them.
std::expected<std::vector<HashMatch>, IndexError> find_same_content_hash(
    LibIndex& index, std::string_view content_hash, std::string_view exclude_qid);

// The ids of live questions whose `docs_hashes` row of `scheme` ("byte_exact" or
// "normalized") holds `value`, ascending. Rows left behind by questions that are no longer in
// `docs` (they survive a recreation of the index) are never returned.
std::expected<std::vector<std::string>, IndexError> find_qids_by_hash(LibIndex& index,
                                                                      std::string_view scheme,
                                                                      std::string_view value);

}  // namespace kovrin::app
