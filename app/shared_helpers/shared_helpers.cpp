/*
 * Turns raw input such as key text, backup entries, question bodies, worksheet cells and model
 * entries into cleaned values for the callers. The two batch routines that can fail stop at the
 * first error, so a caller gets either the whole list or one message. Question preparation depends
 * on load_cached_embedding, which it gives the hash of the trimmed body. AssetSearch holds a
 * position that only moves forward, so a new pass needs a new search.
 */
#include "app/shared_helpers/shared_helpers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "app/library/quarantine.hpp"
#include "app/shared_helpers/embedding_lookup.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

std::vector<std::string> parse_key_pool_lines(std::string_view text) {
  std::vector<std::string> keys;
  // Holds views, not copies, so the characters they point to must outlive the loop.
  std::set<std::string_view> seen;
  for (std::string_view line : split_lines(text)) {
    std::string_view key = trim(line);
    // insert reports false for a key already present, so the first copy keeps its place: lines b,
    // a, b give b, a.
    if (key.empty() || !seen.insert(key).second) continue;
    keys.emplace_back(key);
  }
  return keys;
}

namespace {

// The file stem as the backup names use it: "..", names without a dot and names whose only
// dot leads are whole; others are cut before their last dot.
std::string backup_stem(const fs::path& path) {
  // A path without a file name, like a name that is not valid UTF-8, gives an empty stem, which
  // the caller still passes on.
  if (!path.has_filename()) return "";
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return "";
  if (name == "..") return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  // "a.tar.gz" gives "a.tar", while ".json" has already been returned whole.
  return name.substr(0, dot);
}

}  // namespace

// The result means "keep in the list", not "succeeded": a successful move returns false, and a
// failed one returns true so that the entry is not lost from the list while its file is still
// there.
bool log_backup_quarantine_failure(const fs::path& root, std::string_view question_id,
                                   const BackupEntry& entry) {
  if (entry.sound) return true;
  const std::string stem = backup_stem(entry.path);
  auto moved = quarantine_corrupt_file(root, question_id, stem);
  if (moved) return false;
  log_warn("kovrin_local_lib::save",
           fmt::format("[prune_question_backups] quarantine 失败：{}", moved.error().message),
           {{"question_id", std::string(question_id)}, {"timestamp", stem}});
  return true;
}

std::expected<std::vector<PreparedQuestion>, std::string> semantic_dedup_body_hashes(
    const std::vector<QuestionToPrepare>& questions, Connection& index_db,
    std::string_view provider_ident, std::string_view model) {
  std::vector<PreparedQuestion> out;
  out.reserve(questions.size());
  for (const auto& q : questions) {
    PreparedQuestion p;
    p.question_id = q.question_id;
    p.body = std::string(trim(q.body));
    // Hashing comes after trimming, so white space around a body does not change the lookup key.
    // Rows stored under a hash of the untrimmed text would not be found.
    p.body_hash = fnv1a64_hex(p.body);
    auto cached =
        load_cached_embedding(index_db, q.question_id, provider_ident, model, p.body_hash);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // On a miss this is empty, and the question is still added, so the output lines up with the
    // input index by index.
    p.embedding = std::move(*cached);
    out.push_back(std::move(p));
  }
  return out;
}

AssetSearch::AssetSearch(fs::path folder, std::string stem, std::vector<std::string> extensions)
    : folder_(std::move(folder)), stem_(std::move(stem)), extensions_(std::move(extensions)) {}

std::optional<fs::path> AssetSearch::next() {
  while (pos_ < extensions_.size()) {
    // The position advances before the file is tested, so each extension is tried once and the
    // next call resumes after it. With png, jpg, svg and only the last two present, the first call
    // returns the jpg file and the second the svg file.
    fs::path candidate = folder_ / (stem_ + "." + extensions_[pos_++]);
    // Passing an error code keeps status from throwing, so a candidate that cannot be examined is
    // skipped and the search goes on.
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);  // follows links
    if (!ec && fs::is_regular_file(st)) return candidate;
  }
  return std::nullopt;
}

// Uses up the search: matches already taken through next() are not repeated, and a second call
// returns an empty list.
std::vector<fs::path> AssetSearch::rest() {
  std::vector<fs::path> out;
  while (auto p = next()) out.push_back(std::move(*p));
  return out;
}

AssetSearch find_asset_with_extension(const fs::path& folder, std::string_view stem,
                                      const std::vector<std::string>& extensions) {
  return AssetSearch(folder, std::string(stem), extensions);
}

namespace {

std::string decimal_text(double v) {
  // NaN and infinity are handled first, since to_chars would spell NaN in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest text that reads back as v.
  char buf[512];
  // Without an exponent the longest doubles need fewer than 330 characters, so 512 always suffices
  // and the error code needs no check. 1e21 is written as 1 followed by 21 zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view error_text(CellError e) {
  switch (e) {
    case CellError::Div0:
      return "#DIV/0!";
    case CellError::NotAvailable:
      return "#N/A";
    case CellError::Name:
      return "#NAME?";
    case CellError::Null:
      return "#NULL!";
    case CellError::Num:
      return "#NUM!";
    case CellError::Ref:
      return "#REF!";
    case CellError::Value:
      return "#VALUE!";
    case CellError::GettingData:
      return "#DATA!";
  }
  return "";
}

// std::visit needs a match for every alternative of WorksheetCell, so a new cell kind needs an
// overload here. bool has its own, which keeps true from being converted to a number and shown as
// "1".
struct CellText {
  std::string operator()(CellEmpty) const { return {}; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return decimal_text(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const CellDateTime& v) const { return decimal_text(v.serial); }
  std::string operator()(const CellDateTimeIso& v) const { return v.text; }
  std::string operator()(const CellDurationIso& v) const { return v.text; }
  std::string operator()(CellError v) const { return std::string(error_text(v)); }
};

}  // namespace

std::vector<std::string> excel_row_cell_texts(const std::vector<WorksheetCell>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  // The text made by visit is a temporary that lives until the end of this statement, long enough
  // for emplace_back to copy the trimmed part.
  for (const auto& c : cells) out.emplace_back(trim(std::visit(CellText{}, c)));
  return out;
}

std::expected<std::vector<FallbackModel>, std::string> map_fallback_model_entries(
    const std::vector<FallbackModel>& entries) {
  std::vector<FallbackModel> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto checked = check_fallback_model_entry(entries[i]);
    if (!checked) return std::unexpected(fmt::format("第 {} 条：{}", i + 1, checked.error()));
    // The output holds what the check returned, not the input entry. A failure at index 2 is
    // reported as entry 3.
    out.push_back(std::move(*checked));
  }
  return out;
}

}  // namespace kovrin::app
