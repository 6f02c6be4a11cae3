// Test helper: signing keys (EC P-256, RSA 2048) with their JWKs, and identity tokens signed
// with them (or with a shared secret for HS256), made with OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/login/oauth_config.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app::test_support {

// Holds one key pair with its key ID. ec_ picks both the JWK form and the signature encoding, so
// it must match the type of key_. Copies share the same EVP_PKEY through the shared_ptr, which
// frees it with the last copy.
class SigningKey {
 public:
  static SigningKey ec(std::string kid) {
    return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), std::move(kid), true);
  }
  static SigningKey rsa(std::string kid) {
    // The function takes its trailing arguments as variadic ones and reads the RSA bit count as a
    // size_t, so the cast is needed: a plain int could be read with the wrong width.
    return SigningKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)),
                      std::move(kid), false);
  }

  const std::string& kid() const { return kid_; }
  std::string alg() const { return ec_ ? "ES256" : "RS256"; }

  json::Value jwk() const {
    if (ec_) {
      // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes, so 80 are enough.
      unsigned char buf[80];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
      std::string point(reinterpret_cast<char*>(buf), len);  // 04 || x || y
      return json::Object{{"kty", "EC"},
                          {"crv", "P-256"},
                          {"kid", kid_},
                          {"x", base64url(point.substr(1, 32))},
                          {"y", base64url(point.substr(33, 32))}};
    }
    return json::Object{{"kty", "RSA"},
                        {"kid", kid_},
                        {"n", bn(OSSL_PKEY_PARAM_RSA_N)},
                        {"e", bn(OSSL_PKEY_PARAM_RSA_E)}};
  }

  // header.payload.signature with {"alg", "kid"} (kid left out when empty).
  std::string sign(const json::Value& payload, std::string alg = {}, bool with_kid = true) const {
    // A given alg changes only the header text; the signature is still made with this key and
    // SHA-256. That lets a token name an algorithm its key does not have.
    if (alg.empty()) alg = this->alg();
    json::Object header{{"alg", alg}, {"typ", "JWT"}};
    // with_kid alone decides whether the member is written.
    if (with_kid) header.push_back(json::Member{"kid", kid_});
    const std::string input = base64url(json::to_text(json::Value(header)).value()) + "." +
                              base64url(json::to_text(payload).value());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr);
    size_t len = 0;
    // With no output buffer this call only reports the largest signature size. The second call
    // writes the signature and sets len to its real size, which can be smaller for ECDSA, hence
    // the resize after it.
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    // OpenSSL gives ECDSA signatures as DER, while a JWS carries r and s as two 32-byte big-endian
    // numbers. Padding keeps each half in place: an r of 31 bytes gets one leading zero byte and s
    // still starts at offset 32.
    if (ec_) {
      // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      std::string raw(64, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + base64url(sig);
  }

 private:
  SigningKey(EVP_PKEY* key, std::string kid, bool ec)
      : key_(key, &EVP_PKEY_free), kid_(std::move(kid)), ec_(ec) {
    if (!key) throw std::runtime_error("keygen failed");
  }
  std::string bn(const char* name) const {
    BIGNUM* b = nullptr;
    // With b null the call allocates the number, so it is freed below.
    EVP_PKEY_get_bn_param(key_.get(), name, &b);
    // The shortest big-endian form, without leading zero bytes: an exponent of 65537 is the three
    // bytes 1, 0, 1 and encodes as AQAB.
    std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return base64url(out);
  }
  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
  bool ec_;
};

// An HS256 token (shared secret).
inline std::string hs256_token(const json::Value& payload, const std::string& kid) {
  const std::string input =
      base64url(json::to_text(json::Value(json::Object{{"alg", "HS256"}, {"kid", kid}})).value()) +
      "." + base64url(json::to_text(payload).value());
  // HMAC with SHA-256 writes exactly 32 bytes.
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + base64url(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace kovrin::app::test_support
