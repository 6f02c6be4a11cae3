#include "app/net_guard/public_http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/testing/network_namespace.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

// Peers are fake servers on loopback, which the client must refuse, and, for the allowed
// path, servers on an address that the guard counts as public (198.18.0.2, 2001:db8:1::2)
// inside a network namespace that the test creates for itself and that has no other
// interface: nothing outside this machine is ever contacted.

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// An httplib server listening on `host` in a thread of its own; counts the requests it sees.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server, const std::string& host)
      : server_(std::move(server)) {
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server_->bind_to_any_port(host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  int port = 0;
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

std::unique_ptr<TestServer> ok_server(const std::string& host) {
  auto s = std::make_unique<TestServer>(std::make_unique<httplib::Server>(), host);
  (*s)->Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  return s;
}

HostResolver fixed_resolver(std::vector<IpAddress> addrs, int* calls = nullptr) {
  return [addrs, calls](std::string_view) -> std::expected<std::vector<IpAddress>, std::string> {
    if (calls) ++*calls;
    return addrs;
  };
}

std::string refused(std::string_view host_port) {
  return std::string(host_port) + " 解析到本机/内网/保留地址，已拒绝连接";
}

TEST(PublicHttpClient, RefusesLoopbackTargetsWithoutConnecting) {
  auto v4 = ok_server("127.0.0.1");
  auto v6 = ok_server("::1");
  const std::string p = std::to_string(v4->port), p6 = std::to_string(v6->port);
  auto client = build_public_http_client(5, false, false);
  struct Case {
    std::string url;
    std::string message;  // empty: only the kind is checked
  } cases[] = {
      {"http://127.0.0.1:" + p + "/", refused("127.0.0.1:" + p)},
      {"http://localhost:" + p + "/x", refused("localhost:" + p)},
      {"http://LOCALHOST:" + p + "/x", refused("localhost:" + p)},
      {"http://[::1]:" + p6 + "/", refused("[::1]:" + p6)},
      {"http://[::ffff:127.0.0.1]:" + p + "/", ""},
      {"http://0.0.0.0:" + p + "/", refused("0.0.0.0:" + p)},
      {"http://127.1:" + p + "/", ""},
      {"http://2130706433:" + p + "/", ""},
  };
  for (const Case& c : cases) {
    auto r = client.send({.url = c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused) << c.url << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_EQ(v4->hits.load(), 0);
  EXPECT_EQ(v6->hits.load(), 0);
}

TEST(PublicHttpClient, SocketChecksHoldWithoutTheResolverFilter) {
  // With the address filter switched off, curl is handed the loopback address and must still
  // refuse it when it opens the socket.
  auto server = ok_server("127.0.0.1");
  internal::ClientHooks hooks;
  hooks.resolve = fixed_resolver({IpAddress::v4(127, 0, 0, 1)});
  hooks.keep_non_public = true;
  auto client = build_public_http_client_for_test(5, false, false, hooks);
  for (std::string url : {"http://public.test:" + std::to_string(server->port) + "/",
                          "http://127.0.0.1:" + std::to_string(server->port) + "/"}) {
    auto r = client.send({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused) << r.error().message;
  }
  EXPECT_EQ(server->hits.load(), 0);
}

// A body that cannot be read leaves the final answer's status and headers on the failure, so
// that a caller can judge the answer by them; a failure before the head, or on a redirect
// hop, carries none.
TEST(PublicHttpClient, AFailedBodyKeepsTheHeadOfTheFinalAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto wait_release = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  auto server = std::make_unique<TestServer>(std::make_unique<httplib::Server>(), "127.0.0.1");
  const std::string big(4096, 'b');
  (*server)->Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(big, "text/plain");
  });
  (*server)->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/missing");
    res.set_content(big, "text/html");
  });
  (*server)->Get("/stalls-in-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "image/png",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("PNG", 3);
                               wait_release();
                               return false;
                             });
  });
  (*server)->Get("/stalls-before-head", [&](const httplib::Request&, httplib::Response& res) {
    wait_release();
    res.set_content("late", "text/plain");
  });
  internal::ClientHooks hooks;
  hooks.resolve = fixed_resolver({IpAddress::v4(127, 0, 0, 1)});
  hooks.refuse_ip = [](const IpAddress& ip) { return ip != IpAddress::v4(127, 0, 0, 1); };
  auto client = build_public_http_client_for_test(2, false, false, hooks);
  auto at = [&](std::string_view path) {
    return "http://peer.test:" + std::to_string(server->port) + std::string(path);
  };

  struct Case {
    std::string path;
    HttpError::Kind kind;
    std::optional<int> status;
    std::string type;  // of the kept headers; "" when none are kept
  };
  const std::vector<Case> table = {
      {"/missing", HttpError::Kind::BodyTooLarge, 404, "text/plain"},
      {"/moved", HttpError::Kind::BodyTooLarge, std::nullopt, ""},
      {"/stalls-in-body", HttpError::Kind::Timeout, 200, "image/png"},
      {"/stalls-before-head", HttpError::Kind::Timeout, std::nullopt, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.path);
    auto r = client.send({.url = at(c.path), .max_body_bytes = 1024});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().status, c.status);
    auto type = find_header(r.error().headers, "Content-Type");
    EXPECT_EQ(type ? std::string(*type) : std::string(), c.type);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// The caller judges the final answer's head: a refused one ends the call at once with its
