// Cutting a long text into overlapping windows of bounded length, for sending to an AI model
// piece by piece; cuts can be moved to the nearest blank line.
//
//   auto segs = kovrin::split_numbered_segments(text, 8000, 400, 300);
//   for (const TextSegment& s : segs) send(s.text);
//
// Lengths are counted in characters (Unicode scalar values); offsets are bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

struct TextSegment {
  std::string text;   // the input between start and end
  std::size_t start;  // byte offset of the first byte
  std::size_t end;    // byte offset just after the last byte

  friend bool operator==(const TextSegment&, const TextSegment&) = default;
};

// Windows of `window` characters; each next window starts `overlap` characters before the
// previous cut (but always after the previous start). With `snap` > 0 a cut moves to the end
// of the "\n\n" nearest to it that lies past the previous cut, searching within `snap`
// characters and widening the search by doubling up to 3 × window. Callers keep `overlap`
// below `window`, so that every window reaches past the previous one. An empty text gives no
// segment; a text of at most `window` characters, or a `window` of 0, gives one segment
// holding the whole text.
std::vector<TextSegment> split_numbered_segments(std::string_view text, std::size_t window,
                                                 std::size_t overlap, std::size_t snap);

}  // namespace kovrin
