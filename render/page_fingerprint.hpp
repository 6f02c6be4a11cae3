// Fingerprints of laid-out pages, for reusing page images between preview renders. The engine
// gives no page hash, so each page of its plain SVG (the page's size, background and body,
// without the offset that places it in the document) is hashed with SHA-256; the first 128
// bits are the fingerprint. Equal pages give equal fingerprints across compiles and processes.
//
//   auto prints = plain_svg_page_fingerprints(svg);   // one per page, in page order
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::render {

struct PageFingerprint {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend auto operator<=>(const PageFingerprint&, const PageFingerprint&) = default;
};

// One fingerprint per page of the engine's plain SVG; an error text when the SVG is not of
// the expected form.
std::expected<std::vector<PageFingerprint>, std::string> plain_svg_page_fingerprints(
    std::string_view svg);

}  // namespace kovrin::render
