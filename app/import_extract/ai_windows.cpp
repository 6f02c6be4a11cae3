/*
 * Chooses between two ways of cutting a text and does both through one segmenter, which works on
 * the piece it is given. append_segments turns its offsets back into offsets of the whole text.
 * Question mode first finds the numbered lines and calls the segmenter for a question that is too
 * long, or for the whole text when no line is numbered. Counting runs the real cut, so an estimate
 * cannot drift from the windows that are sent.
 */
#include "app/import_extract/ai_windows.hpp"

#include "app/import_extract/answer_words.hpp"
#include "app/import_extract/matches_internal.hpp"
#include "base/text.hpp"
#include "src/segment.hpp"

namespace kovrin::app {
namespace {

constexpr std::size_t kCharWindow = 8000;
constexpr std::size_t kQuestionWindow = 400;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes, whose top two bits are 10, so the three bytes of 题 count once.
  for (const char c : s) n += (static_cast<unsigned char>(c) >> 6) != 2;
  return n;
}

void append_segments(std::vector<SplitWindow>& out, std::string_view text, std::size_t offset,
                     std::size_t window, std::size_t overlap, std::size_t snap) {
  for (TextSegment& s : split_numbered_segments(text, window, overlap, snap)) {
    out.push_back(SplitWindow{std::move(s.text), offset + s.start, offset + s.end});
  }
}

}  // namespace

const ImportPattern& question_number_line_regex() {
  // Built once, on first use; initialisation of a local static is thread-safe.
  static const ImportPattern p("(?m)^[\\t ]*\\p{Nd}+[.)、．）]", "题号行首正则必须有效");
  return p;
}

bool is_mimo_window_model(const Provider& provider, std::string_view model) {
  if (provider.kind != ProviderKind::custom) return false;
  const std::string_view id = trim(model);
  // The identifier has 16 bytes, so other lengths are rejected before a copy is made.
  if (id.size() != 16) return false;
  std::string lower(id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "xiaomi/mimo-v2.5";
}

std::vector<SplitWindow> split_into_char_windows(std::string_view text) {
  if (char_count(text) <= kCharWindow) return {SplitWindow{std::string(text), 0, text.size()}};
  std::vector<SplitWindow> out;
  append_segments(out, text, 0, kCharWindow, 400, 300);
  return out;
}

std::vector<SplitWindow> split_into_ai_windows(std::string_view text, const Provider& provider,
                                               std::string_view model) {
  // Needed before the mode is chosen, because character mode returns one window for an empty text.
  if (text.empty()) return {};
  if (!is_mimo_window_model(provider, model)) return split_into_char_windows(text);
  std::vector<std::size_t> starts;
  for (const ImportPattern::Match& m : internal::all_matches(question_number_line_regex(), text)) {
    starts.push_back(m.begin());
  }
  std::vector<SplitWindow> out;
  if (starts.empty()) {
    append_segments(out, text, 0, kQuestionWindow, 50, 0);
    return out;
  }
  starts.front() = 0;  // a title or instructions belong to the first question
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t begin = starts[i];
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    if (end <= begin) continue;
    const std::string_view segment = text.substr(begin, end - begin);
    if (char_count(segment) <= kQuestionWindow) {
      out.push_back(SplitWindow{std::string(segment), begin, end});
    } else {
      // The segmenter sees the question alone, so begin is passed on to place its pieces in the
      // whole text.
      append_segments(out, segment, begin, kQuestionWindow, 50, 0);
    }
  }
  return out;
}

std::uint64_t count_ai_windows(std::string_view text, const std::optional<Provider>& provider,
                               const std::optional<std::string_view>& model) {
  if (provider && model) return split_into_ai_windows(text, *provider, *model).size();
  return split_into_char_windows(text).size();
}

}  // namespace kovrin::app
