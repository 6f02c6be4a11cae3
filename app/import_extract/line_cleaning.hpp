// Cleaning recognised or imported text line by line before it is split into questions, and
// clearing the flags of an earlier semantic check from a candidate.
//
//   CleanedLineReader r{text};
//   while (auto line = kovrin::app::next_cleaned_text_line(r)) out.push_back(*line);
//
// Page-number lines and short rights or confidentiality notices become empty lines, so every
// other line keeps its position. Pure; the pattern is compiled once and shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/candidate_records.hpp"

namespace kovrin::app {

struct CleanedLineReader {
  std::string_view text;
  std::size_t position = 0;
};

// The next line (without its line feed and a carriage return before it; a carriage return
// anywhere else stays), unchanged or empty; none when the text is exhausted. A last line
// without a line feed counts when not empty.
std::optional<std::string> next_cleaned_text_line(CleanedLineReader& reader);

// The cleaned lines of `text` joined with single line feeds, without a line feed at the end:
// CR LF and LF breaks become LF, blanked lines stay as empty lines. The cleaning of an import
// text before it is split into questions.
std::string normalize_line_endings(std::string_view text);

// Removes the flags "STEM_INCOMPLETE", "ANSWER_INCOHERENT", "SUSPECTED_MISREAD" and
// "TYPE_UNCERTAIN" (exact codes); the others keep their order.
void strip_semantic_check_flags(std::vector<Flag>& flags);

}  // namespace kovrin::app
