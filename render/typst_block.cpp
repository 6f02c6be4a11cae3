#include "render/typst_block.hpp"

#include <array>
#include <limits>

#include "base/text.hpp"
#include "render/translate_internal.hpp"

namespace kovrin::render {

namespace {

constexpr std::array<std::string_view, 24> kBannedTokens = {
    "#include", "#image",   "#read",  "#bibliography", "#csv",          "#json",
    "#yaml",    "#toml",    "#xml",   "#plugin",       "#import",       "#sys",
    "plugin(",  "include(", "image(", "read(",         "bibliography(", "csv(",
    "json(",    "yaml(",    "toml(",  "xml(",          "import(",       "$$",
};

constexpr std::size_t kMaxLoops = 4;
constexpr std::int64_t kIntLiteralLimit = 10000;
constexpr std::size_t kMaxAssetNameChars = 64;
constexpr std::size_t kMaxWidthNumberChars = 8;

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) noexcept { return internal::is_ascii_letter(c); }
bool is_alnum(unsigned char c) noexcept { return is_digit(c) || is_letter(c); }
bool is_all_digits(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::unexpected<TranslateError> refuse_block(std::string_view reason) {
  return std::unexpected(disallowed_typst_block_error(reason));
}
std::unexpected<TranslateError> refuse_asset(std::string_view reason) {
  return std::unexpected(invalid_asset_reference_error(reason));
}

std::size_t count_non_overlapping(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// "0x1F", "0b101", "0o7" standing on their own, and exponent forms such as "1e5" or "2.5e-3"
// (a digit run after a letter, as in the identifier "x1e5", is not a number).
bool has_int_notation(std::string_view code) {
  const std::size_t n = code.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(code[i]);
    if (c == '0' && i + 2 < n) {
      const char r = code[i + 1];
      const bool radix = r == 'b' || r == 'B' || r == 'o' || r == 'O' || r == 'x' || r == 'X';
      if (radix && is_alnum(static_cast<unsigned char>(code[i + 2]))) {
        if (i == 0) return true;
        const auto before = static_cast<unsigned char>(code[i - 1]);
        if (before != '_' && !is_alnum(before)) return true;
      }
    }
    if ((c == 'e' || c == 'E') && i > 0 && is_digit(static_cast<unsigned char>(code[i - 1]))) {
      bool exponent = false;
      if (i + 1 < n && is_digit(static_cast<unsigned char>(code[i + 1]))) {
        exponent = true;
      } else if (i + 2 < n && (code[i + 1] == '+' || code[i + 1] == '-') &&
                 is_digit(static_cast<unsigned char>(code[i + 2]))) {
        exponent = true;
      }
      if (exponent) {
        std::size_t j = i - 1;  // on the digit before the "e"
        while (j > 0 && (is_digit(static_cast<unsigned char>(code[j - 1])) || code[j - 1] == '_'))
          --j;
        if (j == 0 || !is_letter(static_cast<unsigned char>(code[j - 1]))) return true;
      }
    }
  }
  return false;
}

std::expected<void, TranslateError> check_int_literals(std::string_view code) {
  IntLiteralScan scan;
  std::size_t pos = 0;
  while (pos < code.size()) {
    const char32_t c = decode_utf8(code, pos);
    if (c >= U'0' && c <= U'9') {
      scan.pending.push_back(static_cast<char>(c));
      continue;
    }
    if (c == U'_' && !scan.pending.empty()) {
      scan.pending.push_back('_');
      continue;
    }
    if (auto ok = flush_int_literal(scan); !ok) return ok;
    if (c == U'*') {
      if (scan.previous) scan.multiply = true;
    } else if (!is_white_space(c)) {
      scan.previous.reset();
    }
  }
  return flush_int_literal(scan);
}

// Equal counts of "[" and "]", and no "[" nested deeper than the bound.
bool brackets_acceptable(std::string_view code) {
  std::size_t open = 0;
  std::size_t close = 0;
  std::size_t depth = 0;
  for (char c : code) {
    if (c == '[') {
      ++open;
      if (++depth > kMaxTypstBracketDepth) return false;
    } else if (c == ']') {
      ++close;
      if (depth > 0) --depth;
    }
  }
  return open == close;
}

}  // namespace

std::expected<void, TranslateError> flush_int_literal(IntLiteralScan& scan) {
  bool has_digit = false;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : scan.pending) {
    if (c == '_') continue;
    has_digit = true;
    const int d = c - '0';
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  if (!has_digit) return {};
  scan.pending.clear();
  if (scan.previous && scan.multiply) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(*scan.previous, value, &product))
      return refuse_block("budget_int_literal");
    value = product;
  }
  if (value >= kIntLiteralLimit) return refuse_block("budget_int_literal");
  scan.previous = value;
  scan.multiply = false;
  return {};
}

std::expected<void, TranslateError> check_kvqtypst_block(std::string_view code) {
  code = trim(code);
  if (code.empty()) return refuse_block("empty");
  if (utf8_char_count(code) > kMaxTypstBlockChars) return refuse_block("too_long");
  for (std::string_view token : kBannedTokens)
    if (code.find(token) != std::string_view::npos) return refuse_block(token);
  if (count_non_overlapping(code, "for ") > kMaxLoops) return refuse_block("budget_loop_count");
  if (has_int_notation(code)) return refuse_block("budget_int_notation");
  if (auto ok = check_int_literals(code); !ok) return ok;
  if (!brackets_acceptable(code)) return refuse_block("unbalanced_brackets");
  return {};
}

std::expected<void, TranslateError> check_asset_file_name(std::string_view name) {
  if (utf8_char_count(name) > kMaxAssetNameChars) return refuse_asset("name_too_long");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return refuse_asset("extension");
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "png" && ext != "jpg") return refuse_asset("extension");
  const std::string_view stem = name.substr(0, dot);
  if (stem.empty()) return refuse_asset("name_charset");
  const auto lower_or_digit = [](unsigned char c) { return (c >= 'a' && c <= 'z') || is_digit(c); };
  if (!lower_or_digit(static_cast<unsigned char>(stem.front())))
    return refuse_asset("name_charset");
  for (unsigned char c : stem)
    if (!lower_or_digit(c) && c != '-') return refuse_asset("name_charset");
  return {};
}

std::expected<void, TranslateError> check_width_value(std::string_view value) {
  if (value.size() < 2) return refuse_asset("width");
  const std::string_view unit = value.substr(value.size() - 2);
  if (unit != "cm" && unit != "mm" && unit != "pt" && unit != "em") return refuse_asset("width");
  const std::string_view number = value.substr(0, value.size() - 2);
  if (number.empty()) return refuse_asset("width");
  const std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) {
    if (!is_all_digits(number)) return refuse_asset("width");
  } else {
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = number.substr(dot + 1);
    if (whole.empty() || !is_all_digits(whole) || fraction.empty() || !is_all_digits(fraction))
      return refuse_asset("width");
  }
  if (number.size() > kMaxWidthNumberChars) return refuse_asset("width");
  return {};
}

}  // namespace kovrin::render
