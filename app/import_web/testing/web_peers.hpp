// Test peers of the web import: httplib servers on a loopback address that count their
// requests, a raw one-answer server (httplib adds a Content-Type to every answer with a body),
// and a client policy that reaches 127.0.0.1 only, so that 127.0.0.2 plays the private network.
// "pages.test" resolves to 127.0.0.1 and "intranet" to 127.0.0.2.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/net_guard/public_http_client.hpp"

namespace kovrin::app::testing {

class TestServer {
 public:
  explicit TestServer(const std::string& host) {
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server* operator->() { return &server_; }
  int port = 0;
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  std::thread thread_;
};

// A server that answers one request on 127.0.0.1 with `response`, byte for byte: httplib adds a
// Content-Type of its own to every answer with a body.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

 private:
  std::string response_;
  int fd_ = -1;
  std::thread thread_;
};

inline const IpAddress kAllowed = IpAddress::v4(127, 0, 0, 1);
inline const IpAddress kPrivate = IpAddress::v4(127, 0, 0, 2);

inline internal::ClientHooks test_policy() {
  internal::ClientHooks hooks;
  hooks.resolve = [](std::string_view host) -> std::expected<std::vector<IpAddress>, std::string> {
    if (host == "pages.test") return std::vector<IpAddress>{kAllowed};
    if (host == "intranet") return std::vector<IpAddress>{kPrivate};
    return std::unexpected(std::string("unknown host"));
  };
  hooks.refuse_ip = [](const IpAddress& ip) { return ip != kAllowed && is_non_public_ip(ip); };
  return hooks;
}

inline const PublicHttpClient& test_client() {
  static const PublicHttpClient c =
      build_public_http_client_for_test(30, false, false, test_policy());
  return c;
}

}  // namespace kovrin::app::testing
