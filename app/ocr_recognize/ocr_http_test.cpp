/*
 * Tests the agent against a real HTTP server on the loopback interface, and the classifiers and
 * address checks against tables of cases. The agent tests register routes that stall, overrun or
 * redirect, then check which error kind or reply comes back. The URL parser is compared with
 * Node's own URL class at run time, so that test needs a node executable on the path. The
 * remaining tables pin exact message texts, so a change of wording in the classifiers or the guard
 * has to be made here too.
 */
#include "app/ocr_recognize/ocr_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace kovrin::app {
namespace {

using namespace std::chrono_literals;

// Serves on a free loopback port from a background thread for the lifetime of one test. Tests add
// their routes after construction, before the first request that needs them.
class Server {
 public:
  Server() {
    // Binding happens before the thread starts, so the port is already known when the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop before the listening loop has started would not end it: wait for it.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Stopping makes the listening call return, which lets the join finish. Destroying a thread
    // that is still joinable would terminate the program.
    server.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST(ClassifyOcrHttpError, TableOfStatusesAndFailures) {
  using K = OcrHttpError::Kind;
  struct Case {
    OcrHttpError in;
    OcrError out;
  };
  // The rows sit on the edges of the ranges: 599 still gets the server-error text, while 600 falls
  // back to the bare status. The initialisers follow the field order kind, status, timed_out,
  // text.
  const Case cases[] = {
      {{K::Status, 401}, {OcrErrorKind::Provider, "HTTP 401：API key 无效或权限不足"}},
      {{K::Status, 403}, {OcrErrorKind::Provider, "HTTP 403：API key 无效或权限不足"}},
      {{K::Status, 429}, {OcrErrorKind::Provider, "HTTP 429：速率限制"}},
      {{K::Status, 404}, {OcrErrorKind::Failed, "HTTP 404"}},
      {{K::Status, 400}, {OcrErrorKind::Failed, "HTTP 400"}},
      {{K::Status, 500},
       {OcrErrorKind::Failed, "HTTP 500：OCR 服务暂时不可用（服务端错误），请稍后重试"}},
      {{K::Status, 599},
       {OcrErrorKind::Failed, "HTTP 599：OCR 服务暂时不可用（服务端错误），请稍后重试"}},
      {{K::Status, 600}, {OcrErrorKind::Failed, "HTTP 600"}},
      {{K::Io, 0, true, "x"}, {OcrErrorKind::Timeout, ""}},
      {{K::Io, 0, false, "reset"}, {OcrErrorKind::Failed, "网络错误：reset"}},
      {{K::Timeout, 0, false, "t"}, {OcrErrorKind::Timeout, ""}},
      {{K::Other, 0, false, "Could not resolve host"},
       {OcrErrorKind::Failed, "网络错误：Could not resolve host"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_ocr_http_error(c.in), c.out) << c.in.status << " " << c.in.text;
    // The by-value variant has to agree with the classifier on every row.
    EXPECT_EQ(ocr_error_from_http_error(c.in), c.out);
  }
}

TEST(OcrHttpAgent, StatusesTimeOutsAndBodyCaps) {
  Server s;
  s.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("{}", "application/json");
  });
  s.server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    // Sleeps before any of the reply is sent, so the 600 ms limit of the agent runs out with no
    // head received.
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  // The head arrives at once, the body never ends within the limit.
  s.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      // One byte goes out and the rest is held for 1500 ms, so the client already has the head
      // when its 600 ms end. That makes the failure BodyRead and not Timeout.
      sink.write("x", 1);
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the cap, paired with the route below that meets it exactly, to pin the
    // comparison at the boundary.
    res.set_content(std::string(kOcrJsonBodyLimit + 1, 'a'), "application/json");
  });
  s.server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kOcrJsonBodyLimit, 'a'), "application/json");
  });
  s.server.Put("/put", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the body and the content type it received, so the test can see what was really sent.
    res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
  });

  // Ignoring the proxy environment keeps a proxy set on the test machine from receiving the
  // loopback requests. The limit must stay well under the 1500 ms sleeps, yet leave time for the
  // 10 MiB replies.
  OcrHttpAgent agent({.no_proxy = true, .limit = 600ms});
  auto r = agent.send({.url = s.url("/status/403")}, kOcrJsonBodyLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrHttpError::Kind::Status);
  EXPECT_EQ(r.error().status, 403);

  r = agent.send({.url = s.url("/stall")}, kOcrJsonBodyLimit);
  ASSERT_FALSE(r);
  // Checked through the classifier, since callers see the time-out as an OCR error with an empty
  // message.
  EXPECT_EQ(classify_ocr_http_error(r.error()), (OcrError{OcrErrorKind::Timeout, ""}));

  r = agent.send({.url = s.url("/slow-body")}, kOcrJsonBodyLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrHttpError::Kind::BodyRead) << r.error().text;

  r = agent.send({.url = s.url("/big")}, kOcrJsonBodyLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrHttpError::Kind::BodyRead);

  r = agent.send({.url = s.url("/exact")}, kOcrJsonBodyLimit);
  // The streamed text is evaluated only if the assertion fails, so error() is never called on a
  // successful result.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), kOcrJsonBodyLimit);

  // An archive longer than its cap is cut, not failed.
  r = agent.send({.url = s.url("/big")}, 1000, OverLimit::Cut);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  // The kept part is filled right up to the cap, even when the last chunk straddles it.
  EXPECT_EQ(r->body.size(), 1000u);

  r = agent.send({.method = "PUT", .url = s.url("/put"), .body = "file-bytes"}, 100);
  ASSERT_TRUE(r) << r.error().text;
  // Nothing follows the bar, which shows that no form content type was added to the upload. The
  // 11-byte reply fits the cap of 100.
  EXPECT_EQ(r->body, "file-bytes|");
}

