// A compiled PCRE2 pattern as the import code uses it: UTF-8 with Unicode classes (`\d`, `\s`,
// `\p{Nd}`), and `$` at the very end only unless the pattern itself asks for `(?m)` (PCRE2's
// default `$` also matches before a final line feed). Compiled once, read-only afterwards, so
// one pattern serves any number of threads; every search makes its own match data.
//
//   static const ImportPattern digits("(\\p{Nd}+)[.)]", "数字题号正则必须有效");
//   for (std::size_t at = 0; auto m = digits.find(text, at); at = m->end) use(m->group(text, 1));
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kovrin::app {

class ImportPattern {
 public:
  // One match: byte ranges of the whole match (group 0) and of each capture group; a group
  // that took no part is [npos, npos).
  struct Match {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t begin() const { return groups[0].first; }
    std::size_t end() const { return groups[0].second; }
    std::string_view group(std::string_view text, std::size_t i) const;
  };

  // Compiles `pattern`; a pattern that does not compile is a programming error and throws
  // std::logic_error with `failure_text`.
  ImportPattern(std::string_view pattern, std::string_view failure_text);
  ~ImportPattern();
  ImportPattern(const ImportPattern&) = delete;
  ImportPattern& operator=(const ImportPattern&) = delete;

  // The leftmost match that starts at `start` or later, or none. Text that is not valid UTF-8
  // has no match.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;

  // Every match that starts at `start` or later, left to right, none overlapping the one before;
  // after an empty match the search goes on one character later. A loop over find() checks the
  // text's UTF-8 from its start on every call, so a text with many matches costs their number
  // times its length; this checks it once. Text that is not valid UTF-8 has no match.
  std::vector<Match> find_all(std::string_view text, std::size_t start = 0) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8, kept out of this header
};

}  // namespace kovrin::app
