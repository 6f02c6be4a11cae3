// Pictures of a Word document placed into the candidates that the AI made from question-
// anchored windows. Besides the references in each candidate's text and the pictures the AI
// named, every placeholder's position tells which window showed the picture; a picture is
// placed only when these facts single out one candidate, else it is kept on a carrier
// candidate with a review message. Nothing is guessed and no picture is dropped.
//
//   // one link per candidate: the window it came from and the pictures the AI named for it
//   auto spans = collect_image_ref_spans(text, window_ranges);
//   if (auto r = bind_word_images_to_candidates(root, set, candidates, links, spans); !r)
//     fail(r.error());
//
// Runs on the caller's thread; writes only into the candidates' staging folders.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/import_images/image_binding.hpp"
#include "app/import_images/image_refs.hpp"
#include "app/import_images/image_staging.hpp"

namespace kovrin::app {

struct CandidateWindowLink {
  std::vector<std::string> declared_images;  // the picture names the AI gave for the question
  std::size_t window = 0;                    // the AI window the candidate came from
};

// Fails only without candidates or when `links` does not have one entry per candidate, with an
// E-CMD-IMPORT-ASSET error.
std::expected<void, AppError> bind_word_images_to_candidates(
    const std::filesystem::path& library_root, const StagedImageSet& set,
    std::vector<CandidateQuestion>& candidates, const std::vector<CandidateWindowLink>& links,
    const std::vector<ImageRefSpan>& spans,
    const CandidateAssetWriter& write = default_candidate_asset_writer());

}  // namespace kovrin::app