TEST(OcrHttpAgent, GuardedRequestVetsTheConnectedAddress) {
  Server s;
  s.server.Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // Captures the server by reference for its port; the destructor joins the listening thread
  // before the server member goes away.
  s.server.Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(s.url("/a"));
  });
  // Default options are enough, because a guarded request switches the proxy off by itself.
  OcrHttpAgent agent({});
  // The connection itself is refused: the text check alone would let a name that resolves to a
  // loopback address on the second lookup through.
  auto r = agent.send({.url = s.url("/a")}, 100, OverLimit::Fail, /*guarded=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OcrHttpError::Kind::Refused);
  EXPECT_EQ(classify_ocr_http_error(r.error()),
            (OcrError{OcrErrorKind::Provider, ssrf_private_text(s.url("/a"))}));
  // The same address connects once private targets are allowed, so the refusal above came from the
  // vetting and not from the server.
  r = agent.send({.url = s.url("/a")}, 100, OverLimit::Fail, true, /*allow_private=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // No redirect is followed by a guarded request.
  r = agent.send({.url = s.url("/redirect")}, 100, OverLimit::Fail, true, true);
  ASSERT_TRUE(r);
  // A 302 is below 400, so it arrives as a normal reply and the caller has to look at the status.
  EXPECT_EQ(r->status, 302);
}

TEST(OcrHttpAgent, OnlyHttpProtocols) {
  OcrHttpAgent agent({});
  // libcurl could read a local file through this scheme; the protocol list makes it fail, and the
  // error falls into the general Failed class.
  auto r = agent.send({.url = "file:///etc/hostname"}, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_ocr_http_error(r.error()).kind, OcrErrorKind::Failed);
}

// Scheme and hostname as Node's WHATWG URL gives them, or "!" when it throws.
std::string node_parts(const std::string& url) {
  std::string cmd =
      "node -e 'try{const u=new URL(process.argv[1]);"
      "process.stdout.write(u.protocol.slice(0,-1)+\" \"+u.hostname)}"
      "catch(e){process.stdout.write(\"!\")}' -- '" +
      url + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // This answer has no space in it, so a shell that cannot be started fails the comparison instead
  // of passing as a rejected address.
  if (!p) return "?";
  char buf[256];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(ParseProviderResponseUrl, AgreesWithNodesUrl) {
  std::vector<const char*> urls = {
      "https://example.com/a", "HTTPS://EXAMPLE.COM/x",      "ftp://files.example.com/r.zip",
      "http://[::1]:8080/r",   "http://127.0.0.1:9/a",       "http://127.1/a",
      "http://0x7f.0.0.1/",    "http://bücher.example/",     "/relative/path",
      "file:///etc/passwd",    "mailto:someone@example.com", "http://[fe80::1]/",
  };
  // IPv4 hosts the client library leaves as names: a trailing dot, numbers past the dotted
  // form, parts that make no address.
  for (const char* u :
       {"http://127.0.0.1./", "http://0x7f.1./", "http://0X7F.1./x", "http://127.0.0.1.:8080/",
        "http://4294967295./", "http://1.256/", "http://0x/", "http://127.0.0.1../",
        "http://example.com./", "http://1.2.3.4.5/", "http://09.1/", "http://a.0x7f/",
        "http://4294967296/", "http://1.2.3.09a/", "http://1..2/",
        "http://00000000000000000000000000000000000127.1/"})
    urls.push_back(u);
  for (const char* u : urls) {
    const std::string want = node_parts(u);
    auto got = parse_provider_response_url(u);
    // Node throws, so the parser has to fail as well, with a message that ends in the address as
    // given.
    if (want == "!") {
      ASSERT_FALSE(got) << u;
      EXPECT_THAT(got.error().message, testing::StartsWith("响应返回的 URL 无法解析（")) << u;
      EXPECT_THAT(got.error().message, testing::EndsWith(std::string("）：") + u));
      continue;
    }
    const auto space = want.find(' ');
    ASSERT_NE(space, std::string::npos) << want;
    if (space + 1 == want.size()) {
      ASSERT_FALSE(got) << u;
      EXPECT_EQ(got.error(),
                (OcrError{OcrErrorKind::Provider, std::string("响应返回的 URL 缺少 host：") + u}));
      continue;
    }
    ASSERT_TRUE(got) << u << " " << got.error().message;
    EXPECT_EQ(got->scheme + " " + got->host, want) << u;
  }
}

TEST(GuardProviderUrl, SchemesAndPrivateTargets) {
  const std::string pub_base = "https://mineru.net";
  const std::string local_base = "http://127.0.0.1:8000/";
  struct Case {
    std::string url, base;
    // Holds the full expected message, since the kind is Provider in every refused row.
    std::optional<std::string> error;  // none: accepted
  };
  // Several rows spell a private address in disguise. In 0x7f.1. the hex part is 127 and the 1
  // fills the remaining three octets, giving 127.0.0.1. In 64:ff9b::a00:5 the last 32 bits are 0a
  // 00 00 05, which is 10.0.0.5. The base "not a url" shows that an unparsable base grants
  // nothing.
  const Case cases[] = {
      {"ftp://example.com/a.zip", pub_base,
       "SSRF 防护：响应返回的 URL scheme 非法（ftp）：ftp://example.com/a.zip"},
      {"file:///etc/passwd", pub_base, "响应返回的 URL 缺少 host：file:///etc/passwd"},
      {"http://127.0.0.1/r.zip", pub_base,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://127.0.0.1/r.zip"},
      {"http://[::1]/r.zip", pub_base,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://[::1]/r.zip"},
      {"http://127.0.0.1/r.zip", local_base, std::nullopt},
      {"http://[::1]/r.zip", "http://localhost:1/", std::nullopt},
      {"http://10.0.0.7/r.zip", "not a url",
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://10.0.0.7/r.zip"},
      {"HTTP://93.184.216.34/r.zip", pub_base, std::nullopt},
      // The same loopback address with a trailing dot, or in another IPv4 notation.
      {"http://127.0.0.1./r.zip", pub_base,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://127.0.0.1./r.zip"},
      {"http://0x7f.1.:9/r.zip", pub_base,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://0x7f.1.:9/r.zip"},
      {"http://10.0.0.7/r.zip", "http://192.168.1.2./", std::nullopt},
      {"http://[64:ff9b::a00:5]/r.zip", pub_base,
       "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://[64:ff9b::a00:5]/r.zip"},
  };
  for (const auto& c : cases) {
    auto r = guard_provider_url(c.url, c.base);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << " " << r.error().message;
    } else {
      // An assertion and not an expectation, because the next line reads the error, which exists
      // only on failure.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), (OcrError{OcrErrorKind::Provider, *c.error}));
    }
  }
}

}  // namespace
}  // namespace kovrin::app
