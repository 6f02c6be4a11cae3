// The storage credentials and the signed object upload: the signature against the object
// store SDK's own signer on a table of vectors, real uploads into the fake cloud's object
// store (which recomputes every signature and stores the bytes), and the refusals that keep
// the signed request, token and all, from going anywhere but the bucket.
#include "app/sync_media/cos_upload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/db/testing/held_database.hpp"
#include "app/sync_client/testing/canned_peer.hpp"
#include "app/sync_media/testing/media_cloud.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/network_namespace.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using test_support::CannedPeer;
using test_support::kLibrary;
using test_support::MediaCloud;
using test_support::write_file;

#define IN_NAMESPACE() \
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace()

// Sets an environment variable (or unsets it, for none) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// A TCP listener on the network namespace's public address that counts the connections made to
// it and closes each at once: what an upload aimed off this machine would reach.
class CountingListener {
 public:
  CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kovrin::testing::kNamespacePublicV4, &a.sin_addr);
    socklen_t n = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "cannot listen on " << kovrin::testing::kNamespacePublicV4;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        kovrin::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) return;  // shut down
        ++connections_;
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string authority() const {
    return std::string(kovrin::testing::kNamespacePublicV4) + ":" + std::to_string(port_);
  }
  int connections() const { return connections_.load(); }

 private:
  kovrin::UniqueFd fd_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string shown(const AppError& e) {
  if (const auto* x = std::get_if<AppError::External>(&e.value))
    return x->code + " " + (x->status ? std::to_string(*x->status) : std::string("-")) + " " +
           (x->retryable ? "retry" : "final") + " " + x->detail;
  return fmt_app_error(e);
}

// Runs the SDK signer (testdata/cos_oracle) on the vectors.
std::vector<std::string> oracle(const json::Array& vectors) {
  const fs::path dir = fs::path(KOVRIN_SOURCE_DIR) / "app/sync_media/testdata/cos_oracle";
  if (!fs::exists(dir / "node_modules/cos-nodejs-sdk-v5")) {
    ADD_FAILURE() << "the signer oracle is not installed: run scripts/bootstrap";
    return {};
  }
  kovrin::testing::TempDir tmp;
  std::string input;
  json::Writer w(input);
  w.value(json::Value(vectors));
  write_file(tmp.path() / "in.json", input);
  const std::string cmd =
      "node '" + (dir / "sign.mjs").string() + "' < '" + (tmp.path() / "in.json").string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  auto v = json::parse(out);
  std::vector<std::string> result;
  if (!v || !v->is_array()) return result;
  for (const json::Value& s : v->as_array()) result.push_back(s.as_string());
  return result;
}

TEST(CosAuthorization, EqualsTheSdkSignerOnEveryVector) {
  struct Vector {
    std::string id, key_secret, key_time, key, host, token;
  };
  const std::vector<Vector> vectors = {
      {"AKIDfake1", "secret", "1700000000;1700001800", "media/lib/0a1b2c3d4e5f.png",
       "kovrin-1250000000.cos.ap-shanghai.myqcloud.com", "tok"},
      {"AKID/with space", "s/e c+r=e&t", "1;2", "media/lib/0a1b2c3d4e5f", "b.cos.r.localhost:8080",
       "sts-1/ab cd x"},
      {"AKIDfake2", std::string(100, 'k'), "0;4102444800", "media/图 片/a b+c.mp4",
       "b-1.cos.ap-guangzhou.myqcloud.com", "a token with blanks/and/slashes=+&%"},
      {"A", "k", "1699999999;1700000000", "k", "h", ""},
  };
  json::Array in;
  for (const Vector& v : vectors)
    in.push_back(json::Object{{"secretId", v.id},
                              {"secretKey", v.key_secret},
                              {"keyTime", v.key_time},
                              {"key", v.key},
                              {"host", v.host},
                              {"token", v.token}});
  const std::vector<std::string> want = oracle(in);
  ASSERT_EQ(want.size(), vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const Vector& v = vectors[i];
    EXPECT_EQ(cos_authorization(v.key_time, v.host, v.key, v.token, v.id, v.key_secret), want[i])
        << "vector " << i;
  }
  EXPECT_EQ(cos_url_encode("a/b c~-._Z9é"), "a%2Fb%20c~-._Z9%C3%A9");
}

