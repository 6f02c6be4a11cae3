// Cryptographic digests.
//
//   std::string h = kovrin::sha256_hex("abc");   // "ba7816bf8f01cfea…"
#pragma once

#include <string>
#include <string_view>

namespace kovrin {

// The SHA-256 digest of the bytes of `data` as 64 lower-case hexadecimal digits, two per byte
// in digest order.
std::string sha256_hex(std::string_view data);

}  // namespace kovrin
