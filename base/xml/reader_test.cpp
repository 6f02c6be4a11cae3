/*
 * Each test feeds short XML texts to a `Reader` and compares what it yields with a hand-written
 * result. `events` drains a reader into one line of letter codes, so a table row can pin the
 * order, names and contents of a whole run, including how reading goes on after a fault.
 * `attributes_of` does the same for the attributes of a single tag. The remaining tests drive
 * `next()` directly where that short form hides something, such as depth, error wording or calls
 * past the end.
 */
#include "base/xml/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::xml {
namespace {

// The events of a whole text in a short form: S start, E end, M empty, T text, C CDATA,
// K comment, D declaration, P processing instruction, Y document type, R reference, ! error.
std::string events(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
  Reader r(text, max_depth);
  std::string out;
  // The cap turns a reader that never reaches `eof` into a failed comparison, through the " (no
  // end)" suffix, instead of a hanging test.
  for (int guard = 0; guard < 10000; ++guard) {
    const Event ev = r.next();
    if (!out.empty()) out += ' ';
    switch (ev.kind) {
      case EventKind::start:
        out += "S(" + std::string(ev.name) + ")";
        break;
      case EventKind::end:
        out += "E(" + std::string(ev.name) + ")";
        break;
      case EventKind::empty:
        // Attributes are left out here, so `<a x="1"/>` and `<a/>` both print `M(a)`;
        // `attributes_of` covers them.
        out += "M(" + std::string(ev.name) + ")";
        break;
      case EventKind::text:
        out += "T(" + std::string(ev.content) + ")";
        break;
      case EventKind::cdata:
        out += "C(" + std::string(ev.content) + ")";
        break;
      case EventKind::comment:
        out += "K(" + std::string(ev.content) + ")";
        break;
      case EventKind::declaration:
        out += "D(" + std::string(ev.content) + ")";
        break;
      case EventKind::pi:
        out += "P(" + std::string(ev.name) + ":" + std::string(ev.content) + ")";
        break;
      case EventKind::doctype:
        out += "Y(" + std::string(ev.content) + ")";
        break;
      case EventKind::reference:
        out += "R(" + std::string(ev.name) + ")";
        break;
      case EventKind::error:
        // The message is dropped, so the tables fix where a fault occurs but not its wording.
        out += "!";
        break;
      case EventKind::eof:
        out += "$";
        return out;
    }
  }
  return out + " (no end)";
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(XmlReader, EventsOfSmallInputs) {
  // In the last row `</p>` arrives while `x` is the innermost open element. It yields one `!` and
  // no `E(p)`, and the next `<p>3</p>` still reads as a normal pair.
  const Case cases[] = {
      {"", "$"},
      {"<a>x</a>", "S(a) T(x) E(a) $"},
      {"<w:p><w:t>  two  </w:t></w:p>", "S(w:p) S(w:t) T(  two  ) E(w:t) E(w:p) $"},
      {"<a/><b />", "M(a) M(b) $"},
      {"<a x=\"1\"/>", "M(a) $"},
      {"<a x='>'>y</a>", "S(a) T(y) E(a) $"},
      {"<a>a &lt; b</a>", "S(a) T(a ) R(lt) T( b) E(a) $"},
      {"<t>&#x4E2D;&#25991;</t>", "S(t) R(#x4E2D) R(#25991) E(t) $"},
      {"<t>&foo;x</t>", "S(t) R(foo) T(x) E(t) $"},
      {"<a><![CDATA[<b>&amp;]]></a>", "S(a) C(<b>&amp;) E(a) $"},
      {"<!-- c --><a/>", "K( c ) M(a) $"},
      {"<?xml version=\"1.0\"?><a/>", "D(version=\"1.0\") M(a) $"},
      {"<?mso-app x?><a/>", "P(mso-app:x) M(a) $"},
      {"<!DOCTYPE a [<!ENTITY e \"x>\">]><a>&e;</a>", "Y(a [<!ENTITY e \"x>\">]) S(a) R(e) E(a) $"},
      // Faults, each followed by the rest of the text.
      {"<a>x</b>y", "S(a) T(x) ! T(y) $"},
      {"</a><b/>", "! M(b) $"},
      {"<a>&x y</a>", "S(a) ! T(x y) E(a) $"},
      {"<a>& y</a>", "S(a) ! T( y) E(a) $"},
      {"<a><b<c/></a>", "S(a) ! M(c) E(a) $"},
      {"<a>x<!-- open", "S(a) T(x) ! $"},
      {"<a><![CDATA[x", "S(a) ! $"},
      {"<a>x<b", "S(a) T(x) ! $"},
      {"<!ELEMENT a>b", "! T(b) $"},
      {"< a>x", "! T(x) $"},
      {"<a>x", "S(a) T(x) $"},  // left open: no fault
      {"<p>1</p><p>2</p><p><x></p><p>3</p>",
       "S(p) T(1) E(p) S(p) T(2) E(p) S(p) S(x) ! S(p) T(3) E(p) $"},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.input), c.expected) << c.input;
}

TEST(XmlReader, DepthLimitDropsDeeperTagsButKeepsTheirText) {
  // With a limit of 2, `<c>` would be the third level: `!` stands in place of `S(c)`, its text and
  // the empty `<d/>` still come through, and `</c>` yields nothing, so `</b>` and `</a>` match
  // their own starts.
  EXPECT_EQ(events("<a><b><c>x<d/></c></b>y</a>", 2), "S(a) S(b) ! T(x) M(d) E(b) T(y) E(a) $");
  // An empty element opens no level, so `<b/>` is accepted inside `<a>` even at a limit of 1.
  EXPECT_EQ(events("<a><b/></a>", 1), "S(a) M(b) E(a) $");

  // 100,000 nested elements and their end tags cost no stack: one fault, then the text.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</e>";
  deep += "<z/>";
  Reader r(deep, 8);
  int starts = 0, ends = 0, errors = 0;
  std::string text;
  bool saw_z = false;
  for (Event ev = r.next(); ev.kind != EventKind::eof; ev = r.next()) {
    // Each comparison adds 0 or 1, so the three counters tally their kinds without branches.
    starts += ev.kind == EventKind::start;
    ends += ev.kind == EventKind::end;
    errors += ev.kind == EventKind::error;
    if (ev.kind == EventKind::text) text += ev.content;
    saw_z |= ev.kind == EventKind::empty && ev.name == "z";
  }
  EXPECT_EQ(starts, 8);
  EXPECT_EQ(ends, 8);
  // The 99,992 tags beyond the limit share a single fault.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(text, "x");
  EXPECT_TRUE(saw_z);
  // The end tags of dropped elements must be used up before the last 8 close real ones; otherwise
  // the depth would not return to zero here.
  EXPECT_EQ(r.depth(), 0u);
}

// `events` stops at the first `eof`, so only this test calls `next()` after it.
TEST(XmlReader, EndOfInputRepeats) {
  Reader r("<a/>");
  EXPECT_EQ(r.next().kind, EventKind::empty);
  EXPECT_EQ(r.next().kind, EventKind::eof);
  EXPECT_EQ(r.next().kind, EventKind::eof);
}

TEST(XmlReader, ErrorTextNamesTheTags) {
  Reader r("<a></b>");
  r.next();
  const Event ev = r.next();
  ASSERT_EQ(ev.kind, EventKind::error);
  // Searching for the two tags leaves the rest of the message free to change.
  EXPECT_NE(ev.content.find("</b>"), std::string_view::npos) << ev.content;
  EXPECT_NE(ev.content.find("<a>"), std::string_view::npos) << ev.content;
}

TEST(XmlReader, ReferencesResolve) {
  struct R {
    std::string_view name;
    std::string_view text;  // empty: an error
  };
  // Names are given without `&` and `;`. Both number forms occur, hexadecimal `#x4E2D` and decimal
  // `#25991`. The refused ones include a surrogate, a value above 0x10FFFF, zero, trailing
  // letters, a sign and the wrong case `LT`.
  const R cases[] = {
      {"lt", "<"},      {"gt", ">"},      {"amp", "&"},     {"apos", "'"},    {"quot", "\""},
      {"#x4E2D", "中"}, {"#25991", "文"}, {"#x1F600", "😀"}, {"#65", "A"},     {"foo", ""},
      {"#", ""},        {"#x", ""},       {"#xD800", ""},   {"#x110000", ""}, {"#0", ""},
      {"#12a", ""},     {"#-1", ""},      {"LT", ""},
  };
  for (const auto& c : cases) {
    const auto got = resolve_reference(c.name);
    if (c.text.empty()) {
      // Being fatal, this ends the test before `error()` is read from a result that holds a value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_FALSE(got.error().empty());
    } else {
      // The streamed `got.error()` is evaluated only if the assertion fails, that is, when there
      // is an error to read.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.text) << c.name;
    }
  }
  Reader r("&#x4E2D;");
  const Event ev = r.next();
  EXPECT_TRUE(ev.is_char_ref());
  EXPECT_EQ(ev.resolve().value_or(""), "中");
}

// Attributes: "name=value" for a resolved value, "name=!" for a value that does not resolve,
// "!" for an attribute that does not parse.
std::string attributes_of(std::string_view tag) {
  Reader r(tag);
  // Only the first event is looked at, so the input must begin with the tag under test.
  const Event ev = r.next();
  EXPECT_TRUE(ev.kind == EventKind::start || ev.kind == EventKind::empty) << tag;
  std::string out;
  for (const auto& a : ev.attributes()) {
    if (!out.empty()) out += ' ';
    // A faulty attribute does not end the loop: `<a v=1 w="ok"/>` gives `!` and then `w=ok`.
    if (!a) {
      out += '!';
      continue;
    }
    const auto v = a->value();
    // Parsing and resolving fail separately: `v="&lt"` has a name and a quoted value, but the
    // reference lacks its semicolon, so it prints `v=!`.
    out += std::string(a->name) + "=" + (v ? *v : std::string("!"));
  }
  return out;
}

TEST(XmlReader, AttributesOfSmallInputs) {
  const Case cases[] = {
      {"<a/>", ""},
      {"<r:b r:embed=\"rId5\" x='y'/>", "r:embed=rId5 x=y"},
      {"<a v = \"1\"\n w=\"2\">", "v=1 w=2"},
      {"<a v=\"&lt;&#x4E2D;&quot;\"/>", "v=<中\""},
      {"<a v=\"&foo;\" w=\"ok\"/>", "v=! w=ok"},
      {"<a v=\"&lt\" w=\"ok\"/>", "v=! w=ok"},
      {"<a v=1 w=\"ok\"/>", "! w=ok"},
      {"<a v w=\"ok\"/>", "! w=ok"},
      {"<a =\"x\" w=\"ok\"/>", "! w=ok"},
      {"<a v=\"x y\" w=\"ok\"/>", "v=x y w=ok"},
      {"<a v=\"\"/>", "v="},
      {"<a v=\"x\">", "v=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(attributes_of(c.input), c.expected) << c.input;
}

TEST(XmlReader, NonTagEventsHaveNoAttributes) {
  Reader r("<a>text</a>");
  r.next();
  const Event text = r.next();
  // The range must be empty yet still valid to ask for on an event that is not a tag.
  EXPECT_EQ(text.attributes().begin(), text.attributes().end());
}

TEST(XmlReader, LocalName) {
  // The cut is at the first colon, so `a:b:c` gives `b:c`; a name without one comes back whole,
  // and `w:` gives an empty name.
  const Case cases[] = {{"w:t", "t"}, {"t", "t"}, {"a:b:c", "b:c"}, {"w:", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(local_xml_name(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kovrin::xml
