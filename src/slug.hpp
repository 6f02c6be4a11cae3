// Small text forms shared by exam and handout code: URL-style slugs, base-36 numbers, plain
// text made safe for LaTeX, and two UTC renderings of a Unix time.
//
//   std::string s = kovrin::slugify("Mid Term");            // "mid-term"
//   std::string t = kovrin::format_rfc3339_utc(1700000000);  // "2023-11-14T22:13:20Z"
//
// All functions are pure and never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovrin {

// Every character (Unicode scalar value; an invalid byte counts as one) becomes one output
// character: a-z and 0-9 stay, A-Z are lowered, anything else becomes "-"; then runs of "-"
// collapse to one and leading and trailing "-" go. The result holds only [a-z0-9-], never
// starts or ends with "-", and may be empty.
std::string slugify(std::string_view text);

// `n` in base 36 with digits 0-9a-z, most significant first, no leading zeros ("0" for 0).
std::string to_base36(std::uint64_t n);

// Plain text as LaTeX text: CR LF becomes LF first; LF is written as "\\", the characters
// # $ % & _ { } get a leading backslash, \ ^ ~ become \textbackslash{}, \textasciicircum{},
// \textasciitilde{}; tab is kept; every other character below U+0020 is dropped.
std::string escape_latex_text(std::string_view text);

// `seconds` since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian
// calendar; the year has at least four digits).
std::string format_rfc3339_utc(std::uint64_t seconds);

// The same instant without separators: "YYYYMMDDTHHMMSSZ".
std::string format_compact_utc(std::uint64_t seconds);

}  // namespace kovrin
