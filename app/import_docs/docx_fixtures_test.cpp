// Word documents written by real producers (testdata/make_docx_fixtures.sh): LibreOffice's own
// package with a table and a picture, a legacy .doc, pandoc's Office Math.
#include <gtest/gtest.h>

#include <string>

#include "app/import_docs/docx_package.hpp"
#include "app/import_docs/docx_text.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

std::string fixture(std::string_view name) {
  return kovrin::testing::read_file(std::string(KOVRIN_SOURCE_DIR) + "/app/import_docs/testdata/" +
                                    std::string(name));
}

// The text of a package the way the Word import reads it.
std::string text_of(const std::string& bytes) {
  if (auto ok = sniff_ooxml_container(bytes, kWordParseCode, ".docx"); !ok)
    return coded_error_text(ok.error());
  auto archive = open_docx_guarded(bytes);
  if (!archive) return coded_error_text(archive.error());
  const auto xml = read_docx_part_text(*archive, "word/document.xml");
  if (!xml) return "no document.xml";
  const auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
  return extract_docx_text(*xml, rels ? parse_docx_relationships(*rels) : DocxRelationships{});
}

TEST(DocxFixtures, LibreOfficeTableAndPicture) {
  const std::string bytes = fixture("lo_table_picture.docx");
  EXPECT_EQ(text_of(bytes),
            "1. 下列哪个数是质数？\n"
            "甲 | 乙\n"
            "3 | 4\n"
            "如图所示：\n"
            "[图片: image1.png]\n"
            "答案：B");
  auto archive = open_docx_guarded(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(list_docx_media(*archive), std::vector<std::string>{"image1.png"});
  const auto png = read_docx_entry_bytes(*archive, "word/media/image1.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

TEST(DocxFixtures, BrokenRelationshipsLoseOnlyThePlaceholder) {
  EXPECT_EQ(text_of(fixture("broken_rels.docx")),
            "1. 下列哪个数是质数？\n甲 | 乙\n3 | 4\n如图所示：\n答案：B");
}

TEST(DocxFixtures, LegacyDocIsRefusedByTheSniff) {
  const std::string bytes = fixture("legacy.doc");
  ASSERT_TRUE(bytes.starts_with("\xD0\xCF\x11\xE0"));  // a compound file, as Word 97 wrote
  EXPECT_EQ(text_of(bytes),
            "E-CMD-IMPORT-WORD_PARSE: .docx 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML "
            "容器），文件可能已损坏或被改名；若是旧版 .doc/.xls，请在 Office 中另存为对应 x "
            "格式后重试");
}

// pandoc from "$x^2$ $\frac12$ $\sqrt[3]{x}$ $\sum_{i=1}^n i$": a superscript, a fraction, a
// radical with degree and a sum with both limits.
// LibreOffice rewrites the same formulas in its own Office Math markup.
TEST(DocxFixtures, PandocAndLibreOfficeMath) {
  for (const char* name : {"pandoc_math.docx", "lo_math.docx"})
    EXPECT_EQ(text_of(fixture(name)),
              "Math: $x^{2}$ $\\frac{1}{2}$ $\\sqrt[3]{x}$ $\\sum_{i=1}^{n}i$")
        << name;
}

}  // namespace
}  // namespace kovrin::app
