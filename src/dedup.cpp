/*
 * Reduces question texts to forms that can be compared for duplicates. normalize_dedup_text folds
 * spelling variants into one text, which the signature and trigram functions expect as their
 * input. digit_signature relies on strip_delimited to cut spans before it gathers digits, and
 * char_trigrams slices by character rather than by byte. The functions share no state between
 * calls.
 */
#include "src/dedup.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"

namespace kovrin {

namespace {

// NFKC straight from UTF-8 to UTF-8. ICU fails only when its data is missing, which the
// build rules out; the input is then returned as it is rather than losing it.
std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                      nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string normalize_dedup_text(std::string_view text) {
  // NFKC comes first so that the switch and the lowering see folded characters: "Ａ" is already "A"
  // by then and leaves as "a".
  const std::string n = nfkc(text);
  std::string out;
  out.reserve(n.size());
  std::size_t pos = 0;
  while (pos < n.size()) {
    const char32_t cp = decode_utf8(n, pos);
    if (is_white_space(cp)) continue;
    switch (cp) {
      case 0x200B:
      case 0x200C:
      case 0x200D:
      case 0xFEFF:
        continue;
      case 0x2018:
      case 0x2019:
        out.push_back('\'');
        continue;
      case 0x201C:
      case 0x201D:
        out.push_back('"');
        continue;
      case 0x3002:
        out.push_back('.');
        continue;
      // NFKC already turns the full-width marks from here on into ASCII; these cases count when
      // nfkc handed back its input.
      case 0xFF01:
        out.push_back('!');
        continue;
      case 0xFF0C:
        out.push_back(',');
        continue;
      case 0xFF1A:
        out.push_back(':');
        continue;
      case 0xFF1B:
        out.push_back(';');
        continue;
      case 0xFF1F:
        out.push_back('?');
        continue;
      default:
        break;
    }
    if (cp >= U'A' && cp <= U'Z') {
      out.push_back(static_cast<char>(cp - U'A' + U'a'));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string strip_delimited(std::string_view text, std::string_view open, std::string_view close) {
  auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    // An empty `open` would match at 0 for ever, so it counts as not found and the text is kept
    // whole.
    const std::size_t o = open.empty() ? std::string_view::npos : rest.find(open);
    if (o == std::string_view::npos) break;
    out.append(rest.substr(0, o));
    std::size_t from = o + open.size();
    std::size_t end = std::string_view::npos;
    while (!close.empty()) {
      const std::size_t c = rest.find(close, from);
      if (c == std::string_view::npos) break;
      const std::size_t after = c + close.size();
      // In "\fill 8\fi y" the first "\fi" is followed by "l" and skipped; the search goes on
      // behind it to the second.
      if (after == rest.size() || !is_ascii_letter(rest[after])) {
        end = after;
        break;
      }
      from = after;
    }
    if (end == std::string_view::npos) {
      out.append(rest.substr(o));
      return out;
    }
    rest.remove_prefix(end);
  }
  out.append(rest);
  return out;
}

std::string digit_signature(std::string_view text) {
  std::string t = strip_delimited(text, "\\begin{solution}", "\\end{solution}");
  t = strip_delimited(t, "\\iffalse", "\\fi");
  t = strip_delimited(t, "[", "]");
  std::vector<std::string_view> runs;
  // The runs are views into `t`, so `t` must stay unchanged until they are joined.
  const std::string_view v = t;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    runs.push_back(v.substr(start, i - start));
  }
  // Sorting makes the order of numbers in the text irrelevant, and repeats stay: "10 9 10" gives
  // "10,10,9".
  std::sort(runs.begin(), runs.end());
  std::string out;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k != 0) out.push_back(',');
    out.append(runs[k]);
  }
  return out;
}

std::vector<std::string> char_trigrams(std::string_view text) {
  const std::vector<std::size_t> at = char_offsets(text);
  std::vector<std::string> out;
  // Three characters have four offsets, the last being the end of the text; "abc" gives 0, 1, 2, 3
  // and so one piece.
  if (at.size() < 4) return out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i + 3 < at.size(); ++i) {
    const std::string_view piece = text.substr(at[i], at[i + 3] - at[i]);
    if (seen.insert(piece).second) out.emplace_back(piece);
  }
  return out;
}

}  // namespace kovrin
