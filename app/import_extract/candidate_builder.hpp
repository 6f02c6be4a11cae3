// One question of an AI split reply becomes one staged candidate with a complete question
// source: META block, stem, lettered choices (correct ones starred) or the true/false or
// fill-in answer written into the stem, solution and analysis. What cannot be written with
// certainty stays out of the source and is explained in the candidate's note.
//
//   auto [candidate, media] = kovrin::app::build_candidate_from_split(
//       split, "text-ai", "a.txt#L1-L9", "数学", false, warning, {});
//
// Never fails; pure apart from two new question ids and the clock. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

// One question of an AI split reply.
struct ParsedSplit {
  std::string question{};
  std::vector<SplitChoice> choices{};
  std::string answer{};
  std::string solution{};
  std::string analysis{};
  std::vector<std::string> images{};
  std::optional<std::string> type{};
  double confidence = 0;
  bool low_confidence = false;  // set by the reply reader below 0.7

  friend bool operator==(const ParsedSplit&, const ParsedSplit&) = default;
};

// A picture the import collected: the name under which its source knows it, and the file
// name it was staged under.
struct StagedImage {
  std::string reference;
  std::string staged_name;

  friend bool operator==(const StagedImage&, const StagedImage&) = default;
};

// Which staged image a picture name means.
struct AttachmentLookup {
  enum class Kind { Found, Missing, Ambiguous } kind = Kind::Missing;
  const StagedImage* image = nullptr;  // set for Found; points into the list searched
};

// Exact reference first; a name without "/" or "\" then by file name. Two fits are ambiguous.
AttachmentLookup resolve_attachment_by_name(std::string_view name,
                                            const std::vector<StagedImage>& images);

// The letter text of the choice at `position`: 0 -> "A", 25 -> "Z", 26 -> "AA", 52 -> "BA".
std::string choice_letters(std::size_t position);

// The candidate and the staged names it refers to (first occurrence of each).
std::pair<CandidateQuestion, std::vector<std::string>> build_candidate_from_split(
    const ParsedSplit& split, std::string_view source_type, std::string_view source_ref,
    std::string_view subject, bool subject_fallback,
    const std::optional<CountMismatchWarning>& count_mismatch_warning,
    const std::vector<StagedImage>& staged_images);

}  // namespace kovrin::app
