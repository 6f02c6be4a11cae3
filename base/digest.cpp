/*
 * Hashes the bytes in one OpenSSL call and hex-encodes the raw digest, 32 bytes becoming 64
 * digits.
 */
#include "base/digest.hpp"

#include <openssl/sha.h>

#include "base/text.hpp"

namespace kovrin {

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace kovrin
