/*
 * Runs the HTTP client against fake servers on this machine and checks what a caller gets back: a
 * reply, a reply with a body error, or a failure of a given kind. The server's canned reply drives
 * each transfer, and its recorded requests show what was really sent and over which client port.
 * The last test needs no server and feeds failures straight into the rule that turns them into an
 * AiError.
 */
#include "app/ai_providers/ai_http.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/ai_providers/ai_call.hpp"
#include "app/ai_providers/testing/fake_provider_server.hpp"

namespace kovrin::app {
namespace {

using testing::CannedReply;
using testing::FakeProviderServer;

// The same 404 is met under three settings: the client's rule alone makes it a failure, the
// request's own false overrides that rule, and a client built with false hands it over without
// being asked.
TEST(AiHttpClient, StatusesAsFailuresUnlessTheRequestAsks) {
  FakeProviderServer server;
  server.reply({404, "missing"});
  auto client = build_ai_http_client(5, true);
  auto failed = client.send({.method = "GET", .url = server.url("/x")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AiHttpFailure::Kind::status);
  EXPECT_EQ(failed.error().status, 404);
  EXPECT_EQ(failed.error().description, "http status: 404");
  auto handed =
      client.send({.method = "GET", .url = server.url("/x"), .statuses_as_failures = false});
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, 404);
  EXPECT_EQ(handed->body, "missing");
  auto plain = build_ai_http_client(5, false).send({.method = "GET", .url = server.url("/x")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
}

TEST(AiHttpClient, BodyCapIsTheLimitExactly) {
  FakeProviderServer server;
  auto client = build_ai_http_client(5, true);
  server.reply({200, std::string(kAiReplyBodyLimit, 'x')});
  auto at = client.send({.method = "GET", .url = server.url()});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->body.size(), kAiReplyBodyLimit);
  EXPECT_EQ(at->body_error, std::nullopt);
  // One byte more than the limit. The head has already arrived by then, so the result is a reply
  // with status 200 and an empty body, not a failure. The cut was not made by the clock, so
  // body_failure calls it a network failure.
  server.reply({200, std::string(kAiReplyBodyLimit + 1, 'x')});
  auto over = client.send({.method = "GET", .url = server.url()});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  EXPECT_TRUE(over->body.empty());
  ASSERT_TRUE(over->body_error);
  EXPECT_EQ(classify_http_failure(body_failure(*over)).kind, AiErrorKind::Network);
}

TEST(AiHttpClient, RedirectsAreNotFollowedAndOnlyHttpIsSpoken) {
  FakeProviderServer elsewhere;
  FakeProviderServer server;
  server.reply({302, "", "text/plain", {{"Location", elsewhere.url("/steal")}}});
  auto client = build_ai_http_client(5, false);
  auto r = client.send({.url = server.url("/v1/chat/completions"),
                        .headers = {{"x-api-key", "sk-secret"}},
                        .body = "{}"});
  // Even a request that takes every status as a reply gets the redirect as a refusal.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AiHttpFailure::Kind::redirect);
  EXPECT_EQ(r.error().status, 302);
  EXPECT_EQ(r.error().description,
            "AI 服务要求重定向（HTTP 302，Location: " + elsewhere.url("/steal") +
                "），为保护 API key 未跟随；请检查服务地址是否填写正确");
  EXPECT_EQ(elsewhere.count(), 0u);  // the key header never reached the other server

  // These schemes are refused before any exchange, so there is no status and no head, and send
  // falls through to its network failure.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto bad = client.send({.method = "GET", .url = url});
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(bad.error().kind, AiHttpFailure::Kind::network) << url;
  }
}

TEST(AiHttpClient, ARedirectNamesItsStatusAndLocationWhateverTheRule) {
  FakeProviderServer server;
  const std::string tail = "，为保护 API key 未跟随；请检查服务地址是否填写正确";
  const struct {
    CannedReply reply;
    bool statuses_as_failures;
    std::string want;
  } cases[] = {
      {{301, "<html>moved</html>", "text/html", {{"Location", "https://api.example/v1/"}}},
       true,
       "AI 服务要求重定向（HTTP 301，Location: https://api.example/v1/）" + tail},
      {{308, "", "text/plain", {{"Location", "/v2/chat"}}},
       false,
       "AI 服务要求重定向（HTTP 308，Location: /v2/chat）" + tail},
      {{303, "", "text/plain", {}}, false, "AI 服务要求重定向（HTTP 303，未给出 Location）" + tail},
      {{302, "", "text/plain", {{"Location", "https://x.example/" + std::string(400, 'a')}}},
       true,
       "AI 服务要求重定向（HTTP 302，Location: https://x.example/" + std::string(282, 'a') + "…）" +
           tail},
  };
  auto client = build_ai_http_client(5, true);
  for (const auto& c : cases) {
    server.reply(c.reply);
    auto r = client.send({.url = server.url("/v1/chat/completions"),
                          .body = "{}",
                          .statuses_as_failures = c.statuses_as_failures});
    ASSERT_FALSE(r) << c.reply.status;
    EXPECT_EQ(r.error().kind, AiHttpFailure::Kind::redirect);
    EXPECT_EQ(r.error().description, c.want);
  }
  // A 2xx is still a reply.
  server.reply({204, "", "text/plain", {{"Location", "https://x.example/"}}});
  auto ok = client.send({.url = server.url()});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
}

TEST(AiHttpClient, KeepsAtMostTwoIdleConnectionsPerHost) {
  FakeProviderServer server;
  // The 150 ms delay keeps the calls of one round overlapping. Without it an early call could
  // return its connection in time for a later one, and the port counts below would vary.
  server.reply({200, "{}", "application/json", {}, std::chrono::milliseconds(150)});
  auto client = build_ai_http_client(5, true);
  // Four calls at once open four connections; afterwards only two are kept.
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i)
    calls.emplace_back([&] { ASSERT_TRUE(client.send({.method = "GET", .url = server.url()})); });
  for (auto& t : calls) t.join();
  std::set<int> first_ports;
  for (const auto& r : server.requests()) first_ports.insert(r.remote_port);
  EXPECT_EQ(first_ports.size(), 4u);
  // The first round's requests are dropped here, so the counts below see only the second round;
  // first_ports still remembers the old connections.
  server.clear();
  // Three calls at once again: two ride on the kept connections, the third opens a new one.
  calls.clear();
  for (int i = 0; i < 3; ++i)
    calls.emplace_back([&] { ASSERT_TRUE(client.send({.method = "GET", .url = server.url()})); });
  for (auto& t : calls) t.join();
  int reused = 0, fresh = 0;
  // A client port stands for one connection: a port known from the first round means a kept
  // connection was used again.
  for (const auto& r : server.requests()) (first_ports.contains(r.remote_port) ? reused : fresh)++;
  EXPECT_EQ(reused, 2);
  EXPECT_EQ(fresh, 1);
}

TEST(AiHttpClient, UpperCaseHttpProxyIsHonouredAndNoProxyStill) {
  FakeProviderServer proxy;
  FakeProviderServer direct;  // on 127.0.0.1, which the fake servers keep in NO_PROXY
  // The two servers answer with different bodies, so the body alone tells which way a request
  // went.
  proxy.reply({200, "via proxy"});
  direct.reply({200, "direct"});
  ::unsetenv("http_proxy");
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto client = build_ai_http_client(5, true);
  // The name is never resolved: the request goes to the proxy as an absolute address.
  auto via = client.send({.method = "GET", .url = "http://provider.invalid/v1/models"});
  auto bypass = client.send({.method = "GET", .url = direct.url("/v1/models")});
  ::unsetenv("HTTP_PROXY");
  // Checked only after HTTP_PROXY is removed again, because a failed ASSERT leaves the test at
  // once and the variable would stay set for later tests.
  ASSERT_TRUE(via) << via.error().description;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.count(), 1u);
  EXPECT_EQ(proxy.last().path, "http://provider.invalid/v1/models");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->body, "direct");
}

