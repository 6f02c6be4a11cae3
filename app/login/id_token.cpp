/*
 * Verifies an ID token against the login service's published keys and returns its claims. The
 * header names a key and an algorithm; the key comes from a process-wide cache or a new fetch, is
 * turned into an OpenSSL key and checks the signature, and only then is the payload decoded and
 * its claims compared with the config. A sign-in adds checks of expiry, issue time and nonce. The
 * cache is shared between callers and takes its lock in each method, so no lock is held during a
 * fetch.
 */
#include "app/login/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <utility>

#include "app/login/http_call.hpp"
#include "app/login/token_client.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// Age at which a cached key set stops being used: at 2999 seconds it still serves lookups, at 3000
// the next lookup misses and leads to a fetch.
constexpr auto kFreshFor = std::chrono::seconds(3000);
// Seconds of clock difference tolerated between this machine and the issuer when time claims are
// compared.
constexpr std::int64_t kLeeway = 60;

// sig reports a token that was read but refused by a check; parse_error reports a token, key or
// key set that does not have the expected form.
LoginError sig(std::string detail) { return {LoginErrorKind::sig, std::move(detail), {}}; }
LoginError parse_error(std::string detail) {
  return {LoginErrorKind::parse, std::move(detail), {}};
}

// The algorithm names a JWT header may carry.
constexpr std::array<std::string_view, 13> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "PS256", "PS384", "PS512", "EdDSA", "ES512"};

// Ties an algorithm to the one digest, key type and curve it may be used with. curve holds the JWK
// name, such as "P-256", because it is compared with the key's crv and not with OpenSSL's group
// name.
struct Allowed {
  std::string_view name;
  const char* digest;
  bool ec;
  const char* curve;  // for EC
  std::size_t half;   // bytes of r and of s
};

// A narrower list than kKnownAlgorithms: HS256 or PS256 is a known name but yields nothing here.
// Leaving out the HS family matters, since those algorithms use a shared secret and a public key
// must not serve as one.
std::optional<Allowed> allowed(std::string_view alg) {
  if (alg == "RS256") return Allowed{alg, "SHA256", false, nullptr, 0};
  if (alg == "RS384") return Allowed{alg, "SHA384", false, nullptr, 0};
  if (alg == "RS512") return Allowed{alg, "SHA512", false, nullptr, 0};
  if (alg == "ES256") return Allowed{alg, "SHA256", true, "P-256", 32};
  if (alg == "ES384") return Allowed{alg, "SHA384", true, "P-384", 48};
  return std::nullopt;
}

// Takes the oldest entry of the thread's OpenSSL error queue, then empties the queue so that a
// later failure does not report this one's leftovers. The fallback is used when OpenSSL recorded
// nothing.
std::string openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Callers check is_number() first. Time claims may be integers or fractions, so they are compared
// as doubles, which hold whole seconds exactly up to 2^53.
double number_of(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::integer:
      return static_cast<double>(v.as_int());
    case json::ValueKind::unsigned_integer:
      return static_cast<double>(v.as_uint());
    default:
      return v.as_double();
  }
}

// Treats a missing member and one that is not a string alike. The pointer refers into v and is
// valid only as long as v is.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The public key of a JWK (RSA n/e, or EC crv/x/y), with its type and curve.
struct PublicKey {
  Pkey key{nullptr, &EVP_PKEY_free};
  bool ec = false;
  std::string curve;
};

