// The characters a compile set in no font. TeX leaves a character its current font lacks out of
// the page and goes on, noting it only in its log ("Missing character: There is no 阴 (U+9634)
// in font [latinmodern-math.otf]/…"); these read those notes and find which part of the
// document holds each character, so that the export says what its page lacks instead of
// answering a clean success.
//
//   const auto lacking = kovrin::app::missing_characters(log_text);
//   const auto found = kovrin::app::characters_in_lines(tex, {{12, 30}, {31, 44}}, lacking);
//   // found.by_span[0]: the characters lines 12 to 30 hold; found.elsewhere: the rest
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// Every character the log's "Missing character: There is no <c> (U+<hex>) in font …" notes
// name, each once, in the order first met. Notes whose code is not a Unicode scalar value are
// passed over.
std::vector<char32_t> missing_characters(std::string_view log);

// Lines of a text, 1-based and inclusive, as TeX numbers them.
struct LineSpan {
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

struct CharactersFound {
  // For each span, the characters of the list its lines hold, in the list's order.
  std::vector<std::vector<char32_t>> by_span;
  // The characters of the list that no span holds.
  std::vector<char32_t> elsewhere;
};

// Which of `characters` the lines of each span of `text` hold.
CharactersFound characters_in_lines(std::string_view text, const std::vector<LineSpan>& spans,
                                    const std::vector<char32_t>& characters);

// The characters as a sentence names them: “阴”（U+9634）、“影”（U+5F71）.
std::string characters_text(const std::vector<char32_t>& characters);

}  // namespace kovrin::app
