// Builders of large or deeply nested question texts for the translator's tests and benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovrin::render::testing {

// `s` written `n` times.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A question file holding only `body` in its question environment.
inline std::string question(std::string_view body) {
  return "\\begin{question}\n" + std::string(body) + "\n\\end{question}\n";
}

}  // namespace kovrin::render::testing