// status and headers and no body, however long the body would take; redirects on the way are
// followed, not judged; an accepted head's body is read as ever.
TEST(PublicHttpClient, AHeadTheCallerRefusesEndsTheCallBeforeItsBody) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = std::make_unique<TestServer>(std::make_unique<httplib::Server>(), "127.0.0.1");
  (*server)->Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      sink.done();
      return true;
    });
  });
  (*server)->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/held");
  });
  (*server)->Get("/png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("PNGBODY", "image/png");
  });
  internal::ClientHooks hooks;
  hooks.resolve = fixed_resolver({IpAddress::v4(127, 0, 0, 1)});
  hooks.refuse_ip = [](const IpAddress& ip) { return ip != IpAddress::v4(127, 0, 0, 1); };
  auto client = build_public_http_client_for_test(5, false, false, hooks);
  auto at = [&](std::string_view path) {
    return "http://peer.test:" + std::to_string(server->port) + std::string(path);
  };
  std::vector<int> judged;
  const HeadCheck no_html = [&](int status, const std::vector<HttpHeader>& headers) {
    judged.push_back(status);
    auto type = find_header(headers, "Content-Type");
    return !type || !type->starts_with("text/html");
  };
  for (const char* path : {"/held", "/moved"}) {
    SCOPED_TRACE(path);
    judged.clear();
    const auto start = std::chrono::steady_clock::now();
    auto r = client.send({.url = at(path)}, no_html);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(find_header(r->headers, "Content-Type"), "text/html");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->url, at("/held"));
    EXPECT_EQ(judged, std::vector<int>{200});
  }
  judged.clear();
  auto png = client.send({.url = at("/png")}, no_html);
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->body, "PNGBODY");
  EXPECT_EQ(judged, std::vector<int>{200});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(PublicHttpClient, MalformedAndForeignAddressesFailBeforeAnyLookup) {
  // Outside a namespace of its own a test never hands the client a public address: should a
  // case get past the checks, the lookup's private answer still stops it.
  int lookups = 0;
  internal::ClientHooks hooks;
  hooks.resolve = fixed_resolver({IpAddress::v4(10, 9, 9, 9)}, &lookups);
  auto client = build_public_http_client_for_test(5, true, false, hooks);
  for (const char* url : {"not a url", "http://:80/", "ftp://files.test/a", "file:///etc/passwd",
                          "gopher://g.test/", "http://[fe80::1%25eth0]/", "//files.test/a"}) {
    auto r = client.send({.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::InvalidUrl) << url << ": " << r.error().message;
  }
  auto https_only = build_public_http_client_for_test(5, true, true, hooks);
  auto r = https_only.send({.url = "http://files.test/a.png"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::HttpsRequired);
  EXPECT_EQ(lookups, 0);
}

TEST(PublicHttpResolver, KeepsPublicAddressesInOrderAtMostSixteen) {
  std::vector<IpAddress> addrs = {IpAddress::v4(10, 0, 0, 1), IpAddress::v4(127, 0, 0, 1)};
  for (std::uint8_t i = 1; i <= 20; ++i) addrs.push_back(IpAddress::v4(198, 18, 1, i));
  addrs.insert(addrs.begin() + 5, *parse_ip_literal("fd00::5"));
  internal::ClientHooks hooks;
  hooks.resolve = fixed_resolver(addrs);
  auto r = PublicHttpResolver::resolve_with("https://many.test/x", hooks);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 16u);
  for (std::uint8_t i = 0; i < 16; ++i)
    EXPECT_EQ((*r)[i], (SocketAddress{IpAddress::v4(198, 18, 1, i + 1), 443}));
}

TEST(PublicHttpResolver, Failures) {
  internal::ClientHooks only_private;
  only_private.resolve = fixed_resolver({IpAddress::v4(192, 168, 1, 1), *parse_ip_literal("::1")});
  auto r = PublicHttpResolver::resolve_with("http://intranet.test:8080/", only_private);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
  EXPECT_EQ(r.error().message, refused("intranet.test:8080"));

  r = PublicHttpResolver::resolve("http://[fd12::1]/");  // a literal: no query at all
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refused("[fd12::1]:80"));

  // Through NAT64 the address of 10.0.0.5 is a private one; a public host behind it is not.
  r = PublicHttpResolver::resolve("http://[64:ff9b::a00:5]/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refused("[64:ff9b::a00:5]:80"));
  internal::ClientHooks dns64;
  dns64.resolve =
      fixed_resolver({*parse_ip_literal("64:ff9b::a00:5"), *parse_ip_literal("64:ff9b::808:808")});
  auto kept = PublicHttpResolver::resolve_with("http://mapped.test/", dns64);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, (std::vector<SocketAddress>{{*parse_ip_literal("64:ff9b::808:808"), 80}}));

  internal::ClientHooks unresolvable;
  unresolvable.resolve =
      [](std::string_view) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::unexpected(std::string("Name or service not known"));
  };
  r = PublicHttpResolver::resolve_with("https://nowhere.test/", unresolvable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Resolve);

  r = PublicHttpResolver::resolve("mailto:someone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::InvalidUrl);
}