TEST(StsCredentials, AreReadByKeyAndNeverAsAnArray) {
  auto ok = deserialize_sts_credentials(
      R"({"bucket":"b","tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":17,"region":"r","extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (StsCredentials{"i", "k", "t", 17, "b", "r"}));
  auto array = deserialize_sts_credentials(R"(["i","k","t",17,"b","r"])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(),
            "invalid type: sequence, expected struct StsCredentials at line 1 column 0");
  const std::pair<std::string, std::string> bad[] = {
      {R"({"tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":17,"bucket":"b"})",
       "missing field `region`"},
      {R"({"tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":17.0,"bucket":"b","region":"r"})",
       "invalid type"},
      {R"({"tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":"17","bucket":"b","region":"r"})",
       "invalid type"},
      {R"({"tmpSecretId":"i","tmpSecretId":"j","tmpSecretKey":"k","token":"t","expiredTime":1,"bucket":"b","region":"r"})",
       "duplicate field `tmpSecretId`"},
      {R"(["i","k","t",17])", "invalid type: sequence, expected struct StsCredentials"},
  };
  for (const auto& [text, want] : bad) {
    auto r = deserialize_sts_credentials(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  }
}

TEST(StsCredentials, AReplyWithoutARegionIsAParseFailureWithItsStatus) {
  CannedPeer peer;
  peer.answer(
      200,
      R"({"data":{"tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":1,"bucket":"b"}})");
  auto r = fetch_media_sts_credentials(peer.client(), kLibrary);
  ASSERT_FALSE(r);
  const std::string s = shown(r.error());
  EXPECT_TRUE(
      s.starts_with("E-EXT-SYNC-HTTP 200 final 媒体 STS响应解析失败：missing field `region`"))
      << s;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, std::string("/api/sync/") + kLibrary + "/media/sts");
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer canned-token");
}

// The library's uuid goes out in the one form the service names libraries by, however the
// library file writes it; a text that is no uuid sends nothing.
TEST(StsCredentials, TheLibraryIsNamedInCanonicalForm) {
  std::string upper = kLibrary;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string digits = kLibrary;
  std::erase(digits, '-');
  const std::string written[] = {kLibrary, upper, "{" + upper + "}",
                                 std::string("urn:uuid:") + kLibrary, digits};
  CannedPeer peer;
  peer.answer(
      200,
      R"({"data":{"tmpSecretId":"i","tmpSecretKey":"k","token":"t","expiredTime":1,"bucket":"b","region":"r"}})");
  for (const std::string& uuid : written) {
    auto r = fetch_media_sts_credentials(peer.client(), uuid);
    ASSERT_TRUE(r) << uuid << ": " << shown(r.error());
    EXPECT_EQ(peer.requests().back().target, std::string("/api/sync/") + kLibrary + "/media/sts")
        << uuid;
  }
  EXPECT_EQ(peer.requests().size(), std::size(written));
  auto bad = fetch_media_sts_credentials(peer.client(), "../other/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<AppError::Command>(bad.error().value).code, "E-CMD-SYNC-NO-UUID");
  EXPECT_EQ(peer.requests().size(), std::size(written));
}

// Uploads into the fake cloud's object store, reached on a *.localhost name (libcurl resolves
// those to loopback itself), so the signed host still carries bucket and region.
class FakeStoreUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ready());
    m.cloud.knobs({{"cosDomain", "localhost"}, {"cosHost", "{bucket}.cos.{region}.localhost"}});
    set_cos_endpoint_pattern("http://{bucket}.cos.{region}.localhost:" +
                             std::to_string(m.cloud.port()));
  }
  void TearDown() override { set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint)); }
  std::vector<json::Value> puts() {
    std::vector<json::Value> out;
    const json::Value all = m.cloud.requests();
    for (const json::Value& r : all.as_array())
      if (test_support::text_member(r, "method") == "PUT") out.push_back(r);
    return out;
  }
  MediaCloud m;
};

