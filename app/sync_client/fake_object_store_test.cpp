// The fake cloud's media side, tested on its own: the credentials it issues, the object store
// that must accept an upload signed the way the client signs it and refuse every other, and the
// objects read back through the control API and the download address the media manifest lists.
// The signer here is written from the request form, independently of the fake's JavaScript.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/sync_client/testing/fake_cloud.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using test_support::FakeCloud;

constexpr std::string_view kLib = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}
std::string hmac_sha1_hex(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return hex(md, len);
}
std::string sha1_hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}
std::string sha256_hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}
std::string url_encode(std::string_view s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

struct Credentials {
  std::string id, key, token, bucket, region;
  std::int64_t expired = 0;
};

std::string str(const json::Value& v, std::string_view k) {
  const json::Value* m = v.find(k);
  return m != nullptr && m->is_string() ? m->as_string() : "<absent>";
}

// The upload signature: a signing key over the key time, then the string to sign over the
// SHA-1 of the request text with the two signed headers.
std::string authorization(const Credentials& c, const std::string& key_time,
                          const std::string& host, const std::string& key) {
  const std::string sign_key = hmac_sha1_hex(c.key, key_time);
  const std::string headers =
      "host=" + url_encode(host) + "&x-cos-security-token=" + url_encode(c.token);
  const std::string request = "put\n/" + key + "\n\n" + headers + "\n";
  const std::string to_sign = "sha1\n" + key_time + "\n" + sha1_hex(request) + "\n";
  return "q-sign-algorithm=sha1&q-ak=" + c.id + "&q-sign-time=" + key_time +
         "&q-key-time=" + key_time +
         "&q-header-list=host;x-cos-security-token&q-url-param-list=&q-signature=" +
         hmac_sha1_hex(sign_key, to_sign);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FakeObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.running());
    cloud.seed_user("t1", "rt-1");
    cloud.seed_library(std::string(kLib), "t1");
    httplib::Client c("127.0.0.1", cloud.port());
    auto t = c.Post("/oidc/token",
                    "grant_type=refresh_token&refresh_token=rt-1&resource=https%3A%2F%2Fsync.test",
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(t);
    auto v = json::parse(t->body);
    ASSERT_TRUE(v);
    access = str(*v, "access_token");
  }
  // The credential reply's data, read as the client will read it.
  Credentials credentials() {
    httplib::Client c("127.0.0.1", cloud.port());
    auto r = c.Get("/api/sync/" + std::string(kLib) + "/media/sts",
                   {{"Authorization", "Bearer " + access}, {"X-Kovrin-Client", "desktop/1.0.0"}});
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = json::parse(r->body);
    EXPECT_TRUE(v);
    if (!v || v->find("data") == nullptr) return {};
    const json::Value& d = *v->find("data");
    Credentials c2{str(d, "tmpSecretId"), str(d, "tmpSecretKey"), str(d, "token"), str(d, "bucket"),
                   str(d, "region")};
    const json::Value* e = d.find("expiredTime");
    EXPECT_TRUE(e != nullptr && (e->kind() == json::ValueKind::unsigned_integer ||
                                 e->kind() == json::ValueKind::integer));
    if (e != nullptr && e->kind() == json::ValueKind::unsigned_integer)
      c2.expired = static_cast<std::int64_t>(e->as_uint());
    return c2;
  }
  static std::string host(const Credentials& c) {
    return c.bucket + "." + c.region + ".cos.fake.test";
  }
  httplib::Result put(const Credentials& c, const std::string& key, const std::string& body,
                      const std::string& auth) {
    httplib::Client cl("127.0.0.1", cloud.port());
    return cl.Put("/" + key,
                  {{"Host", host(c)}, {"Authorization", auth}, {"x-cos-security-token", c.token}},
                  body, "image/png");
  }
  std::string key_for(const std::string& body) {
    return "media/" + std::string(kLib) + "/" + sha256_hex(body).substr(0, 12) + ".png";
  }
  std::string key_time(const Credentials& c) {
    return std::to_string(now_seconds() - 1) + ";" + std::to_string(c.expired);
  }
  int stored_objects() {
    const json::Value all = cloud.control("objects");
    return all.is_array() ? static_cast<int>(all.as_array().size()) : -1;
  }

  FakeCloud cloud;
  std::string access;
};

