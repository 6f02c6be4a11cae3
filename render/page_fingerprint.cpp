/*
 * Cuts a plain SVG into pages by scanning its text, then hashes each page. Top-level `g` elements
 * are the pages, a `path` ahead of one is its background, and other elements are skipped. A page's
 * height is the distance to the next page's offset, so the pages are collected first and hashed in
 * a second pass. Until then they are held as views and positions in the caller's text.
 */
#include "render/page_fingerprint.hpp"

#include <charconv>
#include <cstdlib>

#include "base/digest.hpp"

namespace kovrin::render {

namespace {

// Positions in the scanned text. For a self-closing element `tag_end` equals `end`, so its content
// is empty.
struct Element {
  std::size_t begin = 0;    // '<'
  std::size_t tag_end = 0;  // one past the opening tag's '>'
  std::size_t end = 0;      // one past the element
  std::string_view name;
};

std::string_view tag_name(std::string_view svg, std::size_t lt) {
  std::size_t i = lt + 1;
  std::size_t j = i;
  while (j < svg.size() && svg[j] != ' ' && svg[j] != '>' && svg[j] != '/' && svg[j] != '\n' &&
         svg[j] != '\t' && svg[j] != '\r')
    ++j;
  return svg.substr(i, j - i);
}

// The element starting at `lt`, with all of its content; none when it does not close.
bool read_element(std::string_view svg, std::size_t lt, Element& out) {
  out.begin = lt;
  out.name = tag_name(svg, lt);
  std::size_t gt = svg.find('>', lt);
  if (gt == std::string_view::npos) return false;
  out.tag_end = gt + 1;
  if (svg[gt - 1] == '/') {
    out.end = gt + 1;
    return true;
  }
  // Counts the open elements, this one included. For <g><use/><g></g></g> it goes 1, stays 1 at
  // the use, then 2, 1 and 0.
  int depth = 1;
  std::size_t at = gt + 1;
  while (depth > 0) {
    std::size_t next = svg.find('<', at);
    if (next == std::string_view::npos) return false;
    // Comments are skipped as a whole, because a '<' or '>' inside one would upset the count.
    if (svg.substr(next, 4) == "<!--") {
      std::size_t close = svg.find("-->", next);
      if (close == std::string_view::npos) return false;
      at = close + 3;
      continue;
    }
    std::size_t close = svg.find('>', next);
    if (close == std::string_view::npos) return false;
    // A '>' was found after `next`, so next + 1 is within the text. Self-closing tags,
    // declarations and processing instructions leave the depth alone.
    if (svg[next + 1] == '/')
      --depth;
    else if (svg[close - 1] != '/' && svg[next + 1] != '?' && svg[next + 1] != '!')
      ++depth;
    at = close + 1;
  }
  out.end = at;
  return true;
}

// The numbers of an attribute value such as viewBox="0 0 595.27 1683.77".
std::vector<double> attribute_numbers(std::string_view tag, std::string_view name) {
  std::vector<double> out;
  // The leading space keeps the name from matching the tail of a longer one, such as viewBox in
  // data-viewBox.
  std::string key = " " + std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return out;
  at += key.size();
  std::size_t end = tag.find('"', at);
  if (end == std::string_view::npos) return out;
  // strtod needs a terminated string, which a view into the SVG does not give.
  std::string value(tag.substr(at, end - at));
  for (char& c : value)
    if (c == '(' || c == ')' || c == ',') c = ' ';
  const char* p = value.c_str();
  char* stop = nullptr;
  for (;;) {
    while (*p && !(*p == '-' || *p == '.' || (*p >= '0' && *p <= '9'))) ++p;
    if (!*p) break;
    double d = std::strtod(p, &stop);
    // A lone '-' or '.' passes the skip above but is no number; the list then ends with what was
    // read so far.
    if (stop == p) break;
    out.push_back(d);
    p = stop;
  }
  return out;
}

PageFingerprint fingerprint_of(std::string_view bytes) {
  std::string hex = sha256_hex(bytes);
  PageFingerprint f;
  // Sixteen hex digits fill 64 bits, so the two halves use the first 32 digits of the hash.
  std::from_chars(hex.data(), hex.data() + 16, f.high, 16);
  std::from_chars(hex.data() + 16, hex.data() + 32, f.low, 16);
  return f;
}

}  // namespace

std::expected<std::vector<PageFingerprint>, std::string> plain_svg_page_fingerprints(
    std::string_view svg) {
  std::size_t root = svg.find("<svg");
  if (root == std::string_view::npos) return std::unexpected(std::string("SVG 缺少根元素"));
  std::size_t root_end = svg.find('>', root);
  if (root_end == std::string_view::npos) return std::unexpected(std::string("SVG 根元素不完整"));
  std::vector<double> view = attribute_numbers(svg.substr(root, root_end - root), "viewBox");
  if (view.size() != 4) return std::unexpected(std::string("SVG 缺少 viewBox"));
  const double width = view[2];
  const double total_height = view[3];

  // Top-level children: each page is its optional background shape, then its body group.
  struct Page {
    std::string_view background;
    Element body;
    double offset = 0;
  };
  std::vector<Page> pages;
  std::string_view pending_background;
  std::size_t at = root_end + 1;
  for (;;) {
    std::size_t lt = svg.find('<', at);
    // Children are consumed whole, so a closing tag met here can only be the root's.
    if (lt == std::string_view::npos || svg.substr(lt, 2) == "</") break;
    Element e;
    if (!read_element(svg, lt, e)) return std::unexpected(std::string("SVG 元素未闭合"));
    if (e.name == "path") {
      // Held until the next `g` takes it. It is cleared there, so a page without a background does
      // not inherit an earlier one.
      pending_background = svg.substr(e.begin, e.end - e.begin);
    } else if (e.name == "g") {
      Page p{pending_background, e, 0};
      std::vector<double> m =
          attribute_numbers(svg.substr(e.begin, e.tag_end - e.begin), "transform");
      // The sixth number of matrix(1 0 0 1 0 100) is the vertical shift, here 100. Without a full
      // matrix the offset stays 0, as for a first page.
      if (m.size() == 6) p.offset = m[5];
      pages.push_back(p);
      pending_background = {};
    }
    at = e.end;
  }
  std::vector<PageFingerprint> out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Offsets 0, 100 and 200 in a total height of 300 give three pages of 100; the last one ends
    // at the total height.
    const double next = i + 1 < pages.size() ? pages[i + 1].offset : total_height;
    char size[64];
    // Four decimals hide the rounding noise of the subtraction, which would otherwise change the
    // hash of an equal page.
    auto n = std::snprintf(size, sizeof size, "%.4f x %.4f\n", width, next - pages[i].offset);
    std::string input(size, static_cast<std::size_t>(n));
    input += pages[i].background;
    input += '\n';
    // The body without its placing transform: the same page at another offset hashes equal.
    input += "<g>";
    const Element& b = pages[i].body;
    // Copying starts after the opening tag and includes the closing one, which pairs with the
    // plain <g> added above.
    input += svg.substr(b.tag_end, b.end - b.tag_end);
    out.push_back(fingerprint_of(input));
  }
  return out;
}

}  // namespace kovrin::render