TEST(ClassifyHttpFailure, Table) {
  using K = AiHttpFailure::Kind;
  // The rows sit on the edges of the ranges: 500 and 599 are server errors, while 600 is Unknown
  // and keeps its number. Timeout drops the transport's text; network and redirect failures pass
  // theirs on.
  struct Case {
    AiHttpFailure failure;
    AiErrorKind kind;
    std::string text;
  } cases[] = {
      {{K::status, 401, ""}, AiErrorKind::Unauthorized, ""},
      {{K::status, 403, ""}, AiErrorKind::Unauthorized, ""},
      {{K::status, 402, ""}, AiErrorKind::Quota, ""},
      {{K::status, 429, ""}, AiErrorKind::RateLimited, ""},
      {{K::status, 500, ""}, AiErrorKind::ServerError, ""},
      {{K::status, 599, ""}, AiErrorKind::ServerError, ""},
      {{K::status, 600, ""}, AiErrorKind::Unknown, "HTTP 600"},
      {{K::status, 418, ""}, AiErrorKind::Unknown, "HTTP 418"},
      {{K::timeout, 0, "Operation timed out"}, AiErrorKind::Timeout, ""},
      {{K::network, 0, "Connection refused"}, AiErrorKind::Network, "Connection refused"},
      {{K::redirect, 307, "AI 服务要求重定向（HTTP 307，…）"},
       AiErrorKind::Unknown,
       "AI 服务要求重定向（HTTP 307，…）"},
  };
  for (const Case& c : cases) {
    AiError e = classify_http_failure(c.failure);
    EXPECT_EQ(e.kind, c.kind) << c.failure.status;
    EXPECT_EQ(e.text, c.text) << c.failure.status;
  }
  EXPECT_EQ(ai_error_message(classify_http_failure({K::status, 404, ""})), "未知错误：HTTP 404");
}

}  // namespace
}  // namespace kovrin::app