TEST(PublicHttpClient, RedirectedRequests) {
  HttpRequest post{.method = "POST",
                   .url = "http://a.test/form",
                   .headers = {{"Content-Type", "text/plain"},
                               {"Authorization", "Bearer t"},
                               {"Cookie", "c=1"},
                               {"Accept", "*/*"}},
                   .body = "data"};
  struct Case {
    int status;
    std::string target;
    std::string method;
    std::string body;
    std::vector<std::string> header_names;
  } cases[] = {
      {302, "http://a.test/next", "GET", "", {"Authorization", "Cookie", "Accept"}},
      {303, "http://a.test:80/next", "GET", "", {"Authorization", "Cookie", "Accept"}},
      {301, "https://a.test/next", "GET", "", {"Accept"}},  // another scheme: another origin
      {307,
       "http://a.test/next",
       "POST",
       "data",
       {"Content-Type", "Authorization", "Cookie", "Accept"}},
      {308, "http://b.test/next", "POST", "data", {"Content-Type", "Accept"}},
  };
  for (const Case& c : cases) {
    HttpRequest next = internal::redirected_request(post, c.status, c.target);
    EXPECT_EQ(next.url, c.target);
    EXPECT_EQ(next.method, c.method) << c.status;
    EXPECT_EQ(next.body, c.body) << c.status;
    std::vector<std::string> names;
    for (const auto& h : next.headers) names.push_back(h.name);
    EXPECT_EQ(names, c.header_names) << c.status << " " << c.target;
  }
  HttpRequest head{.method = "HEAD", .url = "http://a.test/"};
  EXPECT_EQ(internal::redirected_request(head, 302, "http://a.test/b").method, "HEAD");
}

// ---- The allowed path, in a network namespace of the test's own ----

constexpr const char* kPublicV4 = testing::kNamespacePublicV4;
constexpr const char* kPublicV6 = testing::kNamespacePublicV6;

void rerun_in_namespace() { testing::rerun_in_network_namespace(); }

std::string url(const char* host, int port, const std::string& path) {
  std::string h = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]"
                                                                   : std::string(host);
  return "http://" + h + ":" + std::to_string(port) + path;
}

