// One raw HTTP/1.1 exchange with a local server, for tests that want a status code without a
// client library in between (a server that accepts nothing, or a refusal before any body).
//
//   int code = kovrin::testing::raw_http_status("127.0.0.1:4000",
//                                               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kovrin::testing {

// Sends `request` whole to `addr` ("ip:port") and gives the status line's code; 0 when nothing
// accepted or answered.
inline int raw_http_status(const std::string& addr, const std::string& request) {
  const std::size_t colon = addr.rfind(':');
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[512];
  while (reply.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.") ? std::stoi(reply.substr(9, 3)) : 0;
}

// The MCP handshake's first request to `addr`'s /mcp with the bearer `token`.
inline std::string mcp_initialize_request(const std::string& addr, const std::string& token) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  return "POST /mcp HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace kovrin::testing
