// Wraps PCRE2's 8-bit interface, which the macro selects and which must therefore be defined
// before pcre2.h is included. The constructor compiles the pattern once; find and find_all each
// create their own match data and run match_once, which copies the result into byte ranges. The
// compiled code is the only state searches share, and they do not change it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "app/import_store/pattern.hpp"

#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kovrin::app {

// An index out of range, a group that took no part and a group that matched nothing all give an
// empty view; only `groups` tells them apart. `text` must be the text that was searched.
std::string_view ImportPattern::Match::group(std::string_view text, std::size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return text.substr(groups[i].first, groups[i].second - groups[i].first);
}

ImportPattern::ImportPattern(std::string_view pattern, std::string_view failure_text) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  // Without this option `a$` would also match in "a\n".
  if (pattern.find("(?m)") == std::string_view::npos) options |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                        &error, &offset, nullptr);
  // The destructor does not run after this throw, and with a null code there is nothing to free.
  if (code_ == nullptr) throw std::logic_error(std::string(failure_text));
}

ImportPattern::~ImportPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// Sized from the pattern, so there is room for every capture group.
MatchData match_data_for(pcre2_code* code) {
  return MatchData(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
}

// The match at `start` or later with `options`, or none (no match, or text that is not UTF-8).
std::optional<ImportPattern::Match> match_once(pcre2_code* code, pcre2_match_data* data,
                                               std::string_view text, std::size_t start,
                                               std::uint32_t options) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             options, data, nullptr);
  // Negative results cover both no match and errors.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const std::uint32_t pairs = pcre2_get_ovector_count(data);
  ImportPattern::Match m;
  // Runs over all pairs and not just `rc` of them, since `rc` leaves out trailing groups that took
  // no part. For `(\p{Han})(\d)?` on "乙", rc is 2 but three groups are stored.
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return m;
}

// The length of the UTF-8 character that starts with `lead` (the text is known to be valid).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::optional<ImportPattern::Match> ImportPattern::find(std::string_view text,
                                                        std::size_t start) const {
  // A start equal to the size is allowed, because an empty match can lie at the end.
  if (start > text.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  const MatchData data = match_data_for(code);
  if (!data) return std::nullopt;
  return match_once(code, data.get(), text, start, 0);
}

std::vector<ImportPattern::Match> ImportPattern::find_all(std::string_view text,
                                                          std::size_t start) const {
  std::vector<Match> out;
  if (start > text.size()) return out;
  auto* code = static_cast<pcre2_code*>(code_);
  const MatchData data = match_data_for(code);
  if (!data) return out;
  // The first search checks the UTF-8 of the text; the later ones start where a match ended or
  // one whole character after it, so they may skip the check.
  std::uint32_t options = 0;
  std::size_t at = start;
  while (at <= text.size()) {
    std::optional<Match> m = match_once(code, data.get(), text, at, options);
    if (!m) break;
    options = PCRE2_NO_UTF_CHECK;
    at = m->end();
    // An empty match would be found again at the same place. With `x*` on "题x", the match at 0
    // moves the search to byte 3, giving [3,4) and then [4,4).
    if (m->begin() == m->end()) {
      // No character is left to step over, and text[at] would be out of range.
      if (at == text.size()) {
        out.push_back(std::move(*m));
        break;
      }
      at += utf8_length(static_cast<unsigned char>(text[at]));
    }
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kovrin::app
