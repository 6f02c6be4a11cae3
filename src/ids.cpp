/*
 * Makes ids from a time and a counter, and tests names against a fixed list. The generator keeps
 * the last pair it issued in one process-wide state, picks a greater pair under a mutex, and
 * encodes it after the lock is released.
 */
#include "src/ids.hpp"

#include <array>
#include <mutex>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin {
namespace {

// The characters ascend in ASCII order, which is what makes comparing ids as text agree with
// comparing their values.
constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::uint64_t kMsMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kCounterMax = 131071;

struct IdState {
  std::mutex mu;
  std::uint64_t last_ms = 0;
  std::uint32_t last_counter = 0;
};

// A local static is built on first use, and the language makes that construction thread-safe.
IdState& state() {
  static IdState s;
  return s;
}

}  // namespace

// Larger inputs are cut to their low bits, not rejected. For ms 1 and counter 0, the tenth digit
// is 1 << 2 = 4, giving "0000000004000".
std::string encode_question_id(std::uint64_t ms, std::uint32_t counter) {
  // 65 bits do not fit one word: the top 48 are M, the low 17 are C.
  ms &= kMsMask;
  counter &= kCounterMax;
  std::string out(13, '0');
  // Characters 11..13: bits 14..0 of C.
  std::uint64_t low = counter;
  for (int i = 12; i >= 10; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[low & 31];
    low >>= 5;
  }
  // Character 10: bits 2..0 of M then bits 16..15 of C.
  out[9] = kAlphabet[((ms & 7) << 2) | ((counter >> 15) & 3)];
  // Characters 1..9: bits 47..3 of M.
  std::uint64_t high = ms >> 3;
  for (int i = 8; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[high & 31];
    high >>= 5;
  }
  return out;
}

std::string new_question_id(bool strictly_increasing) {
  // The clock is read before locking, so a thread may arrive with an older time than the last one
  // issued; the comparison below copes with that.
  const auto now = static_cast<std::uint64_t>(clock_now_unix_ms());
  std::uint64_t m;
  std::uint32_t c;
  {
    IdState& s = state();
    std::lock_guard lock(s.mu);
    std::uint64_t candidate = now;
    if (strictly_increasing && s.last_ms + 1 > candidate) candidate = s.last_ms + 1;
    if (candidate > s.last_ms) {
      m = candidate;
      // A new millisecond starts at a random counter; later ids in it count up from there.
      c = static_cast<std::uint32_t>(random_u64() & kCounterMax);
    } else if (s.last_counter == kCounterMax) {
      // A full counter carries into the time: (t, 131071) is followed by (t + 1, 0), even if the
      // clock still shows t.
      m = s.last_ms + 1;
      c = 0;
    } else {
      m = s.last_ms;
      c = s.last_counter + 1;
    }
    s.last_ms = m;
    s.last_counter = c;
  }
  return encode_question_id(m, c);
}

// Only the whole name matches, so "aux.tex" and "con " are not reserved.
bool is_windows_reserved_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view r : kReserved)
    if (ascii_iequals(name, r)) return true;
  return false;
}

namespace internal {
void reset_question_id_state(std::uint64_t last_ms, std::uint32_t last_counter) {
  IdState& s = state();
  std::lock_guard lock(s.mu);
  s.last_ms = last_ms;
  s.last_counter = last_counter;
}
}  // namespace internal

}  // namespace kovrin
