// Plain sockets to a local server on 127.0.0.1, for tests that count connections or wait
// for a server's answer without a client library in between.
//
//   int fd = kovrin::app::test_support::connect_to(port);   // -1 when nothing accepts
//   bool answered = kovrin::app::test_support::readable_within(fd, 500ms);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace kovrin::app::test_support {

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether data (or the end of the stream) arrives on `fd` within `limit`.
inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace kovrin::app::test_support
