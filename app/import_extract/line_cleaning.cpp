/*
 * Reads text one line at a time, blanks page numbers and rights notices, and can join the result
 * again. The reader's position is the only state carried between calls, and each call moves it
 * past one line break. Joining is a loop over that reader, so both ways of use clean identically.
 * Removing check flags is independent of this.
 */
#include "app/import_extract/line_cleaning.hpp"

#include <algorithm>
#include <array>

#include "app/import_extract/answer_words.hpp"
#include "app/import_store/pattern.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::array<std::string_view, 5> kNotices = {"版权所有", "内部资料", "翻印必究",
                                                      "严禁外传", "仅供内部使用"};
constexpr std::array<std::string_view, 6> kSeparators = {",", ";", "|", "、", "；", "，"};

const ImportPattern& page_number_line() {
  // Both anchors make the pattern cover the whole line, so "第 3 页的内容" is not taken for a page
  // number.
  static const ImportPattern p(
      "^\\s*(?:-\\s*\\d+\\s*-|第\\s*\\d+\\s*页(?:\\s*共\\s*\\d+\\s*页)?)\\s*$",
      "页码行正则必须有效");
  return p;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) >> 6) != 2;
  return n;
}

// A short line made only of notice phrases and separators.
bool is_notice_line(std::string_view t) {
  bool any = false;
  std::size_t piece = 0;
  // The bound includes the end of the text, where a pretend separator of length 1 closes the last
  // piece and then ends the loop.
  for (std::size_t at = 0; at <= t.size();) {
    std::size_t sep = at == t.size() ? 1 : 0;
    for (std::string_view s : kSeparators) {
      if (sep == 0 && t.substr(at).starts_with(s)) sep = s.size();
    }
    if (sep == 0) {
      ++at;
      continue;
    }
    const std::string_view p = trim(t.substr(piece, at - piece));
    // Empty pieces are skipped, so "版权所有,,," counts as a notice, while ",,," leaves `any` false
    // and is kept.
    if (!p.empty()) {
      if (std::ranges::find(kNotices, p) == kNotices.end()) return false;
      any = true;
    }
    at += sep;
    piece = at;
  }
  return any;
}

}  // namespace

std::optional<std::string> next_cleaned_text_line(CleanedLineReader& reader) {
  if (reader.position >= reader.text.size()) return std::nullopt;
  const std::size_t eol = reader.text.find('\n', reader.position);
  std::string_view line =
      reader.text.substr(reader.position, eol == std::string_view::npos ? std::string_view::npos
                                                                        : eol - reader.position);
  reader.position = eol == std::string_view::npos ? reader.text.size() : eol + 1;
  // Only a carriage return that belongs to the line break goes with it; a lone one at the very
  // end of the text is part of the line.
  if (eol != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  // Trimming serves the tests only; a kept line is returned with its outer white space.
  const std::string_view t = trim(line);
  if (page_number_line().find(t)) return std::string();
  // The limit applies to notices alone, since page numbers were tested before it. Exactly 20
  // characters still qualify.
  if (char_count(t) > 20) return std::string(line);
  if (is_notice_line(t)) return std::string();
  return std::string(line);
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CleanedLineReader reader{text};
  // Testing `out.empty()` instead would lose the line feed after a blank first line.
  bool first = true;
  while (auto line = next_cleaned_text_line(reader)) {
    if (!first) out += '\n';
    out += *line;
    first = false;
  }
  return out;
}

void strip_semantic_check_flags(std::vector<Flag>& flags) {
  static constexpr std::array<std::string_view, 4> kCodes = {"STEM_INCOMPLETE", "ANSWER_INCOHERENT",
                                                             "SUSPECTED_MISREAD", "TYPE_UNCERTAIN"};
  std::erase_if(flags,
                [](const Flag& f) { return std::ranges::find(kCodes, f.code) != kCodes.end(); });
}

}  // namespace kovrin::app
