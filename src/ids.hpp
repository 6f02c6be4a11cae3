// Question ids: the id rule, the process-wide id generator and the reserved device names.
//
//   std::string id = kovrin::new_question_id(false);   // e.g. "065wzsb800c1s"
//
// A generated id is 13 characters of lower-case Crockford base 32 encoding
// V = M * 2^17 + C, M the 48-bit millisecond time and C a 17-bit counter, most significant
// digit first, so ids compare as texts in the order they were made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovrin {

// A new id, greater than every id this process made before. With `strictly_increasing`,
// no two ids share a millisecond value. Never fails; thread-safe.
std::string new_question_id(bool strictly_increasing);

// The 13-character text of millisecond value `ms` (low 48 bits) and counter `counter`
// (low 17 bits).
std::string encode_question_id(std::uint64_t ms, std::uint32_t counter);

// True when the whole `name` is one of CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, ignoring
// the case of ASCII letters.
bool is_windows_reserved_name(std::string_view name) noexcept;

namespace internal {
// Resets the generator state (tests only).
void reset_question_id_state(std::uint64_t last_ms, std::uint32_t last_counter);
}  // namespace internal

}  // namespace kovrin
