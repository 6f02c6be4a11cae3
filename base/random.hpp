// The random seam: process-wide, seeded from the operating system.
//
//   uint64_t r = kovrin::random_u64();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kovrin {

// A uniformly distributed 64-bit value from a generator seeded by the operating system.
// Thread-safe. Not for secrets: use the operating system's random source for those.
std::uint64_t random_u64() noexcept;

// `n` bytes from the operating system's random source (getrandom); for nonces and keys.
std::string os_random_bytes(std::size_t n);

// The same without any fallback: the bytes, or the system's error when its random source
// cannot give them. For secrets that must not be made weaker.
std::expected<std::string, std::error_code> try_os_random_bytes(std::size_t n);

}  // namespace kovrin
