// Small routines that each serve one command flow elsewhere: the AI key pool, backup pruning,
// semantic duplicate detection, image lookup during import, Excel rows and the fallback-model
// settings. None keeps state between calls; all run on the caller's thread.
//
//   auto keys = kovrin::app::parse_key_pool_lines("sk-1\r\n  sk-2 \n\nsk-1\n");  // sk-1, sk-2
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ai/fallback_model.hpp"
#include "app/db/sqlite.hpp"

namespace kovrin::app {

// The keys of a key-pool text, one a line: lines trimmed, blank lines skipped, later copies
// of a key (compared byte for byte) dropped; in the order of the text.
std::vector<std::string> parse_key_pool_lines(std::string_view text);

// One backup in the list that backup pruning works on.
struct BackupEntry {
  bool sound = true;  // false only when the file's bytes are not valid UTF-8
  std::filesystem::path path{};
};

// Decides whether `entry` stays in the pruning's list. A sound entry stays. An unsound one is
// moved to the corrupt folder by quarantine_corrupt_file(root, question_id, stem of its file
// name) and leaves the list; when the move fails, a warning is logged and it stays.
bool log_backup_quarantine_failure(const std::filesystem::path& root, std::string_view question_id,
                                   const BackupEntry& entry);

struct QuestionToPrepare {
  std::string question_id{};
  std::string body{};
};

struct PreparedQuestion {
  std::string question_id{};
  std::string body{};       // trimmed
  std::string body_hash{};  // FNV-1a 64 of the trimmed body, 16 lower-case hex digits
  std::optional<std::vector<float>> embedding{};  // the cached vector, if one matched
  bool operator==(const PreparedQuestion&) const = default;
};

// For each question in order: trims its body, hashes it and looks up its cached embedding
// for this provider and model. Fails with the first failing lookup's text, giving nothing else.
std::expected<std::vector<PreparedQuestion>, std::string> semantic_dedup_body_hashes(
    const std::vector<QuestionToPrepare>& questions, Connection& index_db,
    std::string_view provider_ident, std::string_view model);

// The files <folder>/<stem>.<extension> that exist as regular files (links followed), in the
// order of the extensions, found one at a time so a caller may stop at any match. Files that
// cannot be looked at are passed over.
class AssetSearch {
 public:
  AssetSearch(std::filesystem::path folder, std::string stem, std::vector<std::string> extensions);
  std::optional<std::filesystem::path> next();
  std::vector<std::filesystem::path> rest();  // every remaining match

 private:
  std::filesystem::path folder_;
  std::string stem_;
  std::vector<std::string> extensions_;
  std::size_t pos_ = 0;
};

AssetSearch find_asset_with_extension(const std::filesystem::path& folder, std::string_view stem,
                                      const std::vector<std::string>& extensions);

// One worksheet cell as the workbook reader gives it.
struct CellEmpty {};
struct CellDateTime {
  double serial = 0;  // the serial day number as stored
};
struct CellDateTimeIso {
  std::string text{};
};
struct CellDurationIso {
  std::string text{};
};
enum class CellError { Div0, NotAvailable, Name, Null, Num, Ref, Value, GettingData };
using WorksheetCell = std::variant<CellEmpty, std::int64_t, double, std::string, bool, CellDateTime,
                                   CellDateTimeIso, CellDurationIso, CellError>;

// One trimmed display text per cell, in order: integers in decimal; decimals and date serials
// in the shortest form that reads back the same, never with an exponent, "3" for 3.0, "-0",
// "NaN", "inf", "-inf"; texts as they are; "true"/"false"; the error codes ("#N/A", ...);
// "" for an empty cell.
std::vector<std::string> excel_row_cell_texts(const std::vector<WorksheetCell>& cells);

// Checks every entry with check_fallback_model_entry, in order; the first failure gives
// "第 <position from 1> 条：<failure>" and nothing else.
std::expected<std::vector<FallbackModel>, std::string> map_fallback_model_entries(
    const std::vector<FallbackModel>& entries);

}  // namespace kovrin::app
