// Cutting an import text into the pieces (AI windows) that the AI structuring sends one
// request each, and counting them beforehand for cost estimates and the AI-call limit.
//
//   for (const SplitWindow& w : kovrin::app::split_into_ai_windows(text, provider, model))
//     ask(w.text);
//
// Two modes: windows of up to 8000 characters for every model, and one numbered question per
// window (pieces of at most 400 characters) for the MiMo window model only. Lengths are
// characters, offsets bytes. All pure and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/import_store/pattern.hpp"

namespace kovrin::app {

struct SplitWindow {
  std::string text;         // the source between start and end
  std::uint64_t start = 0;  // byte offset of the first byte
  std::uint64_t end = 0;    // byte offset just after the last byte

  friend bool operator==(const SplitWindow&, const SplitWindow&) = default;
};

// "(?m)^[\t ]*\p{Nd}+[.)、．）]": a line that starts with a question number.
const ImportPattern& question_number_line_regex();

// A user-defined provider whose trimmed model identifier is "xiaomi/mimo-v2.5" in any case.
bool is_mimo_window_model(const Provider& provider, std::string_view model);

// One window for up to 8000 characters (also for an empty text), else the segmenter's windows
// of 8000 with 400 of overlap, cuts moved to blank lines within 300.
std::vector<SplitWindow> split_into_char_windows(std::string_view text);

// The windows a structuring run with this provider and model uses; none for an empty text.
std::vector<SplitWindow> split_into_ai_windows(std::string_view text, const Provider& provider,
                                               std::string_view model);

// The number of windows: of split_into_ai_windows with both given, else of the character mode.
std::uint64_t count_ai_windows(std::string_view text, const std::optional<Provider>& provider,
                               const std::optional<std::string_view>& model);

}  // namespace kovrin::app
