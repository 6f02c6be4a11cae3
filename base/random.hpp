// The random seam: the operating system's random source for secrets and nonces, and a
// process-wide generator seeded from it for everything else. There is no weaker fallback:
// when the system's source fails, the caller is told, or the process stops.
//
//   auto key = kovrin::try_os_random_bytes(32);
//   if (!key) return fail(key.error().message());
//   uint64_t r = kovrin::random_u64();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kovrin {

// A uniformly distributed 64-bit value from a generator seeded by the operating system.
// Thread-safe. Not for secrets: use the operating system's random source for those. Seeding
// stops the process like os_random_bytes when the system's source fails.
std::uint64_t random_u64() noexcept;

// `n` bytes from the operating system's random source (getrandom), or the system's error when
// it cannot give them. For nonces and keys.
std::expected<std::string, std::error_code> try_os_random_bytes(std::size_t n);

// The same for callers that cannot go on without the bytes: when the source fails, logs the
// failure at level ERROR, prints it to standard error and aborts the process.
std::string os_random_bytes(std::size_t n);

namespace internal {
// getrandom's signature, so tests can make the source fail.
using GetRandomFn = ssize_t (*)(void* buf, std::size_t len, unsigned flags);
std::expected<std::string, std::error_code> read_os_random(std::size_t n, GetRandomFn source);
std::string os_random_bytes_or_abort(std::size_t n, GetRandomFn source);
}  // namespace internal

}  // namespace kovrin
