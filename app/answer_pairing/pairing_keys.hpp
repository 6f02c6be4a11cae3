// Comparison keys of question and answer texts for answer pairing, and the similarity of two
// keys. A key keeps only letters and digits (ASCII in lower case), at most 120 characters,
// after LaTeX command names and a leading question number are dropped.
//
//   double s = bigram_similarity(pairing_text_key(split_text), pairing_text_key(line_text));
//
// Pure; the two patterns are compiled once and shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>

#include "app/import_store/pattern.hpp"

namespace kovrin::app {

inline constexpr std::size_t kPairingKeyChars = 120;

// "\\[A-Za-z]+\*?": a LaTeX command name.
const ImportPattern& latex_command_regex();
// "^(\d{1,3})\s*([.．、])\s*": a question number at the very start.
const ImportPattern& numbered_line_regex();

std::string pairing_text_key(std::string_view text);

// Dice coefficient of the bigrams of both keys cut to the shorter one's length; keys of five
// characters or fewer count as equal (1.0) only when one is a prefix of the other.
double bigram_similarity(std::string_view a, std::string_view b);

}  // namespace kovrin::app
