/*
 * Tests the text extraction and the formula conversion on XML put together from small builder
 * functions. The builders nest like the elements they write, so a case reads as the structure of
 * its document. Text cases go through extract_docx_text as whole documents, whereas formula cases
 * mostly call the converter directly through latex, which first consumes the start tag. The last
 * test covers nesting beyond kOmmlMaxDepth.
 */
#include "app/import_docs/docx_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/import_docs/docx_math.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {
namespace {

// Wraps the body in a full document, so a case also shows that the declaration and the outer
// elements add nothing to the text.
std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         std::string(body) + "</w:body></w:document>";
}
std::string p(std::string_view runs) { return "<w:p>" + std::string(runs) + "</w:p>"; }
// The text goes in unescaped, which lets a case pass references such as &lt; or an unknown entity
// through to the reader.
std::string r(std::string_view text) {
  return "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
}
std::string tc(std::string_view paragraphs) {
  return "<w:tc>" + std::string(paragraphs) + "</w:tc>";
}
std::string tr(std::string_view cells) { return "<w:tr>" + std::string(cells) + "</w:tr>"; }
std::string tbl(std::string_view rows) { return "<w:tbl>" + std::string(rows) + "</w:tbl>"; }
std::string math(std::string_view omml) { return "<m:oMath>" + std::string(omml) + "</m:oMath>"; }
std::string mr(std::string_view text) { return "<m:r><m:t>" + std::string(text) + "</m:t></m:r>"; }
// Puts the m prefix on both tags; attributes can't be given, so elements that need them are
// written out in the cases.
std::string el(std::string_view name, std::string_view content) {
  return "<m:" + std::string(name) + ">" + std::string(content) + "</m:" + std::string(name) + ">";
}

// Shared by both tables. The name is printed when a case fails, since the XML alone would be hard
// to recognize.
struct Case {
  std::string name;
  std::string xml;
  std::string text;
};

