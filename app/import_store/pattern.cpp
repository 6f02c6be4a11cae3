#define PCRE2_CODE_UNIT_WIDTH 8
#include "app/import_store/pattern.hpp"

#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kovrin::app {

std::string_view ImportPattern::Match::group(std::string_view text, std::size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return text.substr(groups[i].first, groups[i].second - groups[i].first);
}

ImportPattern::ImportPattern(std::string_view pattern, std::string_view failure_text) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (pattern.find("(?m)") == std::string_view::npos) options |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                        &error, &offset, nullptr);
  if (code_ == nullptr) throw std::logic_error(std::string(failure_text));
}

ImportPattern::~ImportPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<ImportPattern::Match> ImportPattern::find(std::string_view text,
                                                        std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                             data.get(), nullptr);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match m;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return m;
}

}  // namespace kovrin::app