// Checks the members for the key type, collects them as OpenSSL parameters and builds the key from
// those in one step at the end. The error text has no prefix; verify_id_token_with adds it and
// reports a parse error.
std::expected<PublicKey, std::string> jwk_public_key(const json::Value& jwk) {
  if (!jwk.is_object()) return std::unexpected(std::string("JWK 不是对象"));
  const std::string* kty = text_member(jwk, "kty");
  if (kty == nullptr) return std::unexpected(std::string("JWK 缺 kty"));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  PublicKey out;
  const char* type = nullptr;
  // The parameter builder keeps pointers to the numbers and bytes pushed into it until
  // OSSL_PARAM_BLD_to_param copies them. point, n and e are therefore declared outside the
  // branches; inside, they would be gone before that call.
  std::string point;
  Bn n(nullptr, &BN_free), e(nullptr, &BN_free);
  if (*kty == "RSA") {
    const std::string* n_text = text_member(jwk, "n");
    const std::string* e_text = text_member(jwk, "e");
    if (n_text == nullptr || e_text == nullptr)
      return std::unexpected(std::string("RSA JWK 缺 n 或 e"));
    auto nb = base64url_decode(*n_text);
    auto eb = base64url_decode(*e_text);
    if (!nb || !eb || nb->empty() || eb->empty())
      return std::unexpected(std::string("RSA JWK 的 n 或 e 不是 base64url"));
    n.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()),
                      static_cast<int>(nb->size()), nullptr));
    // The decoded bytes are one unsigned big-endian number: the common exponent "AQAB" decodes to
    // 01 00 01, which is 65537.
    e.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()),
                      static_cast<int>(eb->size()), nullptr));
    if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
      return std::unexpected(openssl_error("RSA 参数无效"));
    type = "RSA";
  } else if (*kty == "EC") {
    const std::string* crv = text_member(jwk, "crv");
    const std::string* x_text = text_member(jwk, "x");
    const std::string* y_text = text_member(jwk, "y");
    if (crv == nullptr || x_text == nullptr || y_text == nullptr)
      return std::unexpected(std::string("EC JWK 缺 crv、x 或 y"));
    std::size_t size = 0;
    const char* group = nullptr;
    if (*crv == "P-256") {
      size = 32;
      group = "prime256v1";
    } else if (*crv == "P-384") {
      size = 48;
      group = "secp384r1";
    } else {
      return std::unexpected("不支持的曲线 " + *crv);
    }
    auto x = base64url_decode(*x_text);
    auto y = base64url_decode(*y_text);
    // Coordinates must have the full width of the curve. An x of 31 bytes for P-256, with its
    // leading zero dropped, is refused, because the joined point below has no separators.
    if (!x || !y || x->size() != size || y->size() != size)
      return std::unexpected(std::string("EC JWK 的 x 或 y 长度不对"));
    // Uncompressed point format: the byte 04, then x, then y, which makes 65 bytes for P-256 and
    // 97 for P-384.
    point = std::string(1, '\x04') + *x + *y;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
      return std::unexpected(openssl_error("EC 参数无效"));
    type = "EC";
    out.ec = true;
    out.curve = *crv;
  } else {
    return std::unexpected("不支持的密钥类型 " + *kty);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return std::unexpected(openssl_error("公钥参数无效"));
  // Ownership passes to out here; the parameters and contexts are released on return.
  out.key.reset(key);
  return out;
}

