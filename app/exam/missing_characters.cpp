/*
 * Turns the notes of a TeX log into a list of distinct code points, then looks for each one's
 * UTF-8 bytes in given line ranges of the document. The log scan trusts only the hexadecimal code
 * of a note, not the character printed beside it. The list it returns feeds the search and the
 * sentence that names the characters; nothing is kept between calls.
 */
#include "app/exam/missing_characters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kNote = "Missing character: There is no ";

// Surrogates and values past U+10FFFF are turned away here, before a code can reach append_utf8.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// The code of a note's "(U+<hex>)" from `rest` on; 0 when there is none.
char32_t note_code(std::string_view rest) {
  const std::size_t at = rest.find("(U+");
  if (at == std::string_view::npos) return 0;
  char32_t code = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + 3; i < rest.size() && rest[i] != ')'; ++i, ++digits) {
    const char c = rest[i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    // Six digits at most keep the sum below 2^24, so it cannot overflow. "9634" runs 9, 150, 2403,
    // 38452, which is 0x9634.
    if (v < 0 || digits >= 6) return 0;
    code = code * 16 + static_cast<char32_t>(v);
  }
  return digits == 0 ? 0 : code;
}

// The byte offset where line `line` (1-based) of `text` starts; the text's size past its end.
std::size_t line_start(const std::vector<std::size_t>& starts, std::size_t line, std::size_t size) {
  if (line == 0) return 0;
  return line - 1 < starts.size() ? starts[line - 1] : size;
}

}  // namespace

std::vector<char32_t> missing_characters(std::string_view log) {
  std::vector<char32_t> out;
  for (std::size_t at = log.find(kNote); at != std::string_view::npos;
       at = log.find(kNote, at + kNote.size())) {
    // Only a note at the start of a line: TeX begins each on a line of its own.
    if (at != 0 && log[at - 1] != '\n') continue;
    const std::size_t from = at + kNote.size();
    const std::size_t end = log.find('\n', from);
    // The search for a code stops at the line's end, so a note without one cannot borrow the next
    // note's.
    const char32_t code =
        note_code(log.substr(from, end == std::string_view::npos ? end : end - from));
    if (code == 0 || !is_scalar(code)) continue;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out;
}

CharactersFound characters_in_lines(std::string_view text, const std::vector<LineSpan>& spans,
                                    const std::vector<char32_t>& characters) {
  // starts[n - 1] is the offset of line n; "a\nb" gives 0 and 2.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  std::vector<std::string> encoded;
  for (char32_t c : characters) {
    std::string s;
    append_utf8(s, c);
    encoded.push_back(std::move(s));
  }
  CharactersFound found;
  std::vector<bool> placed(characters.size(), false);
  for (const LineSpan& span : spans) {
    const std::size_t from = line_start(starts, span.first_line, text.size());
    // The span ends where the next line starts. Both offsets are capped at the text's size, so
    // substr cannot throw, and a reversed span comes out empty.
    const std::size_t to = line_start(starts, span.last_line + 1, text.size());
    const std::string_view lines = text.substr(from, to > from ? to - from : 0);
    std::vector<char32_t>& held = found.by_span.emplace_back();
    for (std::size_t i = 0; i < characters.size(); ++i) {
      if (lines.find(encoded[i]) == std::string_view::npos) continue;
      held.push_back(characters[i]);
      // A character may be listed under several spans; one hit is enough to keep it out of
      // elsewhere.
      placed[i] = true;
    }
  }
  for (std::size_t i = 0; i < characters.size(); ++i)
    if (!placed[i]) found.elsewhere.push_back(characters[i]);
  return found;
}

std::string characters_text(const std::vector<char32_t>& characters) {
  std::string out;
  for (char32_t c : characters) {
    if (!out.empty()) out += "、";
    out += "“";
    append_utf8(out, c);
    out += fmt::format("”（U+{:04X}）", static_cast<std::uint32_t>(c));
  }
  return out;
}

}  // namespace kovrin::app
