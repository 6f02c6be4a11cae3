/*
 * Converts Office Math markup to LaTeX in one forward pass over an XML reader. A general loop
 * copies text runs and hands fractions, radicals, sums and scripts to methods that collect their
 * named children, each converted by that same loop. All of them advance the one shared reader, so
 * each must stop exactly after the end tag of its own element. Beyond a depth cap the structure is
 * dropped and only text is gathered, which bounds the recursion.
 */
#include "app/import_docs/docx_math.hpp"

#include <optional>

#include "app/import_docs/docx_package.hpp"
#include "base/text.hpp"
#include "base/xml/reader.hpp"

namespace kovrin::app {
namespace {

using xml::EventKind;
using xml::local_xml_name;

class Converter {
 public:
  explicit Converter(xml::Reader& reader) : reader_(reader) {}

  // Expects the start tag of `end_name` to be consumed already. A nested element of the same name
  // is taken by the inner call, end tag included, so the first matching end tag seen here is the
  // right one.
  std::string element(std::string_view end_name, std::size_t depth) {
    if (depth > kOmmlMaxDepth) return flat(end_name);
    std::string out;
    for (;;) {
      const xml::Event ev = reader_.next();
      // Input that ends early yields what has been converted so far, not an error.
      if (ev.kind == EventKind::eof) return out;
      if (ev.kind == EventKind::end) {
        if (local_xml_name(ev.name) == end_name) return out;
        continue;
      }
      // Text events outside a run, such as indentation between tags, add nothing, and neither do
      // self-closing elements.
      if (ev.kind != EventKind::start) continue;
      const std::string_view name = local_xml_name(ev.name);
      if (name == "d") {
        out += "\\left(";
        out += element("d", depth + 1);
        out += "\\right)";
      } else if (name == "f") {
        out += fraction(depth);
      } else if (name == "t") {
        out += read_text_run(reader_);
      } else if (name == "rad") {
        out += radical(depth);
      } else if (name == "nary") {
        out += nary(depth);
      } else if (name == "sSup" || name == "sSub" || name == "sSubSup") {
        out += script(name, depth);
      } else {
        // Unknown wrappers vanish but their content stays, in place; they still use up a level of
        // depth.
        out += element(name, depth + 1);
      }
    }
  }

  // Expects the start tag of `name` to be consumed. With base x and sup 2 the result is x^{2}; any
  // name other than sSub or sSubSup is formatted as a superscript.
  std::string script(std::string_view name, std::size_t depth) {
    std::string base, sub, sup;
    parts(name, depth, [&](std::string_view child) -> std::string* {
      if (child == "e") return &base;
      if (child == "sub") return &sub;
      if (child == "sup") return &sup;
      return nullptr;
    });
    if (name == "sSubSup") return base + "_{" + sub + "}^{" + sup + "}";
    if (name == "sSub") return base + "_{" + sub + "}";
    return base + "^{" + sup + "}";
  }

 private:
  // Reads the children of the element `name` up to its end tag: a child that `slot` names is
  // converted into that text (a later one replacing an earlier one), every other child is
  // converted and dropped. `keep_open` children are not consumed: their content arrives here.
  template <class Slot>
  void parts(std::string_view name, std::size_t depth, Slot slot, std::string_view keep_open = {},
             std::optional<std::string>* chr = nullptr) {
    for (;;) {
      const xml::Event ev = reader_.next();
      if (ev.kind == EventKind::eof) return;
      if (ev.kind == EventKind::end) {
        if (local_xml_name(ev.name) == name) return;
        // Ends of other names are passed over, which includes the end tag of a `keep_open` child
        // whose start was skipped below.
        continue;
      }
      if (ev.kind == EventKind::empty && chr && local_xml_name(ev.name) == "chr") {
        for (const auto& attr : ev.attributes()) {
          // An attribute that cannot be read is skipped, and the first val that can be read is
          // taken.
          if (!attr || local_xml_name(attr->name) != "val") continue;
          if (auto v = attr->value()) {
            *chr = std::move(*v);
            break;
          }
        }
        continue;
      }
      if (ev.kind != EventKind::start) continue;
      const std::string_view child = local_xml_name(ev.name);
      if (!keep_open.empty() && child == keep_open) continue;
      // Converted before the slot is asked, because the child must be consumed through its end tag
      // even if its text is dropped. Otherwise its inner elements would be taken for children of
      // `name`.
      std::string text = element(child, depth + 1);
      if (std::string* target = slot(child)) *target = std::move(text);
    }
  }

