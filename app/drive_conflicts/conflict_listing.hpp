// The list of cloud-drive conflict copies in the open library, and one copy shown beside its
// canonical question file.
//
//   auto overview = kovrin::app::conflict_overview(library);
//   // pairs: {id: "items/a.q/题目 (冲突副本).kvq", baseName: "题目",
//   //         canonicalRel: "items/a.q/题目.kvq", copyRel: …}
//   auto texts = kovrin::app::conflict_texts(library, overview.pairs[0].id);   // {mine, theirs}
//
// Neither changes a file. Every `list_conflicts` walks the whole library again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/index/search_state.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// A copy of a question file or of a question folder.
struct DirConflict {
  std::string id;                            // the copy relative to the root, "/" separators
  std::string base_name;                     // `baseName`
  std::optional<std::string> canonical_rel;  // `canonicalRel`: null when the partner is missing
  std::string copy_rel;                      // `copyRel`, equal to `id`
  friend bool operator==(const DirConflict&, const DirConflict&) = default;
};

// A copy of a media file.
struct AssetConflict {
  std::string id;
  std::optional<std::string> canonical_rel;  // null when the canonical file is missing
  std::string copy_rel;
  std::string file_name;                // the canonical file's name
  std::optional<std::string> mine_abs;  // the canonical file's absolute path
  std::string theirs_abs;               // the copy's absolute path
  std::optional<std::uint64_t> mine_size;
  std::uint64_t theirs_size = 0;  // 0 when the copy's size cannot be read
  friend bool operator==(const AssetConflict&, const AssetConflict&) = default;
};

struct ConflictOverview {
  std::vector<DirConflict> pairs;    // question-file copies whose canonical file exists
  std::vector<DirConflict> orphans;  // question-file copies without one
  std::vector<AssetConflict> assets;
  std::vector<DirConflict> dirs;  // question-folder copies
  friend bool operator==(const ConflictOverview&, const ConflictOverview&) = default;
};

// Walks the library at `root` for the three kinds of copies, each list in walk order.
ConflictOverview conflict_overview(const std::filesystem::path& root);

// {"pairs":[…],"orphans":[…],"assets":[…],"dirs":[…]}, keys of each entry in field order,
// missing values as null.
std::string conflict_overview_json(const ConflictOverview& overview);

// A copy's text and its canonical question file's text.
struct ConflictTexts {
  std::optional<std::string> mine;  // null when there is no canonical file or it cannot be read
  std::string theirs;
};

// The texts of copy `id`. Fails with the E-CMD-IO error of the path guard's refusal (of the id,
// or of a link on the way to the copy) or of "读副本失败 {id}：{error}" when the copy cannot be
// read as UTF-8. The canonical file is read through the same guard; a refused or failed read
// leaves `mine` null.
std::expected<ConflictTexts, AppError> conflict_texts(const std::filesystem::path& root,
                                                      std::string_view id);

// The commands: the library is the one whose index `state` holds (E-CMD-LOCK for a poisoned
// lock, E-CMD-IO "题库尚未加载" without one); the lock is held until the reply is built.
std::expected<json::Value, AppError> list_conflicts(SearchState& state);
// Reply {"mine": text or null, "theirs": text}.
std::expected<json::Value, AppError> get_conflict(SearchState& state, std::string_view id);

}  // namespace kovrin::app
