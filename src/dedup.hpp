// Text forms for duplicate detection: the comparison form of a question text, its digit
// signature and its character trigrams. The content hash is fnv1a64_hex from base/hash.hpp.
//
//   std::string key = kovrin::normalize_dedup_text("Ａ，Ｂ\u3002");  // "a,b."
//   std::string sig = kovrin::digit_signature(key);                  // "" (no digits)
//
// All functions are pure and never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"  // fnv1a64_hex: the content hash stored beside these forms

namespace kovrin {

// The comparison form: NFKC, then White_Space, U+200B..U+200D and U+FEFF dropped, curly
// quotes made straight, the ideographic full stop and the full-width ! , : ; ? made ASCII,
// and ASCII capitals lowered (other capitals stay). Invalid UTF-8 becomes U+FFFD.
std::string normalize_dedup_text(std::string_view text);

// `text` without the spans from `open` to the next `close` that is not directly followed by an
// ASCII letter. Spans do not nest; an `open` without such a close stays with all that follows.
std::string strip_delimited(std::string_view text, std::string_view open, std::string_view close);

// The runs of ASCII digits outside solutions, \iffalse … \fi and [ … ] spans, sorted as texts
// and joined with ","; empty when there are none. Pass the comparison form.
std::string digit_signature(std::string_view text);

// The distinct three-character pieces of `text`, in the order of their first occurrence;
// empty for fewer than three characters. Pass the comparison form.
std::vector<std::string> char_trigrams(std::string_view text);

}  // namespace kovrin
