/*
 * Checks net_fetch's refusals first without a network, then against listeners and servers that the
 * tests start inside their own network namespace. Calls go either straight to net_fetch or through
 * HostCallsPlugin, so the texts and the JSON are also seen as a plug-in gets them. SilentListener
 * shows whether a refused host was contacted at all, while TestServer answers real requests and
 * counts them. In the namespace tests the order matters: rerun, add addresses to lo, bind the
 * peers, then fetch.
 */
#include "app/plugin_host/net_fetch.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/plugin_host/testing/host_calls_plugin.hpp"
#include "base/testing/network_namespace.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

// Peers live only inside a network namespace the test makes for itself (loopback only, with
// the test host's public-looking address 198.18.0.1 and the private ones added to it): nothing
// outside this machine is contacted.

namespace kovrin::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Grants net.fetch unless a test passes its own list. Building the context makes no folder, which
// lets the first test check that a fetch leaves no plugins directory behind.
HostContext fetch_context(const kovrin::testing::TempDir& dir,
                          std::vector<std::string> perms = {"net.fetch"}) {
  return make_host_context(dir.path() / "plugins", "a-plug", "/nowhere", std::move(perms));
}

TEST(NetFetch, OnlyHttpAndHttpsAndThePermissionFirst) {
  kovrin::testing::TempDir dir;
  for (const char* url : {"ftp://example.org/", "HTTP://example.org/", "Https://example.org/",
                          "http:/example.org/", "https:/", "", "file:///etc/passwd"}) {
    auto r = net_fetch(fetch_context(dir), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("E-PLUGIN-NET: net_fetch 只允许 http(s) 协议：") + url);
  }
  // Both the permission and the scheme are wrong here, and the permission error must win.
  // "NET.FETCH" also shows that permission names are matched by case.
  auto denied = net_fetch(fetch_context(dir, {"NET.FETCH", "kv.readwrite"}), "ftp://example.org/");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "E-PLUGIN-PERM-DENIED: net_fetch 需要 net.fetch 权限");

  // An address the URL parser cannot read keeps the parser's own text.
  auto bare = net_fetch(fetch_context(dir), "http://");
  ASSERT_FALSE(bare);
  // Only the part common to the missing-host and the unreadable-address texts is fixed, so either
  // answer of the parser passes.
  EXPECT_THAT(bare.error(), StartsWith("E-CMD-OCR-PROVIDER: 响应返回的 URL "));
  EXPECT_THAT(bare.error(), ::testing::EndsWith("：http://"));
  auto spaced = net_fetch(fetch_context(dir), "http://exa mple.org/");
  ASSERT_FALSE(spaced);
  EXPECT_THAT(spaced.error(), StartsWith("E-CMD-OCR-PROVIDER: 响应返回的 URL 无法解析（"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugins")) << "a fetch writes nothing";
}

// A TCP listener that never accepts: a connection attempt shows as a pending connection.
class SilentListener {
 public:
  explicit SilentListener(const std::string& ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one, which getsockname reads
    // back below.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // A constructor cannot hold gtest's fatal ASSERT macros, hence EXPECT.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
    EXPECT_EQ(::listen(fd_, 16), 0);
    // getsockname takes the buffer's size through len and overwrites it, so len must first cover
    // the whole storage again.
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  bool saw_connection() const {
    // The kernel completes handshakes for a listening socket without accept, and a waiting
    // connection makes it readable. A quiet listener costs the full 50 ms.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  int fd_ = -1;
  int port = 0;
};

void add_address(const char* cidr) {
  // nodad skips duplicate address detection, so the address is usable at once; when ip refuses
  // that form, the plain one is tried.
  const std::string cmd = std::string("ip addr add ") + cidr + " dev lo nodad 2>/dev/null || " +
                          "ip addr add " + cidr + " dev lo";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(NetFetchInNamespace, LocalAndPrivateHostsAreRefusedBeforeAnyConnection) {
  // The first run starts this test again inside the namespace and returns; only the second run
  // reaches the lines below.
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  add_address("10.0.0.1/32");
  add_address("192.168.1.1/32");
  kovrin::testing::TempDir dir;
  SilentListener v4_loop("127.0.0.1"), v6_loop("::1"), ten("10.0.0.1"), home("192.168.1.1");
  // Covers names with a trailing dot, upper case and a subdomain of localhost, then literal IPv4
  // and IPv6 addresses, with and without a port. The https case must fail on its host before any
  // TLS exchange.
  const std::string cases[] = {
      "http://localhost.:" + std::to_string(v4_loop.port) + "/",
      "http://LOCALHOST.:" + std::to_string(v4_loop.port) + "/x",
      "http://a.localhost:" + std::to_string(v4_loop.port) + "/",
      "http://127.0.0.1:" + std::to_string(v4_loop.port) + "/",
      "http://127.0.0.1/",
      "http://[::1]:" + std::to_string(v6_loop.port) + "/",
      "http://10.0.0.1:" + std::to_string(ten.port) + "/",
      "https://192.168.1.1:" + std::to_string(home.port) + "/",
  };
  testing::HostCallsPlugin plugin(fetch_context(dir));
  for (const std::string& url : cases) {
    auto r = plugin.call("net_fetch", url);
    ASSERT_FALSE(r.ok) << url;
    EXPECT_EQ(r.error, "E-PLUGIN-NET: net_fetch 不允许访问本机/内网/保留地址：" + url);
  }
  for (const SilentListener* l : {&v4_loop, &v6_loop, &ten, &home})
    EXPECT_FALSE(l->saw_connection()) << "port " << l->port;

  // The listeners do notice a connection: a plain one to each shows.
  for (const auto& [ip, l] : {std::pair{"10.0.0.1", &ten}, std::pair{"192.168.1.1", &home}}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(l->port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // connect returns once the kernel has finished the handshake, so the connection is already
    // queued when the listener is polled.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    EXPECT_TRUE(l->saw_connection()) << ip;
    ::close(fd);
  }
}

// An httplib server on `host` in a thread of its own; counts the requests it sees.
class TestServer {
 public:
  explicit TestServer(const std::string& host) {
    // Counting happens before routing, so a request for an unknown path counts too. Unhandled lets
    // the request go on to its route.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server_.bind_to_any_port(host);
    // Binding comes first so that the port is known here. The wait that follows means both the
    // first request and the destructor's stop() meet a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    // stop() makes listen_after_bind return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  httplib::Server server_;
  int port = 0;
  // Raised on the server's threads and read on the test's, hence atomic.
  std::atomic<int> hits{0};

 private:
  std::thread thread_;
};

TEST(NetFetchInNamespace, TheTestHostAnswersAndARedirectToLoopbackIsRefused) {
  if (!kovrin::testing::in_rerun()) return kovrin::testing::rerun_in_network_namespace();
  // Must precede the server that binds to this address. It sits on loopback, yet the address check
  // is expected to let it through, so real exchanges can be tested.
  add_address("198.18.0.1/32");
  kovrin::testing::TempDir dir;

  TestServer inner("127.0.0.1");  // what the redirect points at
  TestServer host("198.18.0.1");
  const std::string inner_url = "http://127.0.0.1:" + std::to_string(inner.port) + "/secret";
  host.server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    // The quotes must come back escaped in the JSON, the Chinese text unchanged.
    res.set_content("题目 \"quoted\"", "text/plain; charset=utf-8");
  });
  host.server_.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(inner_url, 302);
  });
  host.server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/html");
  });
  host.server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kNetFetchMaxBodyBytes, 'e'), "text/plain");
  });
  host.server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kNetFetchMaxBodyBytes + 1, 'b'), "text/plain");
  });
  host.server_.Get("/image", [](const httplib::Request&, httplib::Response& res) {
    // The length is given because the bytes are not text. The first byte, 0x89, is a UTF-8
    // continuation byte with no lead byte before it, so the body is invalid from its start.
    res.set_content(std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10), "image/png");
  });
  const std::string base = "http://198.18.0.1:" + std::to_string(host.port);

  testing::HostCallsPlugin plugin(fetch_context(dir));
  auto ok = plugin.call("net_fetch", base + "/ok");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.output, R"({"body":"题目 \"quoted\"","status":200})");

  auto moved = plugin.call("net_fetch", base + "/moved");
  ASSERT_FALSE(moved.ok);
  // The error names the address the plug-in asked for, not the redirect's target, and counts as a
  // failed request rather than a failed body read.
  EXPECT_THAT(moved.error, StartsWith("E-PLUGIN-NET: 请求 " + base + "/moved 失败："));
  EXPECT_THAT(moved.error, HasSubstr("已拒绝连接"));
  // Zero hits show that the refusal came before any request reached the loopback server.
  EXPECT_EQ(inner.hits.load(), 0);

  auto missing = net_fetch(fetch_context(dir), base + "/missing");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, R"({"body":"not here","status":404})");

  auto exact = net_fetch(fetch_context(dir), base + "/exact");
  ASSERT_TRUE(exact) << exact.error();
  // A body of plain letters needs no escaping, so the result is the body plus the 24 bytes of the
  // empty envelope: 10485760 + 24 = 10485784.
  EXPECT_EQ(exact->size(),
            kNetFetchMaxBodyBytes + std::string(R"({"body":"","status":200})").size());
  // The two fail at different points, /big inside the client at the size limit and /image at
  // net_fetch's UTF-8 check, but share one prefix.
  for (const char* path : {"/big", "/image"}) {
    auto r = net_fetch(fetch_context(dir), base + path);
    ASSERT_FALSE(r) << path;
    EXPECT_THAT(r.error(), StartsWith("E-PLUGIN-NET: 读取响应体失败：")) << path;
  }
}

}  // namespace
}  // namespace kovrin::app