TEST_F(FakeStoreUpload, TheStoreAcceptsARealUploadAndKeepsItsBytes) {
  auto creds = fetch_media_sts_credentials(m.client(), kLibrary);
  ASSERT_TRUE(creds) << shown(creds.error());
  EXPECT_NE(creds->token.find(' '), std::string::npos);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const fs::path file = m.dir.path() / "fig.png";
  write_file(file, bytes);
  const std::string key =
      std::string("media/") + kLibrary + "/" + test_support::sha256_12(bytes) + ".png";
  auto put = upload_media_object(*creds, key, file, "image/png");
  ASSERT_TRUE(put) << shown(put.error());
  const json::Value objects = m.cloud.control("objects");
  ASSERT_EQ(objects.as_array().size(), 1u);
  EXPECT_EQ(test_support::text_member(objects.as_array()[0], "key"), key);
  EXPECT_EQ(test_support::text_member(objects.as_array()[0], "base64"),
            test_support::base64(bytes));
  EXPECT_EQ(test_support::text_member(objects.as_array()[0], "contentType"), "image/png");
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& h = *sent[0].find("headers");
  EXPECT_EQ(test_support::text_member(h, "x-cos-security-token"), creds->token);
  EXPECT_EQ(h.find("x-kovrin-client"), nullptr);
  EXPECT_EQ(
      test_support::text_member(h, "host"),
      creds->bucket + ".cos." + creds->region + ".localhost:" + std::to_string(m.cloud.port()));
  EXPECT_EQ(test_support::text_member(h, "content-length"), "300000");

  // Bytes that are not the key's content: the store refuses them, and the message names the
  // key and the status but neither the token nor the secret key.
  write_file(file, "tampered");
  auto bad = upload_media_object(*creds, key, file, "image/png");
  ASSERT_FALSE(bad);
  const std::string s = shown(bad.error());
  EXPECT_TRUE(s.starts_with("E-EXT-SYNC-HTTP 400 final COS 上传 " + key + " 失败（HTTP 400）："))
      << s;
  EXPECT_EQ(s.find(creds->token), std::string::npos);
  EXPECT_EQ(s.find(creds->tmp_secret_key), std::string::npos);
}

// A session pointed at a fake cloud by its environment names the fake's object store the same
// way: the upload follows the variable, not the pattern the process holds.
TEST_F(FakeStoreUpload, TheEnvironmentsEndpointWinsOverThePatternSet) {
  // The pattern set names a loopback port where nothing listens, so that an upload that
  // ignored the variable fails here instead of leaving the machine.
  const std::string unused = "http://{bucket}.cos.{region}.localhost:1";
  set_cos_endpoint_pattern(unused);
  const std::string pattern =
      "http://{bucket}.cos.{region}.localhost:" + std::to_string(m.cloud.port());
  ::setenv("KOVRIN_SYNC_COS_ENDPOINT", pattern.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("KOVRIN_SYNC_COS_ENDPOINT"); }
  } unset;
  auto creds = fetch_media_sts_credentials(m.client(), kLibrary);
  ASSERT_TRUE(creds) << shown(creds.error());
  const std::string bytes = "picture bytes";
  const fs::path file = m.dir.path() / "tri.png";
  write_file(file, bytes);
  const std::string key =
      std::string("media/") + kLibrary + "/" + test_support::sha256_12(bytes) + ".png";
  auto put = upload_media_object(*creds, key, file, "image/png");
  ASSERT_TRUE(put) << shown(put.error());
  const json::Value objects = m.cloud.control("objects");
  ASSERT_EQ(objects.as_array().size(), 1u);
  EXPECT_EQ(test_support::text_member(objects.as_array()[0], "key"), key);
  // Read afresh: once the variable is gone, the pattern set is used again.
  ::unsetenv("KOVRIN_SYNC_COS_ENDPOINT");
  EXPECT_EQ(cos_endpoint_pattern(), unused);
}

// A medium that is a link to the library's index, or a hard link to a journal of it: nothing
// is sent, and the connection that has the index open keeps its locks.
TEST_F(FakeStoreUpload, ADatabaseIsNeitherOpenedNorSent) {
  auto creds = fetch_media_sts_credentials(m.client(), kLibrary);
  ASSERT_TRUE(creds) << shown(creds.error());
  test_support::HeldDatabase db(m.lib() / ".index" / "lib.db");
  const fs::path assets = m.assets("q1");
  fs::create_directories(assets);
  fs::create_symlink("../../../.index/lib.db", assets / "db.png");
  fs::create_hard_link(db.shm(), assets / "shm.png");
  for (const fs::path& file : {assets / "db.png", assets / "shm.png"}) {
    for (const fs::path& library : {m.lib(), fs::path()}) {
      auto put = upload_media_object(*creds, std::string("media/") + kLibrary + "/0a1b2c3d4e5f.png",
                                     file, "image/png", library);
      ASSERT_FALSE(put) << file;
      EXPECT_TRUE(fmt_app_error(put.error()).starts_with("E-CMD-IO: "))
          << fmt_app_error(put.error());
      EXPECT_NE(fmt_app_error(put.error()).find("数据库"), std::string::npos);
    }
  }
  EXPECT_TRUE(puts().empty());
  EXPECT_TRUE(m.cloud.control("objects").as_array().empty());
  EXPECT_TRUE(db.locks_seen_by_another_process());
}