TEST_F(FakeObjectStoreTest, ASignedUploadIsStoredAndServedBack) {
  const Credentials c = credentials();
  // The token carries a slash and a blank, so the signed header string must encode them.
  EXPECT_NE(c.token.find('/'), std::string::npos);
  EXPECT_NE(c.token.find(' '), std::string::npos);
  EXPECT_GT(c.expired, now_seconds());
  const std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
  const std::string key = key_for(body);
  auto r = put(c, key, body, authorization(c, key_time(c), host(c), key));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  const json::Value all = cloud.control("objects");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), 1u);
  EXPECT_EQ(str(all.as_array()[0], "key"), key);
  EXPECT_EQ(str(all.as_array()[0], "sha256"), sha256_hex(body));
  EXPECT_EQ(str(all.as_array()[0], "contentType"), "image/png");

  // The media manifest lists an address that serves the bytes without the sync token.
  const std::string hash = sha256_hex(body).substr(0, 12);
  httplib::Client cl("127.0.0.1", cloud.port());
  auto refs = cl.Post("/api/sync/" + std::string(kLib) + "/media/refs",
                      {{"Authorization", "Bearer " + access}, {"X-Kovrin-Client", "desktop/1.0.0"}},
                      R"({"refs":[{"questionId":"q1","filename":"a.png","hash":")" + hash +
                          R"(","ext":"png","size":)" + std::to_string(body.size()) +
                          R"(,"mime":"image/png","placement":"entity"}]})",
                      "application/json");
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->status, 200) << refs->body;
  auto man = cl.Post("/api/sync/" + std::string(kLib) + "/media/manifest",
                     {{"Authorization", "Bearer " + access}, {"X-Kovrin-Client", "desktop/1.0.0"}},
                     R"({"questionIds":["q1"]})", "application/json");
  ASSERT_TRUE(man);
  auto mv = json::parse(man->body);
  ASSERT_TRUE(mv);
  const json::Value& entry = mv->find("data")->find("refs")->as_array().at(0);
  const std::string url = str(entry, "url");
  const std::string prefix = cloud.base();
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto got = httplib::Client("127.0.0.1", cloud.port()).Get(url.substr(prefix.size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);
}

TEST_F(FakeObjectStoreTest, EveryOtherUploadIsRefused) {
  const Credentials c = credentials();
  const std::string body = "some image bytes";
  const std::string key = key_for(body);
  const std::string kt = key_time(c);
  std::string wrong = authorization(c, kt, host(c), key);
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  Credentials other_key = c;
  other_key.key += "x";
  const auto unencoded = [&] {
    const std::string sk = hmac_sha1_hex(c.key, kt);
    const std::string req = "put\n/" + key + "\n\nhost=" + url_encode(host(c)) +
                            "&x-cos-security-token=" + c.token + "\n";
    return "q-sign-algorithm=sha1&q-ak=" + c.id + "&q-sign-time=" + kt + "&q-key-time=" + kt +
           "&q-header-list=host;x-cos-security-token&q-url-param-list=&q-signature=" +
           hmac_sha1_hex(sk, "sha1\n" + kt + "\n" + sha1_hex(req) + "\n");
  }();
  struct Case {
    const char* what;
    std::string key, body, auth;
    int status;
    const char* code;
  } cases[] = {
      {"one signature character changed", key, body, wrong, 403, "SignatureDoesNotMatch"},
      {"signed with another secret key", key, body, authorization(other_key, kt, host(c), key), 403,
       "SignatureDoesNotMatch"},
      {"token signed without encoding", key, body, unencoded, 403, "SignatureDoesNotMatch"},
      {"signed for another host", key, body, authorization(c, kt, "other.cos.fake.test", key), 403,
       "SignatureDoesNotMatch"},
      {"signed for another key", key, body, authorization(c, kt, host(c), key + "x"), 403,
       "SignatureDoesNotMatch"},
      {"body other than the key's hash", key, body + "!", authorization(c, kt, host(c), key), 400,
       "BadDigest"},
      {"key outside the library", "media/other/" + key.substr(key.rfind('/') + 1), body,
       authorization(c, kt, host(c), "media/other/" + key.substr(key.rfind('/') + 1)), 403,
       "AccessDenied"},
  };
  for (const Case& k : cases) {
    auto r = put(c, k.key, k.body, k.auth);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    EXPECT_NE(r->body.find(k.code), std::string::npos) << k.what << ": " << r->body;
  }
  EXPECT_EQ(stored_objects(), 0);
  // The same upload, signed right, goes through: the refusals were for what each case changed.
  auto ok = put(c, key, body, authorization(c, kt, host(c), key));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(stored_objects(), 1);
}

TEST_F(FakeObjectStoreTest, ExpiredCredentialsAreRefusedEvenWhenSignedRight) {
  cloud.knobs(json::Object{{"stsExpiredTime", static_cast<std::uint64_t>(now_seconds() - 1)}});
  const Credentials c = credentials();
  ASSERT_LT(c.expired, now_seconds());
  const std::string body = "late bytes";
  const std::string key = key_for(body);
  auto r = put(c, key, body,
               authorization(c, std::to_string(c.expired - 60) + ";" + std::to_string(c.expired),
                             host(c), key));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("ExpiredToken"), std::string::npos) << r->body;
  EXPECT_EQ(stored_objects(), 0);
}

}  // namespace
}  // namespace kovrin::app
