// Small non-cryptographic hashes.
//
//   uint64_t h = kovrin::fnv1a64("abc");  // 0xe71fa2190541574b
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovrin {

// 64-bit FNV-1a over the bytes of `data` (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view data) noexcept;

// The hash of a text that goes on with `data`, from `state`, the hash of what came before it:
// fnv1a64(a + b) == fnv1a64(b, fnv1a64(a)).
std::uint64_t fnv1a64(std::string_view data, std::uint64_t state) noexcept;

// The same hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view data);

}  // namespace kovrin