TEST_F(FakeStoreUpload, ExpiredCredentialsSendNothing) {
  auto creds = fetch_media_sts_credentials(m.client(), kLibrary);
  ASSERT_TRUE(creds);
  const fs::path file = m.dir.path() / "a.bin";
  write_file(file, "x");
  StsCredentials old = *creds;
  old.expired_time = now_seconds() - 1;
  auto r = upload_media_object(old, "media/k", file, "image/png");
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()), "E-EXT-SYNC-HTTP - final COS STS 凭证已过期，请重新同步");
  EXPECT_TRUE(puts().empty());
  // The file is opened first: a missing file is the I/O error even then.
  auto missing = upload_media_object(old, "media/k", m.dir.path() / "none", "image/png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fmt_app_error(missing.error()).starts_with("E-CMD-IO: "))
      << fmt_app_error(missing.error());
}

// Replies of an object store played by a canned peer on a *.localhost name.
class CannedStoreUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = peer.base().substr(peer.base().rfind(':') + 1);
    set_cos_endpoint_pattern("http://{bucket}.cos.{region}.localhost:" + port);
    write_file(file, "bytes");
  }
  void TearDown() override { set_cos_endpoint_pattern(std::string(kDefaultCosEndpoint)); }
  StsCredentials creds{"AKIDx", "secret-key-value", "tok/en value", now_seconds() + 600, "b-1",
                       "ap-x"};
  CannedPeer peer;
  kovrin::testing::TempDir dir;
  fs::path file = dir.path() / "f.png";
};

TEST_F(CannedStoreUpload, StatusesGiveTheirErrorsAndExcerpts) {
  std::string xml = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>";
  while (xml.size() < 5000) xml += "拒绝";
  struct Case {
    int status;
    std::string body, want;
  };
  std::string first200;
  {
    std::size_t pos = 0;
    for (int i = 0; i < 200; ++i) pos += (static_cast<unsigned char>(xml[pos]) < 0x80 ? 1 : 3);
    first200 = xml.substr(0, pos);
  }
  const Case cases[] = {
      {200, "", ""},
      {204, "", ""},
      {299, "<ok/>", ""},
      {403, xml,
       "E-EXT-SYNC-HTTP 403 final COS 上传 media/a.png 失败（HTTP 403）：" + first200 + "…"},
      {403, "", "E-EXT-SYNC-HTTP 403 final COS 上传 media/a.png 失败（HTTP 403）："},
      {400, "bad", "E-EXT-SYNC-HTTP 400 final COS 上传 media/a.png 失败（HTTP 400）：bad"},
      {404, "no", "E-EXT-SYNC-HTTP 404 final COS 上传 media/a.png 失败（HTTP 404）：no"},
      {408, "t", "E-EXT-SYNC-HTTP 408 retry COS 上传 media/a.png 失败（HTTP 408）：t"},
      {429, "t", "E-EXT-SYNC-HTTP 429 retry COS 上传 media/a.png 失败（HTTP 429）：t"},
      {500, "t", "E-EXT-SYNC-HTTP 500 retry COS 上传 media/a.png 失败（HTTP 500）：t"},
      {503, "t", "E-EXT-SYNC-HTTP 503 retry COS 上传 media/a.png 失败（HTTP 503）：t"},
  };
  for (const Case& c : cases) {
    peer.answer(c.status, c.body, "application/xml");
    auto r = upload_media_object(creds, "media/a.png", file, "image/png");
    if (c.want.empty())
      EXPECT_TRUE(r) << c.status << ": " << shown(r.error());
    else
      EXPECT_EQ(r ? std::string("<success>") : shown(r.error()), c.want);
  }
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/media/a.png");
  EXPECT_EQ(seen[0].body, "bytes");
  EXPECT_EQ(seen[0].header("Content-Type"), "image/png");
  EXPECT_EQ(seen[0].header("x-cos-security-token"), "tok/en value");
  EXPECT_EQ(
      seen[0].header("Authorization").rfind("q-sign-algorithm=sha1&q-ak=AKIDx&q-sign-time=", 0),
      0u);
}