// Checks the signature over `signed_part`; the failure's text.
std::expected<void, std::string> check_signature(const Allowed& alg, const PublicKey& key,
                                                 std::string_view signed_part,
                                                 const std::string& signature) {
  // The header chooses the algorithm and the key set supplies the key, so the two must agree
  // before OpenSSL sees them: ES256 with an RSA key or with a P-384 key stops here.
  if (alg.ec != key.ec || (alg.ec && key.curve != alg.curve))
    return std::unexpected(std::string("InvalidKeyFormat"));
  std::string der;
  if (alg.ec) {
    // A JWT carries an ECDSA signature as r and s side by side at fixed width, while OpenSSL
    // expects a DER structure. For ES256 the 64 bytes split into r from bytes 0 to 31 and s from
    // 32 to 63, and are re-encoded below.
    if (signature.size() != 2 * alg.half) return std::unexpected(std::string("InvalidSignature"));
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), &ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()),
                          static_cast<int>(alg.half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + alg.half),
                          static_cast<int>(alg.half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand only
    // on this path; freeing them after success would free them twice. BN_free accepts null.
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return std::unexpected(openssl_error("InvalidSignature"));
    }
    unsigned char* buf = nullptr;
    // With buf null, OpenSSL allocates the output itself, hence the OPENSSL_free after the copy.
    const int len = i2d_ECDSA_SIG(es.get(), &buf);
    if (len <= 0) return std::unexpected(openssl_error("InvalidSignature"));
    der.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
  }
  const std::string& sig_bytes = alg.ec ? der : signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No padding is set, so an RSA key uses PKCS #1 v1.5, the scheme of the RS algorithms. Admitting
  // a PS algorithm would need PSS set up here.
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, alg.digest, nullptr, nullptr, key.key.get(),
                                     nullptr) != 1)
    return std::unexpected(openssl_error("InvalidKeyFormat"));
  const int ok = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(sig_bytes.data()), sig_bytes.size(),
      reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  // A failed verification can leave entries in the error queue; they are dropped so that the next
  // openssl_error call does not pick them up.
  ERR_clear_error();
  if (ok != 1) return std::unexpected(std::string("InvalidSignature"));
  return {};
}

// Used for both the header and the payload. Requiring an object here lets the callers use find()
// directly.
std::expected<json::Value, std::string> decode_json_part(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) return std::unexpected(std::string("Invalid base64url"));
  auto v = json::parse(*bytes);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_object()) return std::unexpected(std::string("JSON 不是对象"));
  return std::move(*v);
}

// An absent claim and a null one both give an empty optional; a value of another type is an error,
// not a missing claim.
std::expected<std::optional<std::string>, std::string> optional_claim(const json::Value& payload,
                                                                      std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected("invalid type for claim `" + std::string(key) + "`, expected a string");
  return std::optional<std::string>(v->as_string());
}

// The key-set fetch; the keys, or the login error (the cache emptied for 400/401).
std::expected<std::vector<json::Value>, LoginError> fetch_jwks(const OAuthClientConfig& config,
                                                               JwksCache& cache) {
  // Redirects are refused so that the keys come from the configured address itself. Storing the
  // result is left to the caller; this function touches the cache only to empty it.
  auto answer = http_call({.method = "GET",
                           .url = jwks_address_of(config),
                           .headers = {},
                           .body = {},
                           .time_limit_seconds = 10,
                           .follow_redirects = false});
  if (!answer) {
    LoginError e = login_error_from_http(answer.error());
    if (e.kind == LoginErrorKind::unauthorized) {
      cache.clear();
      return std::unexpected(LoginError{LoginErrorKind::jwks, "JWKS 端点返 401，缓存已清空", {}});
    }
    return std::unexpected(std::move(e));
  }
  // A body cut at the cap is rejected by its flag, before the parser sees an incomplete text.
  if (answer->body_too_large)
    return std::unexpected(parse_error("JWKS 响应 JSON 解析失败：响应体超过上限"));
  auto v = json::parse(answer->body);
  if (!v) return std::unexpected(parse_error("JWKS 响应 JSON 解析失败：" + v.error().text()));
  const json::Value* keys = v->is_object() ? v->find("keys") : nullptr;
  if (keys == nullptr || !keys->is_array())
    return std::unexpected(parse_error("JWKS 响应 JSON 解析失败：missing field `keys`"));
  return keys->as_array();
}

