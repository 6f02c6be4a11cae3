/*
 * Turns 32 bytes of system randomness into text through a digit table, high half of each byte
 * first, so 0x0a becomes "0a".
 */
#include "app/local_server/http_token.hpp"

#include "base/random.hpp"

namespace kovrin::app {

std::expected<std::string, std::string> generate_http_token() {
  auto bytes = try_os_random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error().message());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : *bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

}  // namespace kovrin::app
