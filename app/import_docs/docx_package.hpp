// Reading a Word package (.docx): the container check by the first bytes, the archive guard
// with the Office limits and its messages, parts as bytes or text, the image relationships of
// the main part, the embedded media, and the text of one run element.
//
//   if (auto ok = sniff_ooxml_container(bytes, kWordParseCode, ".docx"); !ok) return ok.error();
//   auto archive = open_docx_guarded(bytes);               // opened once, every entry checked
//   auto xml = read_docx_part_text(*archive, "word/document.xml");
//   auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
//   DocxRelationships map = rels ? parse_docx_relationships(*rels) : DocxRelationships{};
//
// Failures are application errors of the code the caller names (the Word code for the archive):
// the error app_error_from_message reads from the text "CODE: " + a Chinese detail.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import_docs/zip_guard.hpp"

namespace kovrin::xml {
class Reader;
}

namespace kovrin::app {

inline constexpr std::string_view kWordParseCode = "E-CMD-IMPORT-WORD_PARSE";
inline constexpr std::string_view kWordLogTarget = "kovrin_local_lib::import::word";

// Relationship id (rId5) → image file name (image1.png), image relationships only.
using DocxRelationships = std::map<std::string, std::string, std::less<>>;

// Accepts a file whose first four bytes are the zip local-header signature and that does not
// start with "%PDF-"; else the refusal with `code` and `extension` (".docx", ".xlsx").
std::expected<void, AppError> sniff_ooxml_container(std::string_view first_bytes,
                                                    std::string_view code,
                                                    std::string_view extension);

// The Word error of a guard failure under the Office limits (code kWordParseCode).
AppError docx_guard_failure_error(const ZipGuardFailure& failure);

// Opens the whole .docx in memory (which must outlive the archive) and runs the archive guard
// with kOfficeZipLimits; the guarded archive then serves the part reads.
std::expected<ZipArchive, AppError> open_docx_guarded(std::string_view bytes);

// The guard alone: success or the failure; the archive is dropped.
std::expected<void, AppError> read_docx_entries_guarded(std::string_view bytes);

// An entry of exactly this name, decompressed with its CRC-32 checked; none when missing or
// broken. The text variant also needs valid UTF-8.
std::optional<std::string> read_docx_entry_bytes(const ZipArchive& archive, std::string_view name);
std::optional<std::string> read_docx_part_text(const ZipArchive& archive, std::string_view name);

// The image relationships of `word/_rels/document.xml.rels`; what stands before a fault of the
// XML is kept.
DocxRelationships parse_docx_relationships(std::string_view rels_xml);

// The names under word/media/ (prefix removed, no deeper folders), in ascending byte order,
// duplicates kept.
std::vector<std::string> list_docx_media(const ZipArchive& archive);

// The text of the run element whose start tag the reader has just given, up to its end tag `t`
// (or the end of input): text, CDATA ignored, character references and the five predefined
// entities resolved, other entities skipped with a warning. Nothing is trimmed.
std::string read_text_run(xml::Reader& reader);

}  // namespace kovrin::app
