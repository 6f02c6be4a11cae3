/*
 * Walks the events of the main document part once and gathers text into a paragraph or, inside a
 * table, into a cell. End tags move the gathered text on: a paragraph becomes a line, a cell joins
 * its row, and a row becomes one line. For a run or a formula the shared reader is handed to
 * read_text_run or omml_to_latex, which consume the element's end tag, so the loop goes on behind
 * it.
 */
#include "app/import_docs/docx_text.hpp"

#include <vector>

#include "app/import_docs/docx_math.hpp"
#include "base/text.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {

std::optional<std::string> word_image_placeholder(const xml::Event& element,
                                                  const DocxRelationships& relationships) {
  for (const auto& attr : element.attributes()) {
    if (!attr || xml::local_xml_name(attr->name) != "embed") continue;
    auto value = attr->value();
    // Only an embed whose value can't be decoded is passed over. The first one that decodes
    // settles the result, even when the map doesn't know its id.
    if (!value) continue;
    const auto found = relationships.find(*value);
    if (found == relationships.end()) return std::nullopt;
    return "[图片: " + found->second + "]";
  }
  return std::nullopt;
}

std::string extract_docx_text(std::string_view document_xml,
                              const DocxRelationships& relationships) {
  using xml::EventKind;
  xml::Reader reader(document_xml);
  std::vector<std::string> lines;
  std::string paragraph;
  std::string cell;
  std::vector<std::string> cells;
  bool in_table = false;
  // Evaluated at each use, so text follows in_table as it is at that moment.
  auto target = [&]() -> std::string& { return in_table ? cell : paragraph; };

  for (bool reading = true; reading;) {
    const xml::Event ev = reader.next();
    switch (ev.kind) {
      case EventKind::eof:
      case EventKind::error:
        reading = false;
        break;
      case EventKind::start: {
        const std::string_view name = xml::local_xml_name(ev.name);
        if (name == "t") {
          target() += read_text_run(reader);
        } else if (name == "tc") {
          cell.clear();
        } else if (name == "tr") {
          cells.clear();
        } else if (name == "tbl") {
          in_table = true;
        } else if (name == "blip") {
          if (auto p = word_image_placeholder(ev, relationships)) target() += *p;
        } else if (name == "oMath") {
          // The reference stays good across the conversion, since in_table changes only in this
          // loop. An empty formula still leaves both dollar signs.
          std::string& t = target();
          t += '$';
          t += omml_to_latex(reader, "oMath");
          t += '$';
        }
        break;
      }
      case EventKind::empty: {
        const std::string_view name = xml::local_xml_name(ev.name);
        if (name == "blip") {
          if (auto p = word_image_placeholder(ev, relationships)) target() += *p;
        } else if (name == "tab") {
          target() += ' ';
        }
        break;
      }
      case EventKind::end: {
        const std::string_view name = xml::local_xml_name(ev.name);
        if (name == "tbl") {
          in_table = false;
        } else if (name == "tr") {
          // Cells count even when empty: two empty ones give " | ", while a row without cells
          // gives no line.
          if (!cells.empty()) {
            std::string row;
            for (std::size_t i = 0; i < cells.size(); ++i) {
              if (i) row += " | ";
              row += cells[i];
            }
            lines.push_back(std::move(row));
          }
          cells.clear();
        } else if (name == "tc") {
          cells.push_back(std::move(cell));
          // A moved-from string has no specified content, so it is cleared before it is filled
          // again.
          cell.clear();
        } else if (name == "p") {
          // Paragraph ends inside a table add no line, which is why two paragraphs in a cell run
          // together as "xy".
          if (!in_table && !is_blank(paragraph)) lines.push_back(std::move(paragraph));
          paragraph.clear();
        }
        break;
      }
      default:
        break;
    }
  }
  // Saves a last paragraph whose end tag never came because the input ended or had a fault.
  if (!is_blank(paragraph)) lines.push_back(std::move(paragraph));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kovrin::app
