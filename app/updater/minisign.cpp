/*
 * Decodes minisign key and signature texts and checks them with libsodium, returning the trusted
 * comment or the reason for refusal. Both public checks first go through read_signature, which
 * splits the file and matches the key id, and both end in check_global, so no trusted comment is
 * returned unless its global signature holds. verify_minisign puts the check of the data itself
 * between the two. No state is kept apart from the one-time libsodium start.
 */
#include "app/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kovrin::app {
namespace {

// Splits at "\n" and drops one "\r" before it. Empty lines in the middle are kept, but a final
// newline adds none: "a\r\nb\n" gives "a" and "b". The views point into `text`, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool sodium_ready() {
  // A static local is initialised once even when threads race here. sodium_init gives 1 when
  // already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view base64) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium 无法初始化"));
  // Decoded bytes never outnumber the base64 characters, so this size is enough; `len` trims it
  // afterwards.
  std::string out(base64.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success. Comparing `end` with the end of the input is what refuses trailing characters, a
  // newline included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(),
                        base64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size())
    return std::unexpected(std::string("不是有效的 base64 文本"));
  out.resize(len);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return std::unexpected(std::string("公钥为空"));
  // With two or more lines the key is the second one and the first must be the comment; a lone
  // line is taken as the key itself.
  std::string_view line = lines.size() >= 2 ? lines[1] : lines[0];
  if (lines.size() >= 2 && !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("公钥文件的第一行不是 untrusted comment"));
  auto raw = decode_base64_text(line);
  // 42 bytes: the 2-byte algorithm, the 8-byte key id and the 32-byte key, hence the offsets 2 and
  // 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("不是 minisign Ed25519 公钥"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// The parts of a signature file that carry its verdicts.
struct SignatureParts {
  std::string algorithm;          // "Ed", or "ED" for a signature over the BLAKE2b-512 hash
  std::string signature;          // 64 bytes
  std::string_view trusted_text;  // the text after "trusted comment: "
  std::string global;             // 64 bytes: over the signature and the trusted comment
};

// Reads the file and checks its key id against `key`.
std::expected<SignatureParts, std::string> read_signature(const MinisignPublicKey& key,
                                                          std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("签名文件格式不对"));
  auto sig = decode_base64_text(lines[1]);
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("签名行无效"));
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("不支持的签名算法"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("签名的密钥 ID 与公钥不符"));
  // The algorithm is copied because its view points into `sig`, which ends with this function. The
  // trusted text stays a view, so the caller's signature file must outlive the parts.
  SignatureParts parts{std::string(algorithm),
                       sig->substr(10, 64),
                       lines[2].substr(std::string_view("trusted comment: ").size()),
                       {}};
  // A bad global line is not reported here; `global` stays empty and check_global refuses it. In
  // verify_minisign a mismatch with the data is therefore reported first.
  auto global = decode_base64_text(lines[3]);
  if (global && global->size() == 64) parts.global = std::move(*global);
  return parts;
}

// The trusted comment is bound to the signature by the global signature.
std::expected<std::string, std::string> check_global(const MinisignPublicKey& key,
                                                     const SignatureParts& parts) {
  if (parts.global.size() != 64) return std::unexpected(std::string("全局签名行无效"));
  // The signed message is the 64 raw signature bytes followed directly by the comment text,
  // without its "trusted comment: " prefix: a 30-byte comment makes 94 bytes.
  std::string signed_text = parts.signature;
  signed_text.append(parts.trusted_text);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parts.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.key.data()) != 0)
    return std::unexpected(std::string("可信注释的签名不符"));
  return std::string(parts.trusted_text);
}

}  // namespace

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        std::string_view signature_file,
                                                        std::string_view data) {
  auto parts = read_signature(key, signature_file);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const auto* signature = reinterpret_cast<const unsigned char*>(parts->signature.data());
  int verified = -1;
  // read_signature lets only "ED" and "Ed" through, so the other branch is always the signature
  // over the raw bytes.
  if (parts->algorithm == "ED") {
    // Prehashed: the signature covers BLAKE2b-512 of the file.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("签名与文件内容不符"));
  // Reached only once the data matches; the comment is still unproven until this passes.
  return check_global(key, *parts);
}

std::expected<std::string, std::string> minisign_trusted_comment(const MinisignPublicKey& key,
                                                                 std::string_view signature_file) {
  auto parts = read_signature(key, signature_file);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return check_global(key, *parts);
}

}  // namespace kovrin::app