// A reply that names another host or a key that leaves its path never gets the signed PUT.
TEST_F(CannedStoreUpload, HostAndKeyFromTheReplyAreCheckedBeforeSending) {
  struct Case {
    std::string bucket, region, key;
  };
  const Case cases[] = {
      {"evil.example", "ap-x", "media/a.png"},
      {"B-1", "ap-x", "media/a.png"},
      {std::string(64, 'b'), "ap-x", "media/a.png"},
      {"", "ap-x", "media/a.png"},
      {"b-1", "ap-x.localhost:1/x", "media/a.png"},
      {"b-1", "ap_x", "media/a.png"},
      {"b-1", "ap-x", "media/a.png?acl"},
      {"b-1", "ap-x", "media/a.png#frag"},
      {"b-1", "ap-x", "media\\a.png"},
      {"b-1", "ap-x", "media/a\r\nX-Evil: 1"},
      {"b-1", "ap-x", "media/../../a.png"},
      {"b-1", "ap-x", "../a.png"},
      {"b-1", "ap-x", "media/.."},
  };
  for (const Case& c : cases) {
    StsCredentials x = creds;
    x.bucket = c.bucket;
    x.region = c.region;
    auto r = upload_media_object(x, c.key, file, "image/png");
    ASSERT_FALSE(r) << c.bucket << " " << c.region << " " << c.key;
    const std::string s = shown(r.error());
    EXPECT_TRUE(s.starts_with("E-EXT-SYNC-HTTP - retry COS 上传请求失败：")) << s;
  }
  EXPECT_TRUE(peer.requests().empty());
  // A dot inside a name is no ".." segment.
  peer.answer(200, "");
  EXPECT_TRUE(upload_media_object(creds, "media/a..b.png", file, "image/png"));
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(CannedStoreUpload, PlainHttpOnlyToLoopback) {
  set_cos_endpoint_pattern("http://{bucket}.cos.{region}.example.com");
  auto r = upload_media_object(creds, "media/a.png", file, "image/png");
  ASSERT_FALSE(r);
  EXPECT_EQ(shown(r.error()),
            "E-EXT-SYNC-HTTP - retry COS 上传请求失败：上传地址必须为 https（回环地址除外）");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(std::string(kDefaultCosEndpoint), "https://{bucket}.cos.{region}.myqcloud.com");
}

// Plain http goes only to a host that is an address of this machine as an address, or a name
// libcurl itself answers with one; a name that merely begins like a loopback address is
// resolved like any other and may lead anywhere. Run in a network namespace of its own, so
// that no name is ever asked of a name server outside, whatever the check lets through.
TEST_F(CannedStoreUpload, PlainHttpGoesOnlyToAHostOfThisMachine) {
  IN_NAMESPACE();
  const std::string port = peer.base().substr(peer.base().rfind(':') + 1);
  const std::string refused =
      "E-EXT-SYNC-HTTP - retry COS 上传请求失败：上传地址必须为 https（回环地址除外）";
  enum class Want { reached, tried, refused };
  const struct {
    std::string host;
    Want want;
  } cases[] = {
      {"127.0.0.1", Want::reached},
      {"localhost", Want::reached},
      {"LocalHost", Want::reached},
      {"{bucket}.cos.{region}.localhost", Want::reached},
      // Loopback, where the peer does not listen: a connection is tried there.
      {"127.1.2.3", Want::tried},
      {"[::1]", Want::tried},
      {"127.0.0.1.evil.example", Want::refused},
      {"127.evil", Want::refused},
      {"127.0.0.1.", Want::refused},
      {"127.1", Want::refused},
      {"127.0.0.01", Want::refused},
      {"0x7f.0.0.1", Want::refused},
      {"2130706433", Want::refused},
      {"128.0.0.1", Want::refused},
      {"[::2]", Want::refused},
      {"[::ffff:127.0.0.1]", Want::refused},
      {"localhost.evil.example", Want::refused},
      {"evillocalhost", Want::refused},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    set_cos_endpoint_pattern("http://" + c.host + ":" + port);
    peer.answer(200, "");
    auto r = upload_media_object(creds, "media/a.png", file, "image/png");
    switch (c.want) {
      case Want::reached:
        EXPECT_TRUE(r) << c.host << ": " << (r ? "" : shown(r.error()));
        ++reached;
        break;
      case Want::tried:
        ASSERT_FALSE(r) << c.host;
        EXPECT_TRUE(shown(r.error()).starts_with("E-EXT-SYNC-HTTP - retry COS 上传请求失败："))
            << c.host << ": " << shown(r.error());
        EXPECT_NE(shown(r.error()), refused) << c.host;
        break;
      case Want::refused:
        EXPECT_EQ(r ? std::string("<success>") : shown(r.error()), refused) << c.host;
        break;
    }
    EXPECT_EQ(peer.requests().size(), reached) << c.host;
  }
}

// A session whose sync service is a stand-in on this machine uploads only to an object store on
// this machine: with the object store's variable unset, or naming a store elsewhere, the upload
// is refused and not a single connection is made. A session of the real service still uploads
// anywhere over https. Run in a network namespace whose "public" address is a listener of the
// test, so that an upload that went off loopback would be counted there and reach nothing else.
TEST_F(CannedStoreUpload, AStandInSyncServiceSendsUploadsNowhereButThisMachine) {
  IN_NAMESPACE();
  CountingListener outside;
  const std::string port = peer.base().substr(peer.base().rfind(':') + 1);
  const std::string standin_store = "http://{bucket}.cos.{region}.localhost:" + port;
  const std::string refused =
      "E-EXT-SYNC-HTTP - retry COS 上传请求失败：同步服务地址在本机（KOVRIN_SYNC_API_BASE），"
      "对象存储地址却不在本机：请用 KOVRIN_SYNC_COS_ENDPOINT 指定本机的对象存储";
  enum class Want { refused, uploaded_here, tried_outside };
  const struct {
    std::string what;
    std::optional<std::string> sync_base;  // KOVRIN_SYNC_API_BASE
    std::optional<std::string> store;      // KOVRIN_SYNC_COS_ENDPOINT
    std::string pattern;                   // the process's setting
    Want want;
  } cases[] = {
      {"stand-in, no store named, the built-in store", peer.base(), std::nullopt,
       std::string(kDefaultCosEndpoint), Want::refused},
      {"stand-in on [::1], no store named, a store elsewhere set", "http://[::1]:9/api",
       std::nullopt, "https://" + outside.authority(), Want::refused},
      {"stand-in on localhost, the variable naming a store elsewhere", "http://localhost:9",
       "https://" + outside.authority(), standin_store, Want::refused},
      {"stand-in, the variable naming the stand-in's store", peer.base(), standin_store,
       std::string(kDefaultCosEndpoint), Want::uploaded_here},
      {"stand-in, no store named, the store set on loopback", peer.base(), std::nullopt,
       standin_store, Want::uploaded_here},
      {"the real service, a store elsewhere", std::nullopt, std::nullopt,
       "https://" + outside.authority(), Want::tried_outside},
      {"a name that begins like loopback is no stand-in", "http://127.0.0.1.evil.example:9",
       std::nullopt, "https://" + outside.authority(), Want::tried_outside},
  };
  int tried = 0;
  std::size_t uploaded = 0;
  for (const auto& c : cases) {
    ScopedEnv base("KOVRIN_SYNC_API_BASE", c.sync_base);
    ScopedEnv store("KOVRIN_SYNC_COS_ENDPOINT", c.store);
    set_cos_endpoint_pattern(c.pattern);
    peer.answer(200, "");
    auto r = upload_media_object(creds, "media/a.png", file, "image/png");
    switch (c.want) {
      case Want::refused:
        EXPECT_EQ(r ? std::string("<success>") : shown(r.error()), refused) << c.what;
        break;
      case Want::uploaded_here:
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : shown(r.error()));
        ++uploaded;
        break;
      case Want::tried_outside:
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(shown(r.error()).starts_with("E-EXT-SYNC-HTTP - retry COS 上传请求失败："))
            << c.what << ": " << shown(r.error());
        EXPECT_NE(shown(r.error()), refused) << c.what;
        ++tried;
        break;
    }
    EXPECT_EQ(outside.connections(), tried) << c.what;
    EXPECT_EQ(peer.requests().size(), uploaded) << c.what;
  }
}

}  // namespace
}  // namespace kovrin::app