  std::string fraction(std::size_t depth) {
    std::string num, den;
    parts("f", depth, [&](std::string_view child) -> std::string* {
      if (child == "num") return &num;
      if (child == "den") return &den;
      return nullptr;
    });
    return "\\frac{" + num + "}{" + den + "}";
  }

  std::string radical(std::size_t depth) {
    std::string base, degree;
    parts("rad", depth, [&](std::string_view child) -> std::string* {
      if (child == "e") return &base;
      if (child == "deg") return &degree;
      return nullptr;
    });
    // A degree that is absent or only whitespace gives a plain square root; a degree of 3 over x
    // gives \sqrt[3]{x}.
    if (!is_blank(degree)) return "\\sqrt[" + degree + "]{" + base + "}";
    return "\\sqrt{" + base + "}";
  }

  std::string nary(std::size_t depth) {
    std::string body, lower, upper;
    std::optional<std::string> chr;
    // The operator character sits inside naryPr, so that element is kept open to let its chr reach
    // this loop.
    parts(
        "nary", depth,
        [&](std::string_view child) -> std::string* {
          if (child == "e") return &body;
          if (child == "sub") return &lower;
          if (child == "sup") return &upper;
          return nullptr;
        },
        "naryPr", &chr);
    // Both limits are always written, even when empty. For the sum sign with i=1, n and body i
    // this gives \sum_{i=1}^{n}i.
    return std::string(nary_operator(chr.value_or(""))) + "_{" + lower + "}^{" + upper + "}" + body;
  }

  // Past the depth cap: the element's text, its structure ignored and its nesting counted
  // instead of recursed into. Bare text counts too, since the reader drops the tags (the runs'
  // among them) that lie deeper than its own limit and reports only their content.
  std::string flat(std::string_view end_name) {
    std::string out;
    std::size_t open = 0;
    for (;;) {
      const xml::Event ev = reader_.next();
      if (ev.kind == EventKind::eof) return out;
      if (ev.kind == EventKind::text) {
        out += ev.content;
      } else if (ev.kind == EventKind::reference) {
        if (auto ch = ev.resolve()) out += *ch;
      } else if (ev.kind == EventKind::start) {
        // Not counted as open, which relies on read_text_run consuming the run's end tag too;
        // otherwise that tag would lower the count wrongly.
        if (local_xml_name(ev.name) == "t") {
          out += read_text_run(reader_);
        } else {
          ++open;
        }
      } else if (ev.kind == EventKind::end) {
        // For two nested elements the count goes 1, 2, 1, 0; only at 0 can an end tag belong to
        // the element being read, so an inner one of the same name does not stop the loop early.
        if (open == 0) {
          if (local_xml_name(ev.name) == end_name) return out;
        } else {
          --open;
        }
      }
    }
  }

  // Shared by every nested call, so its position is the converter's only state; it must outlive
  // the converter.
  xml::Reader& reader_;
};

}  // namespace

std::string_view nary_operator(std::string_view chr) {
  if (chr == "\u2211") return "\\sum";
  if (chr == "\u220F") return "\\prod";
  if (chr == "\u222B") return "\\int";
  if (chr == "\u222E") return "\\oint";
  if (chr == "\u22C3") return "\\bigcup";
  if (chr == "\u22C2") return "\\bigcap";
  // Taken both for a character not listed above and for a missing one, which arrives as an empty
  // string.
  return "\\int";
}

std::string omml_to_latex(xml::Reader& reader, std::string_view end_name) {
  // Depth starts at 1 for the content of the outer element, and the reader is left just after its
  // end tag.
  return Converter(reader).element(end_name, 1);
}

std::string omml_script_to_latex(xml::Reader& reader, std::string_view name) {
  return Converter(reader).script(name, 1);
}

}  // namespace kovrin::app