TEST(DocxText, Paragraphs) {
  // The map holds rId5 and rId7 only, so a picture that asks for rId9 has nothing to resolve to
  // and leaves no mark.
  const DocxRelationships rels = {{"rId5", "image1.png"}, {"rId7", "photo.jpeg"}};
  const std::string blip5 = "<w:drawing><a:blip r:embed=\"rId5\"/></w:drawing>";
  // The two damaged cases differ in who meets the fault. Inside an open run read_text_run passes
  // over it and goes on, which gives "CD"; between elements extract_docx_text meets it and stops,
  // so D is lost. In the case with three embed attributes the first can't be decoded and the
  // second decides, not the third.
  const Case cases[] = {
      {"two paragraphs", doc(p(r("A")) + p(r("B"))), "A\nB"},
      {"empty between", doc(p(r("A")) + p("") + "<w:p/>" + p(r("B"))), "A\nB"},
      {"blank paragraphs", doc(p(r("A")) + p(r("   ")) + p(r("\u3000")) + p(r("B"))), "A\nB"},
      {"blanks kept", doc(p(r(" x "))), " x "},
      {"tab", doc(p(r("a") + "<w:r><w:tab/></w:r>" + r("b"))), "a b"},
      {"break", doc(p(r("a") + "<w:r><w:br/></w:r>" + r("b"))), "ab"},
      {"table", doc(tbl(tr(tc(p(r("1"))) + tc(p(r("2")))) + tr(tc(p(r("3"))) + tc(p(r("4")))))),
       "1 | 2\n3 | 4"},
      {"cell of two paragraphs", doc(tbl(tr(tc(p(r("x")) + p(r("y")))))), "xy"},
      {"empty cells", doc(tbl(tr(tc(p("")) + tc(p(""))))), " | "},
      {"paragraph after table", doc(tbl(tr(tc(p(r("1"))))) + p(r("after"))), "1\nafter"},
      {"formula", doc(p(r("x") + math(el("sSup", el("e", mr("x")) + el("sup", mr("2")))) + r("y"))),
       "x$x^{2}$y"},
      {"empty formula", doc(p(r("a") + "<m:oMath></m:oMath>")), "a$$"},
      {"picture", doc(p(blip5)), "[图片: image1.png]"},
      {"picture as start tag", doc(p("<a:blip r:embed=\"rId7\"><a:extLst/></a:blip>")),
       "[图片: photo.jpeg]"},
      {"picture not in map", doc(p(r("a") + "<a:blip r:embed=\"rId9\"/>")), "a"},
      {"linked picture", doc(p(r("a") + "<a:blip r:link=\"rId5\"/>")), "a"},
      {"first resolvable embed decides",
       doc(p("<a:blip r:embed=\"&bad;\" x:embed=\"rId5\" y:embed=\"rId7\"/>")),
       "[图片: image1.png]"},
      {"deleted text and field code",
       doc(p(r("a") + "<w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r>" +
             r("b"))),
       "ab"},
      {"ruby",
       doc(p("<w:r><w:ruby><w:rt>" + r("pin") + "</w:rt><w:rubyBase>" + r("拼") +
             "</w:rubyBase></w:ruby></w:r>")),
       "pin拼"},
      {"ole object",
       doc(p(r("a") + "<w:r><w:object><v:shape><v:imagedata r:id=\"rId5\"/></v:shape>"
                      "</w:object></w:r>")),
       "a"},
      {"unclosed last paragraph", "<w:document><w:body>" + p(r("A")) + "<w:p>" + r("B"), "A\nB"},
      // A run left open takes in the text that follows, up to the next end of a run.
      {"run left open after two paragraphs",
       doc(p(r("A")) + p(r("B")) + "<w:p><w:r><w:t>C</w:r></w:p>" + p(r("D"))), "A\nB\nCD"},
      {"mismatch after two paragraphs", doc(p(r("A")) + p(r("B")) + "<w:p><w:r></w:p>" + p(r("D"))),
       "A\nB"},
      {"empty body", doc(""), ""},
      {"references", doc(p(r("a &lt; b &#x4E2D;&#25991;&foo;"))), "a < b 中文"},
      {"prefix does not matter", "<x:p><x:t>q</x:t></x:p>", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_docx_text(c.xml, rels), c.text) << c.name;
}

// Leaves the reader just behind the start tag m:oMath, where omml_to_latex has to begin. The XML
// is held in a named string for as long as the reader works on it.
std::string latex(std::string_view omml) {
  const std::string xml = math(omml);
  xml::Reader reader(xml);
  EXPECT_EQ(reader.next().kind, xml::EventKind::start);
  return omml_to_latex(reader, "oMath");
}

// An empty chr writes properties without a chr element, so the case "integral" tests the missing
// operator, while "other operator" and "ascii operator" test values that are not in the table. All
// three come out as \int.
std::string nary(std::string_view chr, std::string_view sub, std::string_view sup,
                 std::string_view body) {
  std::string pr = chr.empty() ? "<m:naryPr><m:limLoc m:val=\"undOvr\"/></m:naryPr>"
                               : "<m:naryPr><m:chr m:val=\"" + std::string(chr) + "\"/></m:naryPr>";
  return el("nary", pr + el("sub", sub) + el("sup", sup) + el("e", body));
}

TEST(DocxMath, Structures) {
  // Missing parts still leave their braces, as in \frac{1}{}, whereas a blank degree drops the
  // brackets of \sqrt altogether. In "unclosed" the wrapper's end tag m:oMath meets an open m:num;
  // that fault is passed over and the 1 already read is kept.
  const Case cases[] = {
      {"square", el("sSup", el("e", mr("x")) + el("sup", mr("2"))), "x^{2}"},
      {"index", el("sSub", el("e", mr("a")) + el("sub", mr("i"))), "a_{i}"},
      {"both scripts", el("sSubSup", el("e", mr("x")) + el("sub", mr("i")) + el("sup", mr("2"))),
       "x_{i}^{2}"},
      {"script properties dropped",
       el("sSup", el("sSupPr", el("ctrlPr", mr("junk"))) + el("e", mr("x")) + el("sup", mr("2"))),
       "x^{2}"},
      {"fraction",
       el("f", el("fPr", "<m:type m:val=\"bar\"/>") + el("num", mr("1")) + el("den", mr("2"))),
       "\\frac{1}{2}"},
      {"fraction without den", el("f", el("num", mr("1"))), "\\frac{1}{}"},
      {"later child wins", el("f", el("num", mr("1")) + el("num", mr("3")) + el("den", mr("2"))),
       "\\frac{3}{2}"},
      {"square root",
       el("rad", el("radPr", "<m:degHide m:val=\"1\"/>") + el("deg", "") + el("e", mr("x"))),
       "\\sqrt{x}"},
      {"cube root", el("rad", el("deg", mr("3")) + el("e", mr("x"))), "\\sqrt[3]{x}"},
      {"blank degree", el("rad", el("deg", mr("  ")) + el("e", mr("x"))), "\\sqrt{x}"},
      {"sum", nary("\u2211", mr("i=1"), mr("n"), mr("i")), "\\sum_{i=1}^{n}i"},
      {"integral", nary("", "", "", mr("f(x)dx")), "\\int_{}^{}f(x)dx"},
      {"product", nary("\u220F", "", "", mr("a")), "\\prod_{}^{}a"},
      {"contour", nary("\u222E", "", "", ""), "\\oint_{}^{}"},
      {"union", nary("\u22C3", "", "", ""), "\\bigcup_{}^{}"},
      {"intersection", nary("\u22C2", "", "", ""), "\\bigcap_{}^{}"},
      {"other operator", nary("\u2A01", "", "", mr("x")), "\\int_{}^{}x"},
      {"ascii operator", nary("+", "", "", ""), "\\int_{}^{}"},
      {"delimiter",
       el("d", el("dPr", "<m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/>") + el("e", mr("x+1"))),
       "\\left(x+1\\right)"},
      {"delimiter of two", el("d", el("e", mr("a")) + el("e", mr("b"))), "\\left(ab\\right)"},
      {"function", el("func", el("fName", mr("sin")) + el("e", mr("x"))), "sinx"},
      {"accent", el("acc", el("accPr", "<m:chr m:val=\"^\"/>") + el("e", mr("x"))), "x"},
      {"matrix",
       el("m", el("mr", el("e", mr("a")) + el("e", mr("b"))) +
                   el("mr", el("e", mr("c")) + el("e", mr("d")))),
       "abcd"},
      {"lower limit", el("limLow", el("e", mr("lim")) + el("lim", mr("n→∞"))), "limn→∞"},
      {"special characters", mr("50% {x}"), "50% {x}"},
      {"white space outside t", "  " + mr("a") + "\n " + mr("b"), "ab"},
      {"nested same name", el("e", el("e", mr("in")) + mr("out")), "inout"},
      {"empty", "", ""},
      {"unclosed", "<m:f><m:num>" + mr("1"), "\\frac{1}{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(latex(c.xml), c.text) << c.name;
}

TEST(DocxMath, ScriptAlone) {
  const std::string xml = el("sSub", el("e", mr("a")) + el("sub", mr("k"))) + "rest";
  xml::Reader reader(xml);
  // Consumes the start tag sSub, whose name is then passed on as an argument.
  reader.next();
  EXPECT_EQ(omml_script_to_latex(reader, "sSub"), "a_{k}");
  // The next event has to be the text behind the element, which shows that the conversion read up
  // to its own end tag and no further.
  EXPECT_EQ(reader.next().content, "rest");
}

// Nested deeper than the cap, the inner elements are read flat: a crafted document of 100,000
// nested m:e gives its text instead of exhausting the stack.
TEST(DocxMath, DeepNestingReadsFlat) {
  std::string deep;
  const int n = 100000;
  for (int i = 0; i < n; ++i) deep += "<m:e>";
  deep += mr("x");
  for (int i = 0; i < n; ++i) deep += "</m:e>";
  // Goes through the whole extraction, so it also checks that the reader comes out of the flat
  // part at the right end tag: "after" must land outside the dollar signs.
  EXPECT_EQ(extract_docx_text(doc(p(math(deep) + r("after"))), {}), "$x$after");

  // Below the cap the structure still counts; past it a fraction is just its text.
  std::string fractions;
  // Ten levels more than the cap, 266 in all, and each level opens two elements, m:f and m:num, so
  // the innermost ones lie well beyond it.
  const std::size_t levels = kOmmlMaxDepth + 10;
  for (std::size_t i = 0; i < levels; ++i) fractions += "<m:f><m:num>";
  fractions += mr("1");
  for (std::size_t i = 0; i < levels; ++i) fractions += "</m:num>" + el("den", mr("2")) + "</m:f>";
  const std::string got = latex(fractions);
  EXPECT_TRUE(got.starts_with("\\frac{\\frac{")) << got.substr(0, 40);
  // A converted innermost fraction would read 1}{2}; the digits can touch only where the structure
  // was given up.
  EXPECT_NE(got.find("12"), std::string::npos);  // the flat part: texts run together
  // A converted level adds ten characters, \frac{ and }{2}, and a flat one only its 2. The bound
  // of twelve per level, 3192 here, therefore fails if text is put out more than once.
  EXPECT_LT(got.size(), levels * 12);
}

}  // namespace
}  // namespace kovrin::app
