// The rows of a command-table dump or of its golden file: every non-empty line that is not a
// '#' comment, so a golden file can explain itself.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app::test_support {

inline std::vector<std::string> table_lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

}  // namespace kovrin::app::test_support
