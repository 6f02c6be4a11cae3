// The Word text benchmark's driver (bench/docx_text_bench.sh): reads one .docx the way the
// Word import does (container check, archive guard over every entry, main part, relationships,
// text extraction with formulas and picture placeholders) and prints the size of the text.
//
//   kovrin_docx_text doc.docx        → "lines 12000 bytes 834512"
#include "app/import_docs/docx_text.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/import_docs/docx_package.hpp"

int main(int argc, char** argv) {
  using namespace kovrin::app;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovrin_docx_text DOC.docx\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (auto ok = sniff_ooxml_container(bytes, kWordParseCode, ".docx"); !ok) {
    std::fprintf(stderr, "%s\n", coded_error_text(ok.error()).c_str());
    return 1;
  }
  auto archive = open_docx_guarded(bytes);
  if (!archive) {
    std::fprintf(stderr, "%s\n", coded_error_text(archive.error()).c_str());
    return 1;
  }
  const auto xml = read_docx_part_text(*archive, "word/document.xml");
  if (!xml) {
    std::fprintf(stderr, "no word/document.xml\n");
    return 1;
  }
  const auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
  const std::string text =
      extract_docx_text(*xml, rels ? parse_docx_relationships(*rels) : DocxRelationships{});
  std::size_t lines = text.empty() ? 0 : 1;
  for (const char c : text) lines += c == '\n';
  std::printf("lines %zu bytes %zu\n", lines, text.size());
  return 0;
}
