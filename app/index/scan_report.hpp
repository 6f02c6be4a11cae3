// The result of one indexing pass over a library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::app {

struct ScanReport {
  std::uint64_t count = 0;
  std::uint64_t skipped = 0;
  std::uint64_t duplicate_id = 0;
  std::vector<std::string> invalid_utf8_files{};
};

}  // namespace kovrin::app