// The claims that make a token a fresh one of this sign-in: "exp" not passed, "iat" not ahead
// (60 seconds of leeway each), "nonce" the one sent; none when they hold.
std::optional<LoginError> check_sign_in_claims(const json::Value& payload,
                                               const SignInChecks& checks, std::int64_t now) {
  const json::Value* iat = payload.find("iat");
  const json::Value* nonce = payload.find("nonce");
  // Wrong types are reported before missing claims: a token without iat but with a numeric nonce
  // fails as a parse error about nonce.
  if (iat != nullptr && !iat->is_null() && !iat->is_number())
    return parse_error("JWT 解码失败：invalid type for claim `iat`, expected a number");
  if (nonce != nullptr && !nonce->is_null() && !nonce->is_string())
    return parse_error("JWT 解码失败：invalid type for claim `nonce`, expected a string");
  if (iat == nullptr || iat->is_null()) return sig("id_token 缺必填 claim：iat");
  if (nonce == nullptr || nonce->is_null()) return sig("id_token 缺必填 claim：nonce");
  // The caller has already made sure that exp exists and is a number; without that the dereference
  // would be invalid. With now at 1000, an exp of 940 passes and 939 is refused.
  if (number_of(*payload.find("exp")) < static_cast<double>(now - kLeeway))
    return sig("JWT claims 校验失败：ExpiredSignature");
  // With now at 1000, an iat of 1060 passes and 1061 is refused.
  if (number_of(*iat) > static_cast<double>(now + kLeeway))
    return sig("JWT claims 校验失败：InvalidIssuedAt");
  if (nonce->as_string() != checks.nonce) return sig("JWT claims 校验失败：InvalidNonce");
  return std::nullopt;
}

// Entries that are not objects or have no text kid are skipped, so one odd entry does not spoil
// the set. The first match wins if a kid occurs twice, and it is returned as a copy independent of
// keys.
std::optional<json::Value> key_with_kid(const std::vector<json::Value>& keys,
                                        std::string_view kid) {
  for (const json::Value& k : keys) {
    if (!k.is_object()) continue;
    const std::string* id = text_member(k, "kid");
    if (id != nullptr && *id == kid) return k;
  }
  return std::nullopt;
}

}  // namespace

// Decodes unpadded base64url: "=", "+", "/" and whitespace all make it fail, and empty text gives
// an empty string. Callers check the length themselves where it matters.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One leftover character carries 6 bits, too few for a byte, so such a length cannot come from
  // an encoder.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves as soon as 8 are waiting. For "TWFu" the values
    // 19, 22, 5 and 46 leave 4, 2 and 0 bits waiting after the bytes "M", "a" and "n". Old high
    // bits remain in buffer, and the mask removes them.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Returns nothing for an empty cache, a stale set or an unknown kid; the caller answers all three
// with a fetch. A stale set is not removed here, so empty() remains false. The key is copied out
// because the lock ends with this call.
std::optional<json::Value> JwksCache::fresh_key(std::string_view kid,
                                                std::chrono::steady_clock::time_point now) {
  auto held = entry_.lock();
  // A lock that reports an error still hands over its guard, and the entry is used in that case
  // too. held owns the guard, so it must outlive this reference.
  auto& guard = held ? *held : held.error().guard;
  if (!guard->has_value()) return std::nullopt;
  const Entry& e = **guard;
  // A clock that reads earlier than the fetch counts as fresh.
  if (now >= e.fetched_at && now - e.fetched_at >= kFreshFor) return std::nullopt;
  return key_with_kid(e.keys, kid);
}

// Swaps the whole set and its fetch time together, so keys the service has withdrawn disappear and
// the age always belongs to the keys held.
void JwksCache::replace(std::vector<json::Value> keys, std::chrono::steady_clock::time_point now) {
  auto held = entry_.lock();
  auto& guard = held ? *held : held.error().guard;
  *guard = Entry{std::move(keys), now};
}

void JwksCache::clear() {
  auto held = entry_.lock();
  auto& guard = held ? *held : held.error().guard;
  guard->reset();
}

bool JwksCache::empty() {
  auto held = entry_.lock();
  auto& guard = held ? *held : held.error().guard;
  return !guard->has_value();
}

// One cache for the process, created on first use; the language makes that first use thread-safe.
JwksCache& jwks_cache() {
  static JwksCache cache;
  return cache;
}

