/*
 * Checks the parts of the package reader that need no real archive: the container sniff, the
 * relationship map and the text of a run. Inputs are short literals, mostly in tables of cases,
 * and run_of puts a reader in the position read_text_run expects. The last two tests capture the
 * log, since a skipped reference shows there and not in the result.
 */
#include "app/import_docs/docx_package.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {
namespace {

TEST(DocxPackage, ContainerSniff) {
  struct Case {
    std::string_view first;
    bool accepted;
  };
  // Literals with an explicit length fix exactly how many bytes are seen: four bytes of signature
  // suffice, three do not.
  const Case cases[] = {
      {std::string_view("PK\x03\x04rest", 8), true},
      {std::string_view("PK\x03\x04", 4), true},
      {std::string_view("PK\x03", 3), false},
      {"", false},
      {"%PDF-1.7", false},
      {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), false},  // legacy .doc, encrypted
      {std::string_view("PK\x05\x06", 4), false},
  };
  for (const auto& c : cases) {
    const auto r = sniff_ooxml_container(c.first, kWordParseCode, ".docx");
    EXPECT_EQ(r.has_value(), c.accepted) << c.first;
  }
  // Code and extension come from the caller, so the Excel import gets its own code and .xlsx in
  // the same sentence.
  const auto r = sniff_ooxml_container("%PDF-", "E-CMD-IMPORT-EXCEL_MAP", ".xlsx");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      coded_error_text(r.error()),
      "E-CMD-IMPORT-EXCEL_MAP: .xlsx 文件内容与扩展名不符（按文件头嗅探不是 ZIP/OOXML "
      "容器），文件可能已损坏或被改名；若是旧版 .doc/.xls，请在 Office 中另存为对应 x 格式后重试");
}

constexpr std::string_view kImage =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr std::string_view kLink =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";

// The extra text goes in after Target, just before the tag closes, and so has to start with a
// blank.
std::string rel(std::string_view id, std::string_view type, std::string_view target,
                std::string_view extra = "") {
  return fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"{}/>", id, type, target,
                     extra);
}

TEST(DocxPackage, Relationships) {
  // Each entry tries one rule: rId2 is no image, rId3 has a backslash, rId4 is external but still
  // listed, rId6 has a prefix and a bare type. The second Type of rId7 can't be decoded and
  // cancels the first, rId8 has no Target, and the second rId1 replaces image1.png by again.png.
  const std::string xml =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">" +
      rel("rId1", kImage, "media/image1.png") + rel("rId2", kLink, "http://e.com/a.png") +
      rel("rId3", kImage, "media\\pic 2.jpeg") +
      rel("rId4", kImage, "http://e.com/x.png", " TargetMode=\"External\"") +
      rel("rId5", kImage, "plain.gif") +
      "<r:Relationship Id=\"rId6\" Type=\"image\" Target=\"a/b.png\"/>" +
      "<Relationship Id=\"rId7\" Type=\"" + std::string(kImage) +
      "\" Type=\"&bad;\" Target=\"c.png\"/>" + "<Relationship Id=\"rId8\" Type=\"" +
      std::string(kImage) + "\"/>" + rel("rId1", kImage, "media/again.png") + "</Relationships>";
  const DocxRelationships expected = {{"rId1", "again.png"},
                                      {"rId3", "pic 2.jpeg"},
                                      {"rId4", "x.png"},
                                      {"rId5", "plain.gif"},
                                      {"rId6", "b.png"}};
  EXPECT_EQ(parse_docx_relationships(xml), expected);
  EXPECT_TRUE(parse_docx_relationships("").empty());
  // A fault ends the reading; what came before stays.
  EXPECT_EQ(parse_docx_relationships("<Relationships>" + rel("rId1", kImage, "media/a.png") +
                                     "</Other>" + rel("rId2", kImage, "media/b.png")),
            (DocxRelationships{{"rId1", "a.png"}}));
}

// Takes the start tag off the reader first, because read_text_run begins with the element's
// content.
std::string run_of(std::string_view xml) {
  xml::Reader reader(xml);
  const auto start = reader.next();
  EXPECT_EQ(start.kind, xml::EventKind::start);
  return read_text_run(reader);
}

TEST(DocxPackage, TextRuns) {
  struct Case {
    std::string_view xml;
    std::string_view text;
  };
  // The unclosed run ends with the input, and text after the end tag, as in the third case, is
  // left unread.
  const Case cases[] = {
      {"<w:t>a &lt; b</w:t>", "a < b"},
      {"<w:t>&#x4E2D;&#25991;</w:t>", "中文"},
      {"<w:t xml:space=\"preserve\">  x  </w:t>after", "  x  "},
      {"<w:t>&amp;&gt;&apos;&quot;</w:t>", "&>'\""},
      {"<w:t>a<![CDATA[b]]><!--c--><x/>d</w:t>", "ad"},
      {"<w:t>open", "open"},
      {"<w:t>a</x>b</w:t>", "ab"},  // a fault is passed over
  };
  for (const auto& c : cases) EXPECT_EQ(run_of(c.xml), c.text) << c.xml;
}

TEST(DocxPackage, TextRunSkipsUnknownEntityWithOneWarning) {
  kovrin::testing::LogCapture logs;
  EXPECT_EQ(run_of("<w:t>x&foo;y</w:t>"), "xy");
  // Exactly one record is expected, and the entity's name travels as a field instead of being put
  // into the message.
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].message,
            "[import word] 未识别的实体引用，已跳过（非 XML 预定义实体，docx 正文不应含内部 DTD "
            "自定义实体）");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].first, "entity");
  EXPECT_EQ(records[0].fields[0].second, "foo");
}

TEST(DocxPackage, TextRunSkipsBadCharacterReference) {
  kovrin::testing::LogCapture logs;
  // D800 is a surrogate and so no XML character; the reference is numeric, which selects the other
  // warning.
  EXPECT_EQ(run_of("<w:t>a&#xD800;b</w:t>"), "ab");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("[import word] 数字字符引用解析失败，已跳过："))
      << records[0].message;
}

}  // namespace
}  // namespace kovrin::app
