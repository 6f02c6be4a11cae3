// Binding the staged pictures of a document to the candidates built from its text: every
// reference a candidate makes (or declares in META `media`) is pointed at the candidate's own
// `assets/<staged name>`, declared in META and written into its staging folder; what cannot be
// honoured is recorded on the candidate for review, and pictures no candidate claims are kept
// on a carrier candidate, so no picture of the document is silently dropped.
//
//   if (auto r = bind_source_images_to_candidates(set, root, candidates); !r) fail(r.error());
//
// Runs on the caller's thread; writes only into the candidates' staging folders.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_images/image_staging.hpp"

namespace kovrin::app {

// Writes one picture into a candidate's staging folder (library root, item id, name, bytes).
using CandidateAssetWriter = std::function<std::expected<std::filesystem::path, std::string>(
    const std::filesystem::path&, std::string_view, std::string_view, std::string_view)>;

// The writer of the import store.
CandidateAssetWriter default_candidate_asset_writer();

// Fails only when there is no candidate while the set holds pictures or failures:
// the E-CMD-IMPORT-ASSET error "未生成可承载附件的候选，原附件未删除".
std::expected<void, AppError> bind_source_images_to_candidates(
    const StagedImageSet& set, const std::filesystem::path& library_root,
    std::vector<CandidateQuestion>& candidates,
    const CandidateAssetWriter& write = default_candidate_asset_writer());

// Writes META `media` from `names`; "候选 META 块不完整" for an unclosed block.
// The file names the candidate's META `media` list names (none when it is absent or a scalar).
std::vector<std::string> candidate_media_list(std::string_view tex);

std::expected<void, std::string> set_candidate_media_list(CandidateQuestion& candidate,
                                                          const std::vector<std::string>& names);

// Appends `message` to the note and sets the review error "E-CMD-IMPORT-ASSET".
void record_candidate_asset_error(CandidateQuestion& candidate, std::string_view message);

void push_unique_name(std::vector<std::string>& list, std::string_view name);

// Writes `image`'s bytes into the candidate's `assets` folder of the library's store, lists it
// in META `media` and, with `insert_reference`, puts "\includegraphics{assets/<name>}" before
// the first "\end{question}" unless the text names "assets/<name>" already. The first failing
// step gives its message; what earlier steps did stays done.
std::expected<void, std::string> attach_file_to_candidate(
    const std::filesystem::path& library_root, const StagedImageSet& set,
    CandidateQuestion& candidate, const StagedImage& image, bool insert_reference,
    const CandidateAssetWriter& write = default_candidate_asset_writer());

// Keeps a picture no binding step placed on a carrier candidate: the first index of
// `preferred` inside the list, else the first candidate already carrying
// "E-CMD-IMPORT-ASSET", else the first one. The file is attached without touching the body
// and the carrier is marked for review with `reason` (and the attachment's failure, if any).
// Does nothing for an empty list; the caller refuses that case before.
void keep_unbound_attachment(const std::filesystem::path& library_root, const StagedImageSet& set,
                             std::vector<CandidateQuestion>& candidates, const StagedImage& image,
                             const std::vector<std::size_t>& preferred, std::string_view reason,
                             const CandidateAssetWriter& write = default_candidate_asset_writer());

}  // namespace kovrin::app