TEST(PublicHttpClientInNamespace, PlainHttpRedirectsAndProxies) {
  if (!testing::in_rerun()) return rerun_in_namespace();

  auto inner = ok_server("127.0.0.1");  // what a redirect must never reach
  auto proxy = ok_server("127.0.0.1");  // what the environment's proxy settings point at
  auto pub = std::make_unique<TestServer>(std::make_unique<httplib::Server>(), kPublicV4);
  const std::string inner_base = "http://127.0.0.1:" + std::to_string(inner->port);
  (*pub)->Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Test", "yes");
    res.set_content("hello", "text/plain");
  });
  (*pub)->Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0)
      res.set_content("end", "text/plain");
    else
      res.set_redirect("/chain/" + std::to_string(n - 1));
  });
  (*pub)->Get("/to-loopback", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(inner_base + "/secret");
  });
  (*pub)->Get("/to-localhost", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(inner->port) + "/secret", 307);
  });
  (*pub)->Get("/to-mapped", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://[::ffff:127.0.0.1]:" + std::to_string(inner->port) + "/", 301);
  });
  (*pub)->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  (*pub)->Post("/form", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landing", 303);
  });
  (*pub)->Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("landed " + req.method + " [" + req.body + "]", "text/plain");
  });
  auto pub6 = ok_server(kPublicV6);

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port);
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(var, proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  auto lenient = build_public_http_client(10, false, false);
  auto strict = build_public_http_client(10, true, false);

  auto ok = lenient.send({.url = url(kPublicV4, pub->port, "/ok")});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(find_header(ok->headers, "x-test"), "yes");

  auto ok6 = lenient.send({.url = url(kPublicV6, pub6->port, "/")});
  ASSERT_TRUE(ok6) << ok6.error().message;
  EXPECT_EQ(ok6->body, "secret");

  auto ten = lenient.send({.url = url(kPublicV4, pub->port, "/chain/10")});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->url, url(kPublicV4, pub->port, "/chain/0"));
  auto eleven = lenient.send({.url = url(kPublicV4, pub->port, "/chain/11")});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::TooManyRedirects);

  for (const char* path : {"/to-loopback", "/to-localhost", "/to-mapped"}) {
    auto r = lenient.send({.url = url(kPublicV4, pub->port, path)});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused) << path << ": " << r.error().message;
  }

  auto missing = lenient.send({.url = url(kPublicV4, pub->port, "/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "gone");
  auto missing_strict = strict.send({.url = url(kPublicV4, pub->port, "/missing")});
  ASSERT_FALSE(missing_strict);
  EXPECT_EQ(missing_strict.error().kind, HttpError::Kind::Status);
  EXPECT_EQ(missing_strict.error().status, 404);

  auto form = lenient.send({.method = "POST",
                            .url = url(kPublicV4, pub->port, "/form"),
                            .headers = {{"Content-Type", "text/plain"}},
                            .body = "payload"});
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->body, "landed GET []");

  EXPECT_EQ(inner->hits.load(), 0);
  EXPECT_EQ(proxy->hits.load(), 0);
}

TEST(PublicHttpClientInNamespace, HttpsOnlyRefusesARedirectToHttp) {
  if (!testing::in_rerun()) return rerun_in_namespace();

  testing::TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=files.test"
      " -addext subjectAltName=DNS:files.test,IP:" +
      std::string(kPublicV4) + " -keyout " + key.string() + " -out " + cert.string() +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "openssl could not make a test certificate";

  auto plain = ok_server(kPublicV4);
  auto tls = std::make_unique<TestServer>(
      std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), kPublicV4);
  const std::string plain_url = url(kPublicV4, plain->port, "/ok");
  (*tls)->Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("tls " + req.get_header_value("Host"), "text/plain");
  });
  (*tls)->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url);
  });

  internal::ClientHooks hooks;
  hooks.ca_file = cert;
  hooks.resolve = fixed_resolver({IpAddress::v4(10, 9, 9, 9), *parse_ip_literal(kPublicV4)});
  auto client = build_public_http_client_for_test(10, true, true, hooks);
  const std::string base = "https://files.test:" + std::to_string(tls->port);

  // A name, resolved through the hook to one private and one public address: only the public
  // one is used, and the certificate is checked against the name.
  auto ok = client.send({.url = base + "/ok"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "tls files.test:" + std::to_string(tls->port));

  auto to_http = client.send({.url = base + "/to-http"});
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error().kind, HttpError::Kind::HttpsRequired) << to_http.error().message;
  EXPECT_EQ(plain->hits.load(), 0);

  // Without the test certificate the server is not trusted.
  internal::ClientHooks untrusted = hooks;
  untrusted.ca_file.clear();
  auto bad =
      build_public_http_client_for_test(10, true, true, untrusted).send({.url = base + "/ok"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpError::Kind::Connect);
}

TEST(PublicHttpClientInNamespace, OverallTimeLimit) {
  if (!testing::in_rerun()) return rerun_in_namespace();

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto pub = std::make_unique<TestServer>(std::make_unique<httplib::Server>(), kPublicV4);
  (*pub)->Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    res.set_content("late", "text/plain");
  });
  auto r =
      build_public_http_client(1, false, false).send({.url = url(kPublicV4, pub->port, "/hang")});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout) << r.error().message;
}

TEST(PublicHttpClientInNamespace, SystemResolverAnswers) {
  if (!testing::in_rerun()) return rerun_in_namespace();
  // Inside the namespace no name server can be reached, so these answers come from the local
  // hosts file or fail at once.
  EXPECT_TRUE(host_is_private("localhost"));
  EXPECT_FALSE(host_is_private("no-such-host.invalid"));
  EXPECT_FALSE(host_is_private(kPublicV4));
  EXPECT_TRUE(host_is_private("[::1]"));
}

}  // namespace
}  // namespace kovrin::app
