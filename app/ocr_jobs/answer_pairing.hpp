// Two small forms of the OCR import reply and the AI window split: the answer-pairing figures
// written under `answerPairing`, and the cut offset nearest a window's middle.
//
//   json::Writer w(out); w.begin_object(); serialize_answer_pairing_summary(w, summary); ...
//   auto [distance, offset] = nearest_split_offset(rest, text.size(), mid, {d0, g0});
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "app/import/answer_pairing_summary.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

// Writes the member "answerPairing" (key and object) into the object being written.
void serialize_answer_pairing_summary(json::Writer& w, const AnswerPairingSummary& s);

// (distance, offset): the best of `best` and every candidate strictly inside the text, the
// earliest winning among equally near ones.
std::pair<std::size_t, std::size_t> nearest_split_offset(std::span<const std::size_t> candidates,
                                                         std::size_t text_len, std::size_t middle,
                                                         std::pair<std::size_t, std::size_t> best);

}  // namespace kovrin::app
