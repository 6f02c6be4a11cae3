/*
 * Computes 64-bit FNV-1a, the one-argument form being the chained form started at the offset
 * basis.
 */
#include "base/hash.hpp"

#include <fmt/format.h>

namespace kovrin {

std::uint64_t fnv1a64(std::string_view data) noexcept {
  return fnv1a64(data, 0xcbf29ce484222325ULL);
}

std::uint64_t fnv1a64(std::string_view data, std::uint64_t state) noexcept {
  // Unsigned, so bytes above 127 are not sign-extended into the state.
  for (unsigned char c : data) {
    state ^= c;
    state *= 0x100000001b3ULL;
  }
  return state;
}

std::string fnv1a64_hex(std::string_view data) { return fmt::format("{:016x}", fnv1a64(data)); }

}  // namespace kovrin
