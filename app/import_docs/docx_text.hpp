// The text of a Word document's main part: one line per paragraph, a table row as one line of
// its cells joined by " | ", formulas as $LaTeX$ and pictures as "[图片: name]".
//
//   std::string text = extract_docx_text(*document_xml, relationships);
//
// Only elements named t give text (deleted text and field instructions do not); a tab element
// gives one blank, a line break nothing; blank paragraphs leave no line. A fault in the XML
// ends the text there, keeping what came before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/import_docs/docx_package.hpp"

namespace kovrin::xml {
struct Event;
}

namespace kovrin::app {

std::string extract_docx_text(std::string_view document_xml,
                              const DocxRelationships& relationships);

// For a blip element: "[图片: " + file name + "]" when its first resolvable embed attribute
// names a relationship of the map; else none.
std::optional<std::string> word_image_placeholder(const xml::Event& element,
                                                  const DocxRelationships& relationships);

}  // namespace kovrin::app