// Claims are compared with the wall clock, while the cache's age uses the steady clock, so
// adjusting the system time does not change how long keys are kept.
VerifyClock system_verify_clock() {
  return {[] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
          [] { return std::chrono::steady_clock::now(); }};
}

std::expected<Claims, LoginError> verify_id_token(const OAuthClientConfig& config,
                                                  std::string_view id_token) {
  return verify_id_token_with(config, id_token, jwks_cache(), system_verify_clock());
}

// checks lives on this stack frame and holds only a view of nonce, which is enough because
// verification finishes before the return.
std::expected<Claims, LoginError> verify_sign_in_token(const OAuthClientConfig& config,
                                                       std::string_view id_token,
                                                       std::string_view nonce) {
  const SignInChecks checks{nonce};
  return verify_id_token_with(config, id_token, jwks_cache(), system_verify_clock(), &checks);
}

// The first failing step decides the error, so reordering steps changes what callers see. Passing
// the cache and clock in lets a caller supply its own; a null sign_in leaves out the sign-in
// checks.
std::expected<Claims, LoginError> verify_id_token_with(const OAuthClientConfig& config,
                                                       std::string_view token, JwksCache& cache,
                                                       const VerifyClock& clock,
                                                       const SignInChecks* sign_in) {
  // 1. The header.
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required. When the first is missing, dot2 takes over npos, so this one
  // test covers zero, one and three or more dots.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return std::unexpected(parse_error("id_token header 解析失败：InvalidToken"));
  auto header = decode_json_part(token.substr(0, dot1));
  if (!header) return std::unexpected(parse_error("id_token header 解析失败：" + header.error()));
  const json::Value* alg_value = header->find("alg");
  if (alg_value == nullptr || !alg_value->is_string())
    return std::unexpected(parse_error("id_token header 解析失败：missing field `alg`"));
  const std::string& alg = alg_value->as_string();
  bool known = false;
  // This first filter only separates unknown names from known ones for the message; allowed()
  // decides below what is accepted.
  for (std::string_view k : kKnownAlgorithms) known = known || k == alg;
  if (!known)
    return std::unexpected(
        sig("不支持的签名算法（仅接受 RSA/EC 非对称签名算法）：unknown variant `" + alg + "`"));
  const json::Value* kid_value = header->find("kid");
  if (kid_value != nullptr && !kid_value->is_string() && !kid_value->is_null())
    return std::unexpected(parse_error("id_token header 解析失败：invalid type for field `kid`"));
  // 2. The key id, 3. the algorithm.
  if (kid_value == nullptr || kid_value->is_null())
    return std::unexpected(sig("id_token header 缺 kid"));
  const std::string kid = kid_value->as_string();
  const std::optional<Allowed> algorithm = allowed(alg);
  if (!algorithm)
    return std::unexpected(sig("不支持的签名算法：" + alg + "（仅接受 RSA/EC 非对称签名算法）"));

  // 4. The key: from a fresh cache, else from a new fetch (cached before the lookup).
  std::optional<json::Value> jwk = cache.fresh_key(kid, clock.monotonic());
  // A kid missing from a set that is still fresh also leads here, so a newly introduced key is
  // picked up without waiting for the cache to age.
  if (!jwk) {
    auto keys = fetch_jwks(config, cache);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // Passes a copy, since the lookup on the next line still needs keys. Two callers may fetch at
    // the same time; the later replace then stands.
    cache.replace(*keys, clock.monotonic());
    jwk = key_with_kid(*keys, kid);
    if (!jwk)
      return std::unexpected(
          LoginError{LoginErrorKind::jwks, "JWKS 中未找到 kid=" + kid + " 对应公钥", {}});
  }
  // 5. The public key.
  auto key = jwk_public_key(*jwk);
  if (!key) return std::unexpected(parse_error("JWK 解析为解码公钥失败：" + key.error()));

  // 6. The signature, then the payload, the required claims, nbf, the issuer, the audience.
  auto signature = base64url_decode(token.substr(dot2 + 1));
  if (!signature) return std::unexpected(parse_error("JWT 解码失败：Invalid base64url"));
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, so the text is sliced from the token and not rebuilt from decoded JSON.
  auto checked = check_signature(*algorithm, *key, token.substr(0, dot2), *signature);
  if (!checked) return std::unexpected(sig("JWT 签名/算法校验失败：" + checked.error()));
  auto payload = decode_json_part(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::unexpected(parse_error("JWT 解码失败：" + payload.error()));
  Claims claims;
  const json::Value* sub = payload->find("sub");
  if (sub == nullptr) return std::unexpected(parse_error("JWT 解码失败：missing field `sub`"));
  if (!sub->is_string())
    return std::unexpected(
        parse_error("JWT 解码失败：invalid type for claim `sub`, expected a string"));
  claims.sub = sub->as_string();
  // Each pair joins a claim name to the field it fills. Absent or null claims leave the field
  // empty without failing the token.
  for (auto [key_name, field] : {std::pair{"email", &claims.email}, std::pair{"name", &claims.name},
                                 std::pair{"picture", &claims.picture}}) {
    auto v = optional_claim(*payload, key_name);
    if (!v) return std::unexpected(parse_error("JWT 解码失败：" + v.error()));
    *field = std::move(*v);
  }
  // A claim of the wrong type is a token that does not read, whatever its value.
  if (const json::Value* iss = payload->find("iss");
      iss != nullptr && !iss->is_null() && !iss->is_string())
    return std::unexpected(
        parse_error("JWT 解码失败：invalid type for claim `iss`, expected a string"));
  for (std::string_view required : {"iss", "aud", "exp"}) {
    const json::Value* v = payload->find(required);
    // An exp that is not a number counts as missing. A null iss passes this test and fails the
    // issuer comparison below, while a null aud fails as a wrong type.
    if (v == nullptr || (required == "exp" && !v->is_number()))
      return std::unexpected(sig("id_token 缺必填 claim：" + std::string(required)));
  }
  if (const json::Value* nbf = payload->find("nbf"); nbf != nullptr) {
    if (!nbf->is_number())
      return std::unexpected(
          parse_error("JWT 解码失败：invalid type for claim `nbf`, expected a number"));
    // With the clock at 1000, an nbf of 1060 passes and 1061 is refused. Leaving nbf out is
    // allowed.
    if (number_of(*nbf) > static_cast<double>(clock.unix_seconds() + kLeeway))
      return std::unexpected(sig("JWT claims 校验失败：ImmatureSignature"));
  }
  const json::Value* iss = payload->find("iss");
  if (!iss->is_string() || iss->as_string() != config.issuer)
    return std::unexpected(sig("JWT claims 校验失败：InvalidIssuer"));
  const json::Value* aud = payload->find("aud");
  bool audience_ok = false;
  if (aud->is_string()) {
    audience_ok = aud->as_string() == config.audience;
  } else if (aud->is_array()) {
    // The loop does not stop at a match, so a non-string entry after the right audience still
    // fails the token. An empty array matches nothing and ends as InvalidAudience.
    for (const json::Value& a : aud->as_array()) {
      if (!a.is_string())
        return std::unexpected(parse_error("JWT 解码失败：invalid type for claim `aud`"));
      audience_ok = audience_ok || a.as_string() == config.audience;
    }
  } else {
    return std::unexpected(parse_error("JWT 解码失败：invalid type for claim `aud`"));
  }
  if (!audience_ok) return std::unexpected(sig("JWT claims 校验失败：InvalidAudience"));
  // Runs last because it relies on the exp check above.
  if (sign_in != nullptr) {
    if (auto refused = check_sign_in_claims(*payload, *sign_in, clock.unix_seconds()))
      return std::unexpected(std::move(*refused));
  }
  return claims;
}

}  // namespace kovrin::app
