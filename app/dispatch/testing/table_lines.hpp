// The rows of a command-table dump or of its golden file: every non-empty line that is not a
// '#' comment, so a golden file can explain itself.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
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

// A table's dump against its golden file, which holds `rows` rows: row by row, so that a drift
// names its command.
inline void expect_same_rows(std::string_view dump, std::string_view golden, std::size_t rows) {
  const auto want = table_lines(golden);
  ASSERT_EQ(want.size(), rows);
  const auto got = table_lines(dump);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

}  // namespace kovrin::app::test_support
