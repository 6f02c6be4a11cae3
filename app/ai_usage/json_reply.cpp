/*
 * Tries text tests on the trimmed reply from the strictest to the loosest and returns a copy of
 * the first hit. The fence search runs in a loop, restarting after each closed block that has no
 * json tag, and its result type tells the loop when to stop.
 */
#include "app/ai_usage/json_reply.hpp"

#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kFence = "```";

bool is_fence_gap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

FenceSearch find_fenced_block(std::string_view text) {
  std::size_t open = text.find(kFence);
  if (open == std::string_view::npos) return FenceNotFound{};
  std::size_t pos = open + kFence.size();
  bool tagged = text.size() - pos >= 4 && ascii_iequals(text.substr(pos, 4), "json");
  if (tagged) pos += 4;
  while (pos < text.size() && is_fence_gap(text[pos])) ++pos;
  std::size_t close = text.find(kFence, pos);
  if (close == std::string_view::npos) return FenceUnclosed{};
  return FenceFound{tagged, text.substr(pos, close - pos), close + kFence.size()};
}

std::string slice_bracket_span(std::string_view text, std::size_t start, std::size_t end) {
  return std::string(text.substr(start, end - start + 1));
}

std::string extract_json_from_reply(std::string_view reply) {
  const std::string_view t = trim(reply);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) return std::string(t);

  std::string_view rest = t;
  while (true) {
    FenceSearch found = find_fenced_block(rest);
    const auto* block = std::get_if<FenceFound>(&found);
    if (!block) break;
    // An empty tagged block still wins: the reply then gives an empty string, and braces after the
    // block are not tried.
    if (block->json_tagged) return std::string(trim(block->content));
    rest = rest.substr(block->consumed);
  }

  // Searches t again, not rest, so the JSON of an untagged block that the loop skipped is still
  // found.
  std::size_t a = t.find('{');
  std::size_t b = t.rfind('}');
  if (a != std::string_view::npos && b != std::string_view::npos && b >= a) {
    return std::string(t.substr(a, b - a + 1));
  }
  a = t.find('[');
  b = t.rfind(']');
  if (a != std::string_view::npos && b != std::string_view::npos && b >= a) {
    return slice_bracket_span(t, a, b);
  }
  return std::string(t);
}

}  // namespace kovrin::app
