// The client of the media file benchmark (bench/media_files_bench.sh): CLIENTS connections to
// 127.0.0.1:PORT at once, each sending one GET of TARGET (with "Range: RANGE" when given) and
// reading the whole answer into memory as a player would, a MiB at a time. Prints one line per
// client, "<first byte µs> <whole answer µs> <body bytes> <status>", the times counted from
// just before the connect, then "wall <µs>" from the first connect to the last byte.
//
//   build/bin/kovrin_media_fetch 41233 '/api/media/q1/v.mp4?token=…' 8 'bytes=0-'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  Clock::time_point start, end;
  long long first_byte_us = -1;
  long long total_us = -1;
  std::uint64_t body = 0;
  int status = 0;
};

long long micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The value of Content-Length in a head, or -1.
long long content_length(const std::string& head) {
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    static constexpr char kName[] = "content-length:";
    bool match = head.size() > at + 2 + sizeof kName - 1;
    for (std::size_t i = 0; match && i < sizeof kName - 1; ++i)
      match = std::tolower(static_cast<unsigned char>(head[at + 2 + i])) == kName[i];
    if (match) return std::atoll(head.c_str() + at + 2 + sizeof kName - 1);
  }
  return -1;
}

Result fetch(std::uint16_t port, const std::string& request) {
  Result r;
  const Clock::time_point start = r.start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return r;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return r;
  }
  std::vector<char> buf(1 << 20);
  std::string head;
  long long length = -1;
  std::uint64_t body = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (r.first_byte_us < 0) r.first_byte_us = micros(Clock::now() - start);
    if (length < 0) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      length = content_length(head);
      r.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      body = head.size() - (end + 4);
    } else {
      body += static_cast<std::uint64_t>(n);
    }
    if (length >= 0 && body >= static_cast<std::uint64_t>(length)) break;
  }
  r.end = Clock::now();
  r.total_us = micros(r.end - start);
  r.body = body;
  ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT TARGET CLIENTS [RANGE]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int clients = std::atoi(argv[3]);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (argc == 5) request += std::string("Range: ") + argv[4] + "\r\n";
  request += "Connection: close\r\n\r\n";

  std::vector<Result> results(static_cast<std::size_t>(clients));
  std::barrier ready(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = fetch(port, request);
    });
  }
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  for (const Result& r : results) {
    first = std::min(first, r.start);
    last = std::max(last, r.end);
  }
  const long long wall = micros(last - first);
  int failed = 0;
  for (const Result& r : results) {
    std::printf("%lld %lld %llu %d\n", r.first_byte_us, r.total_us,
                static_cast<unsigned long long>(r.body), r.status);
    if (r.total_us < 0 || (r.status != 200 && r.status != 206)) ++failed;
  }
  std::printf("wall %lld\n", wall);
  return failed == 0 ? 0 : 1;
}
