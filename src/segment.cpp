#include "src/segment.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace kovrin {

namespace {

// Character position of byte offset `byte`, which lies on a character boundary.
std::size_t char_at(const std::vector<std::size_t>& at, std::size_t byte) {
  return static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), byte) - at.begin());
}

// The candidate nearest to `nominal` among the ends of "\n\n" pairs lying wholly in the
// character region [lo, hi] and after `floor`; the earlier one on a tie.
std::optional<std::size_t> nearest_break(std::string_view text, const std::vector<std::size_t>& at,
                                         std::size_t floor, std::size_t nominal, std::size_t lo,
                                         std::size_t hi) {
  const std::string_view region = text.substr(at[lo], at[hi] - at[lo]);
  std::optional<std::size_t> best;
  std::size_t best_dist = 0;
  for (std::size_t p = region.find("\n\n"); p != std::string_view::npos;
       p = region.find("\n\n", p + 2)) {
    const std::size_t cand = char_at(at, at[lo] + p + 2);
    if (cand <= floor) continue;
    const std::size_t dist = cand > nominal ? cand - nominal : nominal - cand;
    if (!best || dist < best_dist) {
      best = cand;
      best_dist = dist;
    }
  }
  return best;
}

}  // namespace

std::vector<TextSegment> split_numbered_segments(std::string_view text, std::size_t window,
                                                 std::size_t overlap, std::size_t snap) {
  std::vector<TextSegment> out;
  if (text.empty()) return out;
  const std::vector<std::size_t> at = char_offsets(text);
  const std::size_t n = at.size() - 1;
  // A window of 0 would never move forward; such a call keeps the text whole.
  if (n <= window || window == 0) {
    out.push_back({std::string(text), 0, text.size()});
    return out;
  }
  const std::size_t max_radius = 3 * window;
  std::size_t start = 0;
  // The search reaches 3 × window back, so it would find again the break that ended the
  // previous window and cut a window lying wholly inside it; only breaks past the previous
  // cut count.
  std::size_t prev_cut = 0;
  while (true) {
    const std::size_t nominal = std::min(n, start + window);
    std::size_t cut = nominal;
    if (nominal != n && snap > 0) {
      std::size_t r = std::min(snap, max_radius);
      while (true) {
        const std::size_t lo = nominal > r ? nominal - r : 0;
        const std::size_t hi = std::min(n, nominal + r);
        if (auto c = nearest_break(text, at, prev_cut, nominal, lo, hi)) {
          cut = *c;
          break;
        }
        if (r >= max_radius) break;
        r = std::min(r * 2, max_radius);
      }
    }
    out.push_back({std::string(text.substr(at[start], at[cut] - at[start])), at[start], at[cut]});
    if (cut == n) break;
    prev_cut = cut;
    const std::size_t next = cut > overlap ? cut - overlap : 0;
    start = next > start ? next : cut;
  }
  return out;
}

}  // namespace kovrin
