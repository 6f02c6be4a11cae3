/*
 * Predicts the AI work for a list of files. For each path the extension picks a reader, plain text
 * or Word; the text is then checked for existing question blocks, has its line endings unified and
 * is counted in windows, which are multiplied by the tokens of one window. A path that fails a
 * step is skipped, so the result can be shorter than the input but keeps its order.
 */
#include "app/import_images/window_estimate.hpp"

#include <filesystem>
#include <iterator>

#include "app/import_docs/docx_package.hpp"
#include "app/import_docs/docx_text.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_images/image_refs.hpp"
#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"

namespace kovrin::app {
namespace {

// The order of this table is the order of the keys in the JSON object.
constexpr json::FieldDesc kEstimateFields[] = {
    json::field<&ImportWindowEstimate::file>("file"),
    json::field<&ImportWindowEstimate::window_count>("window_count"),
    json::field<&ImportWindowEstimate::estimated_tokens>("estimated_tokens"),
};
constexpr auto kEstimate =
    json::record<ImportWindowEstimate>("ImportWindowEstimate", kEstimateFields);

std::optional<std::string> read_whole(const std::string& path) {
  // A file the teacher picked: a link is followed to it, a database is never read.
  auto bytes = read_file_bytes(path, Links::follow);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The part after the last dot, ASCII lower-cased; none for no dot, a leading dot only, or bytes
// that are not UTF-8.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<std::string> docx_text(const std::string& path) {
  const auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  auto archive = open_docx_guarded(*bytes);
  if (!archive) return std::nullopt;
  const auto xml = read_docx_part_text(*archive, "word/document.xml");
  if (!xml) return std::nullopt;
  // Relationships are optional: without them the text is still extracted, using an empty table.
  // The main part is not, and its absence ends the reading.
  const auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
  const std::string text =
      extract_docx_text(*xml, rels ? parse_docx_relationships(*rels) : DocxRelationships{});
  // Pictures must be in Markdown form before counting, as the shorter notation can change the
  // number of windows.
  return normalize_image_refs_to_markdown(text);
}

}  // namespace

constinit const json::Type<std::vector<ImportWindowEstimate>> kImportWindowEstimatesJson =
    json::list_of(kEstimate);

std::vector<ImportWindowEstimate> estimate_import_windows_for_files(
    const std::vector<std::string>& paths, const std::optional<Provider>& provider,
    const std::optional<std::string>& model) {
  // Provider and model both have to be given; with either one missing the ordinary 4000 tokens
  // apply.
  const bool mimo = provider && model && is_mimo_window_model(*provider, *model);
  const std::uint64_t per_window = mimo ? kMimoTokensPerWindow : TOKENS_PER_WINDOW;
  std::vector<ImportWindowEstimate> rows;
  for (const std::string& path : paths) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto ext = extension_of(name);
    if (!ext) continue;
    std::optional<std::string> text;
    if (*ext == "md" || *ext == "txt" || *ext == "tex" || *ext == "kvq") {
      text = read_whole(path);
      if (text && !is_valid_utf8(*text)) text.reset();
    } else if (*ext == "docx") {
      text = docx_text(path);
    }
    if (!text) continue;
    // Comments are blanked first, so a question block that is commented out does not drop the
    // file.
    if (blank_tex_comments(*text).find("\\begin{question}") != std::string::npos) continue;
    // The AI structuring sees the cleaned text.
    const std::string lf = normalize_line_endings(*text);
    const std::uint64_t windows = count_ai_windows(
        lf, provider, model ? std::optional<std::string_view>(*model) : std::nullopt);
    // Falls back to the path as given when the name is not UTF-8. Three windows at 4096 tokens
    // give 12288.
    rows.push_back({.file = !name.empty() && is_valid_utf8(name) ? name : path,
                    .window_count = windows,
                    .estimated_tokens = windows * per_window});
  }
  return rows;
}

}  // namespace kovrin::app
