// Office Math (OMML) to LaTeX, in one pass over the XML events of an m:oMath element.
//
//   // the reader has just given the start tag m:oMath
//   std::string latex = omml_to_latex(reader, "oMath");   // "x^{2}", "\\frac{1}{2}", ...
//
// Delimiters become \left( … \right), fractions \frac, radicals \sqrt, scripts ^{} and _{},
// n-ary operators their command with both limits; every other element is transparent (its
// children's output joined) and properties are dropped. Text is copied unescaped.
// Elements nested deeper than kOmmlMaxDepth are not converted but read flat as their text, so
// a crafted document cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovrin::xml {
class Reader;
}

namespace kovrin::app {

inline constexpr std::size_t kOmmlMaxDepth = 256;

// Reads up to and including the end tag whose local name is `end_name` (or the end of input)
// and returns the element's content as LaTeX. Never fails: read errors are passed over.
std::string omml_to_latex(xml::Reader& reader, std::string_view end_name);

// For the start tag of sSup, sSub or sSubSup (`name`): the base with its scripts.
std::string omml_script_to_latex(xml::Reader& reader, std::string_view name);

// The LaTeX operator of an n-ary element's `chr` value; "\\int" for any value not in the table.
std::string_view nary_operator(std::string_view chr);

}  // namespace kovrin::app
