// How much AI work importing some files will cause, told to the interface beforehand: one row
// per file that can be read and still needs AI structuring, with its number of AI windows and
// the tokens they are estimated to cost.
//
//   for (const auto& row : estimate_import_windows_for_files(paths, provider, model))
//     rows.push_back(row);   // {"file":"卷一.docx","window_count":3,"estimated_tokens":12000}
//
// Text files (md, txt, tex, kvq) are read as UTF-8, Word documents through the Word reader;
// other files, unreadable or broken ones and texts that already hold question blocks give no
// row. Never fails; reads files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}  // namespace kovrin::json

namespace kovrin::app {

struct ImportWindowEstimate {
  std::string file;
  std::uint64_t window_count = 0;
  std::uint64_t estimated_tokens = 0;

  friend bool operator==(const ImportWindowEstimate&, const ImportWindowEstimate&) = default;
};

// The command's reply: an array of objects with exactly "file", "window_count" and
// "estimated_tokens", in that order.
extern const json::Type<std::vector<ImportWindowEstimate>> kImportWindowEstimatesJson;

// Tokens one AI window is estimated at: 4000, or 4096 for the question-anchored window model.
inline constexpr std::uint64_t TOKENS_PER_WINDOW = 4000;
inline constexpr std::uint64_t kMimoTokensPerWindow = 4096;

// The rows of the paths that give one, in the order of the paths.
std::vector<ImportWindowEstimate> estimate_import_windows_for_files(
    const std::vector<std::string>& paths, const std::optional<Provider>& provider,
    const std::optional<std::string>& model);

}  // namespace kovrin::app
