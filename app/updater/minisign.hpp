// minisign signatures (Ed25519, over the file itself or over its BLAKE2b-512 hash), checked
// with libsodium against one public key. The key and the signature are the text files the
// minisign tool writes; an update manifest carries each of them base64-encoded.
//
//   auto key = parse_minisign_public_key(decode_base64_text(settings.pubkey).value());
//   auto ok = verify_minisign(*key, signature_text, tarball_bytes);   // or the reason
//
// Verification checks the key id, the signature over the data and the global signature over
// the signature and its trusted comment; any mismatch is a refusal. The trusted comment is then
// as much the signer's word as the data: what it says can be relied on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kovrin::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public-key file (an untrusted comment line, then the key line) or the key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Standard base64 (padding required) of a text; fails on anything else.
std::expected<std::string, std::string> decode_base64_text(std::string_view base64);

// Checks `signature_file` (the four lines minisign writes) for `data` under `key`; gives its
// trusted comment (the text after "trusted comment: ").
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        std::string_view signature_file,
                                                        std::string_view data);

// The trusted comment of `signature_file` once its key id and its global signature check out
// under `key`; the signature over the data is not looked at (the data may not be at hand yet).
std::expected<std::string, std::string> minisign_trusted_comment(const MinisignPublicKey& key,
                                                                 std::string_view signature_file);

}  // namespace kovrin::app
