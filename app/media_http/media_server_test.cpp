#include "app/media_http/media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/db/testing/held_database.hpp"
#include "app/local_server/testing/loopback_socket.hpp"
#include "app/media_http/media_response.hpp"
#include "app/media_http/testing/open_files.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  int status = -1;
  std::string out;
};

Proc run(const std::string& cmd) {
  Proc r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

struct Http {
  int status = 0;
  std::vector<std::string> headers;  // "Name: value" lines after the status line
  std::string body;
  bool has(const std::string& line) const {
    return std::find(headers.begin(), headers.end(), line) != headers.end();
  }
};

// One curl call; `args` come before the URL.
Http curl(const fs::path& work, const std::string& args, const std::string& url) {
  const fs::path body = work / "body";
  const fs::path head = work / "head";
  fs::remove(body);
  fs::remove(head);
  Proc r = run("curl -s -g --max-time 20 -o '" + body.string() + "' -D '" + head.string() +
               "' -w '%{http_code}' " + args + " '" + url + "'");
  Http h;
  h.status = std::atoi(r.out.c_str());
  std::string raw = testing::read_file(head);
  std::size_t at = raw.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = raw.find("\r\n", at + 2);
    if (next == std::string::npos || next == at + 2) break;
    h.headers.push_back(raw.substr(at + 2, next - at - 2));
    at = next;
  }
  h.body = testing::read_file(body);
  return h;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13) % 26);
  return s;
}

using test_support::connect_to;
using test_support::readable_within;

// Reads until the peer closes or `limit` passes; the bytes read.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  *closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable_within(fd, 100ms)) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A client socket to the server on `port`; with `receive_buffer`, a receive buffer that small,
// so that the server's sends soon wait for it to read. -1 when the connection fails.
int connect_reading_slowly(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

bool send_get(int fd, const std::string& target, const std::string& extra_headers = "") {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "Connection: close\r\n\r\n";
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

// The answer's head up to its empty line, read a byte at a time so that none of the body is
// taken; empty when it does not come within `limit`.
std::string read_head(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!got.ends_with("\r\n\r\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable_within(fd, left)) return {};
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return {};
    got += c;
  }
  return got;
}

// Reads exactly `n` bytes (or until the peer closes or `limit` passes).
std::string read_bytes(int fd, std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (!readable_within(fd, 100ms)) continue;
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

// Waits (up to `limit`) until `done` holds; whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file of `size` bytes that takes no room on the disk: one hole.
void make_sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "");
  fs::resize_file(p, size);
}

std::uint64_t blocks_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) : ~0ull;
}

class MediaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib());
    auto info = start_media_server(state_, lib().string());
    ASSERT_TRUE(info);
    addr_ = info->find("addr")->as_string();
    token_ = info->find("token")->as_string();
  }
  void TearDown() override { (void)stop_media_server(state_); }

  fs::path lib() const { return dir_.path() / "lib"; }
  fs::path assets() const { return lib() / "items/q1.q/assets"; }
  std::string url(const std::string& path) const {
    return "http://" + addr_ + path + (path.find('?') == std::string::npos ? "?" : "&") +
           "token=" + token_;
  }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
  }

  testing::TempDir dir_;
  MediaServerState state_;
  std::string addr_;
  std::string token_;
};

TEST_F(MediaServer, ListensOnLoopbackWithAFreshToken) {
  EXPECT_TRUE(addr_.starts_with("127.0.0.1:")) << addr_;
  EXPECT_NE(port(), 0);
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(MediaServer, HealthAndTheTokenGate) {
  Http ok = curl(dir_.path(), "", url("/api/health"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"backend":"kovrin-local","version":"0.7.0-594"})");
  EXPECT_EQ(ok.body.size(), 58u);
  EXPECT_EQ(ok.headers,
            (std::vector<std::string>{"Content-Type: application/json", "Content-Length: 58"}));
  const std::string base = "http://" + addr_;
  struct Case {
    std::string args, url;
    int status;
  };
  const Case cases[] = {
      {"", base + "/api/health", 401},
      {"", base + "/api/health?token=" + token_.substr(1), 401},
      {"", base + "/api/health?token=wrong&token=" + token_, 401},
      {"", base + "/api/health?token=", 401},
      {"", base + "/api/media/q1/a.png", 401},
      {"-X POST", base + "/api/health", 405},
      {"-X POST", base + "/api/health?token=" + token_, 405},
      {"-X PUT", base + "/api/health?token=" + token_, 405},
      {"", base + "/API/health?token=" + token_, 404},
      {"", base + "/api/media/q1?token=" + token_, 404},
  };
  for (const Case& c : cases) {
    Http h = curl(dir_.path(), c.args, c.url);
    EXPECT_EQ(h.status, c.status) << c.args << " " << c.url;
    EXPECT_EQ(h.body, "") << c.url;
    EXPECT_EQ(h.headers, std::vector<std::string>{"Content-Length: 0"}) << c.url;
  }
}

TEST_F(MediaServer, ServesFilesWholeAndByRange) {
  const std::string data = pattern(1000);
  testing::write_file(assets() / "a.mp3", data);
  Http r = curl(dir_.path(), "-r 100-199", url("/api/media/q1/a.mp3"));
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.has("Content-Range: bytes 100-199/1000"));
  EXPECT_EQ(r.headers,
            (std::vector<std::string>{"Content-Type: audio/mpeg", "Accept-Ranges: bytes",
                                      "Content-Range: bytes 100-199/1000", "Content-Length: 100"}));
  EXPECT_EQ(r.body, data.substr(100, 100));
  struct Case {
    std::string range;
    int status;
    std::size_t from, count;
  };
  const Case cases[] = {
      {"", 200, 0, 1000},
      {"bytes=0-", 206, 0, 1000},
      {"bytes=999-999", 206, 999, 1},
      {"bytes=999-", 206, 999, 1},
      {"bytes=500-1500", 200, 0, 1000},
      {"bytes=1000-", 200, 0, 1000},
      {"bytes=10-5", 200, 0, 1000},
      {"bytes=-500", 200, 0, 1000},
      {"bytes=0-10,20-30", 200, 0, 1000},
      {"Bytes=0-10", 200, 0, 1000},
      {"bytes=+5-+9", 206, 5, 5},
      {"bytes=99999999999999999999-", 200, 0, 1000},
  };
  for (const Case& c : cases) {
    std::string args = c.range.empty() ? "" : "-H 'Range: " + c.range + "'";
    Http h = curl(dir_.path(), args, url("/api/media/q1/a.mp3"));
    EXPECT_EQ(h.status, c.status) << c.range;
    EXPECT_EQ(h.body, data.substr(c.from, c.count)) << c.range;
    EXPECT_TRUE(h.has("Accept-Ranges: bytes")) << c.range;
  }
  // A Range value with a byte above "~" is not a range: the whole file, 200.
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/media/q1/a.mp3?token=" + token_ +
                              " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\xc3\xa9\r\n"
                              "Connection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  bool closed = false;
  std::string got = read_until_closed(fd, 5000ms, &closed);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 80);
  EXPECT_TRUE(got.ends_with(data));
}

TEST_F(MediaServer, StreamsLargeFilesAndKeepsConnectionsAlive) {
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  testing::write_file(assets() / "v.mp4", data);
  Http whole = curl(dir_.path(), "", url("/api/media/q1/v.mp4"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  Http open = curl(dir_.path(), "-H 'Range: bytes=1000000-'", url("/api/media/q1/v.mp4"));
  EXPECT_EQ(open.status, 206);
  EXPECT_TRUE(open.has("Content-Range: bytes 1000000-" + std::to_string(data.size() - 1) + "/" +
                       std::to_string(data.size())));
  EXPECT_TRUE(open.body == data.substr(1000000));
  // Two requests on one connection.
  Proc two = run("curl -s -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' '" +
                 url("/api/media/q1/v.mp4") + "' '" + url("/api/health") + "'");
  EXPECT_EQ(two.out, "200 1\n200 0\n");
}

TEST_F(MediaServer, FailuresAnswerWithTheirCodes) {
  testing::write_file(dir_.path() / "private/secret.png", "private");
  fs::create_directories(assets());
  fs::create_symlink(dir_.path() / "private/secret.png", assets() / "leak.png");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/media/q1/missing.png", 404, "E-MEDIA-NOT-FOUND"},
      {"/api/media/q1/leak.png", 404, "E-MEDIA-NOT-FOUND"},
      {"/api/media/q%2D1/a.png", 400, "E-MEDIA-INVALID-NAME"},
      {"/api/media/q1/..%2Fx.png", 400, "E-MEDIA-INVALID-NAME"},
  };
  for (const Case& c : cases) {
    Http h = curl(dir_.path(), "", url(c.path));
    EXPECT_EQ(h.status, c.status) << c.path;
    EXPECT_EQ(h.body, c.body) << c.path;
    EXPECT_EQ(h.headers,
              std::vector<std::string>{"Content-Length: " + std::to_string(c.body.size())})
        << c.path;
  }
}

// What damaged a library's index: a picture that is a link to it, served by the desktop's own
// process, whose close of the file dropped the index connection's locks, so that the next
// program to close the index believed itself the last and deleted its write-ahead log.
TEST_F(MediaServer, APictureThatIsALinkToTheIndexIsRefusedAndTheIndexKeepsItsLocks) {
  test_support::HeldDatabase db(lib() / ".index" / "lib.db");
  ASSERT_TRUE(db.locks_seen_by_another_process());
  fs::create_directories(assets());
  fs::create_symlink("../../../.index/lib.db", assets() / "db.png");
  for (const char* range : {"", "-r 0-"}) {
    Http h = curl(dir_.path(), range, url("/api/media/q1/db.png"));
    EXPECT_EQ(h.status, 403) << range;
    EXPECT_TRUE(h.body == kMediaDatabaseRefusal) << range << ": " << h.body.size() << " bytes";
    EXPECT_FALSE(test_support::looks_like_database(h.body)) << range;
  }
  EXPECT_TRUE(db.locks_seen_by_another_process());
  // Another program reads a row and closes: it does not take itself for the last connection,
  // so the write-ahead log stays where the desktop's connection still uses it.
  Proc other =
      run("python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
          "c.execute('SELECT count(*) FROM t').fetchone(); c.close()\" '" +
          db.path().string() + "' 2>&1");
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_TRUE(fs::exists(db.wal()));
}

// A client that reads slowly, and the file cut short once the answer's head has arrived: the
// connection ends before the length the head announced, so that the client never takes the
// answer for complete, and what the file still holds came as the file holds it. (What the
// server had handed to the socket past the new end may reach the client as zeros: sendfile
// hands over the file's pages, and the kernel zeroes in place the part of a page that a
// truncation cuts, so those bytes are not compared.)
TEST_F(MediaServer, AFileThatShrinksWhileItIsSentEndsTheConnectionShortOfItsLength) {
  const std::string data = pattern(24 * 1024 * 1024);
  const std::size_t shrunk = 1024 * 1024;
  struct Case {
    std::string range;
    std::size_t from;
  };
  const Case cases[] = {
      {"", 0}, {"Range: bytes=0-\r\n", 0}, {"Range: bytes=8388608-\r\n", 8388608}};
  for (const Case& c : cases) {
    testing::write_file(assets() / "v.mp4", data);
    const int fd = connect_reading_slowly(port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_get(fd, "/api/media/q1/v.mp4?token=" + token_, c.range));
    const std::string head = read_head(fd, 20000ms);
    ASSERT_FALSE(head.empty()) << c.range;
    fs::resize_file(assets() / "v.mp4", shrunk);
    bool closed = false;
    const std::string body = read_until_closed(fd, 60000ms, &closed);
    ::close(fd);
    const std::string expected = data.substr(c.from);
    EXPECT_TRUE(closed) << c.range;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_LT(body.size(), expected.size()) << c.range;
    const std::size_t held = std::min(body.size(), shrunk > c.from ? shrunk - c.from : 0);
    EXPECT_TRUE(body.compare(0, held, expected, 0, held) == 0) << c.range;
  }
}

// A file replaced by a rename while it is sent: the answer goes on from the file that was
// opened, whole, and the next request gets the new one.
TEST_F(MediaServer, AFileRenamedOverWhileItIsSentGoesOnFromTheOpenedFile) {
  const std::string data = pattern(24 * 1024 * 1024);
  const std::string other(8 * 1024 * 1024, 'z');
  struct Case {
    std::string range;
    std::size_t from;
  };
  const Case cases[] = {
      {"", 0}, {"Range: bytes=0-\r\n", 0}, {"Range: bytes=1000000-\r\n", 1000000}};
  for (const Case& c : cases) {
    testing::write_file(assets() / "v.mp4", data);
    const int fd = connect_reading_slowly(port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_get(fd, "/api/media/q1/v.mp4?token=" + token_, c.range));
    const std::string head = read_head(fd, 20000ms);
    ASSERT_FALSE(head.empty()) << c.range;
    testing::write_file(assets() / "v.mp4.new", other);
    fs::rename(assets() / "v.mp4.new", assets() / "v.mp4");
    bool closed = false;
    const std::string body = read_until_closed(fd, 60000ms, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.range;
    EXPECT_EQ(body.size(), data.size() - c.from) << c.range;
    EXPECT_TRUE(body == data.substr(c.from)) << c.range;
  }
  Http now = curl(dir_.path(), "", url("/api/media/q1/v.mp4"));
  EXPECT_EQ(now.status, 200);
  EXPECT_TRUE(now.body == other);
}

// A 64 GiB file of one hole: its first bytes come at once, sent from the file itself. Nothing
// is copied: the temporary folder stays empty (and a copy would stop at the cap instead of
// filling the disk), and the file takes no room.
TEST_F(MediaServer, AHugeSparseFileAnswersAtOnceAndIsNotCopied) {
  const std::uint64_t size = 64ull << 30;
  const fs::path file = assets() / "huge.mp4";
  make_sparse(file, size);
  ASSERT_EQ(blocks_of(file), 0u);
  test_support::TemporaryFolderOverride tmp;
  test_support::FileSizeCap cap(256ull << 20);
  const std::string half = std::to_string(size / 2);
  struct Case {
    std::string range, status, length, content_range;
  };
  const Case cases[] = {
      {"", "200 OK", std::to_string(size), ""},
      {"Range: bytes=0-\r\n", "206 Partial Content", std::to_string(size),
       "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"Range: bytes=" + half + "-\r\n", "206 Partial Content", half,
       "bytes " + half + "-" + std::to_string(size - 1) + "/" + std::to_string(size)},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_get(fd, "/api/media/q1/huge.mp4?token=" + token_, c.range));
    const std::string head = read_head(fd, 10000ms);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.range << head;
    EXPECT_NE(head.find("Content-Length: " + c.length + "\r\n"), std::string::npos) << head;
    if (!c.content_range.empty()) {
      EXPECT_NE(head.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << head;
    }
    const std::string first = read_bytes(fd, 4 << 20, 10000ms);
    EXPECT_EQ(first.size(), 4u << 20) << c.range;
    EXPECT_EQ(first.find_first_not_of('\0'), std::string::npos) << c.range;
    EXPECT_EQ(test_support::descriptors_into(tmp.path()), std::vector<std::string>{}) << c.range;
    ::close(fd);
  }
  EXPECT_EQ(test_support::names_in(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(blocks_of(file), 0u);
}

// A client that goes away, whether the server waits for it to read or sends as fast as it
// reads: the server stops the download and lets go of the file, reading no more of it.
TEST_F(MediaServer, AClientThatLeavesStopsItsDownload) {
  const fs::path file = assets() / "huge.mp4";
  make_sparse(file, 64ull << 30);
  test_support::FileSizeCap cap(256ull << 20);
  struct Case {
    std::string label;
    std::size_t read_before_leaving;
    std::string range;
  };
  const Case cases[] = {
      {"left after the head", 0, ""},
      {"left while reading", 64u << 20, ""},
      {"left a range while reading", 64u << 20, "Range: bytes=1000-\r\n"},
  };
  for (const Case& c : cases) {
    const int fd = connect_reading_slowly(port(), 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_get(fd, "/api/media/q1/huge.mp4?token=" + token_, c.range));
    ASSERT_FALSE(read_head(fd, 10000ms).empty()) << c.label;
    EXPECT_EQ(read_bytes(fd, c.read_before_leaving, 30000ms).size(), c.read_before_leaving)
        << c.label;
    EXPECT_EQ(test_support::descriptors_open_on(file), 1) << c.label;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return test_support::descriptors_open_on(file) == 0; }, 10000ms))
        << c.label;
  }
}

// Many big downloads at once, some read slowly and some faster than the server can send, on a
// server with two workers, and a small picture asked for right after them: it is answered in a
// small part of the time the quickest of them takes, as it would be on an idle server.
TEST(MediaServerLimits, ASmallPictureIsNotHeldBehindBigDownloads) {
  using Clock = std::chrono::steady_clock;
  testing::TempDir dir;
  const fs::path assets = dir.path() / "items/q1.q/assets";
  const std::uint64_t big = 1ull << 30;
  make_sparse(assets / "big.mp4", big);
  const std::string picture = pattern(1000);
  testing::write_file(assets / "p.png", picture);
  test_support::FileSizeCap cap(256ull << 20);
  MediaServerOptions options;
  options.workers = 2;
  auto server = launch_media_server(dir.path(), options);
  ASSERT_TRUE(server);
  const std::string big_target = "/api/media/q1/big.mp4?token=" + server->token();

  constexpr std::size_t kSlow = 12;
  constexpr std::size_t kFast = 4;
  std::vector<int> slow, fast;
  struct Closing {
    std::vector<int>& fds;
    ~Closing() {
      for (int fd : fds) ::close(fd);
    }
  } closing_slow{slow}, closing_fast{fast};
  for (std::size_t i = 0; i < kSlow + kFast; ++i) {
    const int fd =
        i < kSlow ? connect_reading_slowly(server->port(), 16 * 1024) : connect_to(server->port());
    ASSERT_GE(fd, 0);
    (i < kSlow ? slow : fast).push_back(fd);
  }
  // The fast ones first: a server that works through its requests in turn would be done with
  // them before it came to the picture. They are read on threads of their own.
  const Clock::time_point asked = Clock::now();
  for (int fd : fast) ASSERT_TRUE(send_get(fd, big_target));
  for (int fd : slow) ASSERT_TRUE(send_get(fd, big_target));
  std::vector<bool> ok(kFast), whole(kFast);
  std::vector<Clock::time_point> finished(kFast, Clock::time_point::max());
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < kFast; ++i) {
      readers.emplace_back([&, i] {
        ok[i] = read_head(fast[i], 20000ms).starts_with("HTTP/1.1 200 OK\r\n");
        std::vector<char> buf(1 << 20);
        std::uint64_t got = 0;
        while (got < big && readable_within(fast[i], 60000ms)) {
          // Dropped in the kernel, not copied out: faster than the server can send.
          ssize_t n = ::recv(fast[i], buf.data(), buf.size(), MSG_TRUNC);
          if (n <= 0) break;
          got += static_cast<std::uint64_t>(n);
        }
        whole[i] = got == big;
        finished[i] = Clock::now();
      });
    }
    const int p = connect_to(server->port());
    ASSERT_GE(p, 0);
    const Clock::time_point picture_asked = Clock::now();
    ASSERT_TRUE(send_get(p, "/api/media/q1/p.png?token=" + server->token()));
    bool closed = false;
    const std::string answer = read_until_closed(p, 60000ms, &closed);
    const auto picture_took = Clock::now() - picture_asked;
    ::close(p);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + picture));
    readers.clear();  // the fast downloads read to their end

    const auto quickest = *std::min_element(finished.begin(), finished.end()) - asked;
    EXPECT_LT(picture_took * 4, quickest)
        << "picture " << std::chrono::duration_cast<std::chrono::milliseconds>(picture_took).count()
        << " ms, quickest download "
        << std::chrono::duration_cast<std::chrono::milliseconds>(quickest).count() << " ms";
  }
  for (std::size_t i = 0; i < kFast; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_TRUE(whole[i]) << i;
  }
  for (int fd : slow) EXPECT_TRUE(read_head(fd, 20000ms).starts_with("HTTP/1.1 200 OK\r\n"));
}

// The range rows for a file past what is read ahead, sent from the file.
TEST_F(MediaServer, LargeFilesKeepTheRangeRows) {
  const std::size_t n = 3 * 1024 * 1024 + 17;
  const std::string data = pattern(n);
  testing::write_file(assets() / "v.mp4", data);
  const std::string size = std::to_string(n);
  struct Case {
    std::string range;
    int status;
    std::size_t from, count;
  };
  const Case cases[] = {
      {"", 200, 0, n},
      {"bytes=0-", 206, 0, n},
      {"bytes=1000000-", 206, 1000000, n - 1000000},
      {"bytes=100-2999999", 206, 100, 2999900},
      {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, 1},
      {"bytes=0-" + size, 200, 0, n},
      {"bytes=" + size + "-", 200, 0, n},
      {"bytes=-500", 200, 0, n},
      {"bytes=0-10,20-30", 200, 0, n},
      {"  bytes=+5-+2999999 ", 206, 5, 2999995},
  };
  for (const Case& c : cases) {
    std::string args = c.range.empty() ? "" : "-H 'Range: " + c.range + "'";
    Http h = curl(dir_.path(), args, url("/api/media/q1/v.mp4"));
    EXPECT_EQ(h.status, c.status) << c.range;
    std::vector<std::string> headers = {"Content-Type: video/mp4", "Accept-Ranges: bytes"};
    if (c.status == 206)
      headers.push_back("Content-Range: bytes " + std::to_string(c.from) + "-" +
                        std::to_string(c.from + c.count - 1) + "/" + size);
    headers.push_back("Content-Length: " + std::to_string(c.count));
    EXPECT_EQ(h.headers, headers) << c.range;
    EXPECT_TRUE(h.body == data.substr(c.from, c.count)) << c.range << ": " << h.body.size();
  }
}

TEST_F(MediaServer, FfmpegSeeksWithRangeRequests) {
  // moov at the end of a few megabytes: reading it needs a jump, and seeking to 3 s another.
  const fs::path made = dir_.path() / "made.mp4";
  Proc gen =
      run("ffmpeg -v error -f lavfi -i testsrc=duration=10:size=640x480:rate=25 -c:v mpeg4 "
          "-q:v 2 -g 25 -y '" +
          made.string() + "' 2>&1");
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto in = ingest_media_file(lib(), "q1", made, "clip.mp4");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->placement, IngestPlacement::Shared);
  const fs::path served = dir_.path() / "served.png";
  const fs::path local = dir_.path() / "local.png";
  const fs::path log = dir_.path() / "ffmpeg.log";
  Proc remote = run("ffmpeg -v trace -ss 3 -i '" + url("/api/media/q1/clip.mp4") +
                    "' -frames:v 1 -y '" + served.string() + "' 2>'" + log.string() + "'");
  const std::string trace = testing::read_file(log);
  ASSERT_EQ(remote.status, 0) << trace.substr(0, 4000);
  // ffmpeg asked for ranges that start past the beginning, and got partial answers.
  bool jumped = false;
  for (std::size_t at = trace.find("Range: bytes="); at != std::string::npos;
       at = trace.find("Range: bytes=", at + 1))
    if (trace.compare(at + 13, 2, "0-") != 0) jumped = true;
  EXPECT_TRUE(jumped);
  EXPECT_NE(trace.find("header='HTTP/1.1 206 Partial Content'"), std::string::npos);
  EXPECT_NE(trace.find("header='Content-Range: bytes "), std::string::npos);
  Proc direct = run("ffmpeg -v error -ss 3 -i '" + made.string() + "' -frames:v 1 -y '" +
                    local.string() + "' 2>&1");
  ASSERT_EQ(direct.status, 0) << direct.out;
  EXPECT_TRUE(testing::read_file(served) == testing::read_file(local));
  EXPECT_FALSE(testing::read_file(served).empty());
}

TEST(MediaServerLimits, TheSixtyFifthConnectionWaitsForAPermit) {
  testing::TempDir dir;
  auto server = launch_media_server(dir.path());
  ASSERT_TRUE(server);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Let the loop accept all 64 before the 65th arrives.
  std::this_thread::sleep_for(300ms);
  const std::string request =
      "GET /api/health?token=" + server->token() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  int extra = connect_to(server->port());
  ASSERT_GE(extra, 0);
  ASSERT_EQ(::send(extra, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_FALSE(readable_within(extra, 700ms));
  ::close(idle.back());
  idle.pop_back();
  ASSERT_TRUE(readable_within(extra, 5000ms));
  char buf[512];
  ssize_t n = ::recv(extra, buf, sizeof buf, 0);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  ::close(extra);
  for (int fd : idle) ::close(fd);
}

TEST(MediaServerLimits, StreamingGoesOnWhileEveryPermitWaitsForAFileRead) {
  // With all permits taken no accept is pending; a connection waiting for its next piece of
  // file must still keep the server running.
  testing::TempDir dir;
  const std::string data = pattern(16 * 1024 * 1024);
  testing::write_file(dir.path() / "items/q1.q/assets/v.mp4", data);
  MediaServerOptions options;
  options.max_connections = 1;
  auto server = launch_media_server(dir.path(), options);
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) {
    Http h = curl(dir.path(), "",
                  "http://" + server->address() + "/api/media/q1/v.mp4?token=" + server->token());
    ASSERT_EQ(h.status, 200) << i;
    EXPECT_TRUE(h.body == data) << i << ": " << h.body.size() << " bytes";
  }
}

TEST(MediaServerLimits, ARequestHeadThatNeverCompletesIsCutOff) {
  testing::TempDir dir;
  MediaServerOptions options;
  options.header_timeout = 300ms;
  auto server = launch_media_server(dir.path(), options);
  ASSERT_TRUE(server);
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  const std::string part = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, part.data(), part.size(), 0);
  bool closed = false;
  std::string got = read_until_closed(fd, 3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  ::close(fd);
}

TEST_F(MediaServer, StopEndsTheServerCutsDownloadsAndFreesThePort) {
  const std::string data = pattern(40 * 1024 * 1024);
  testing::write_file(assets() / "big.mp4", data);
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /api/media/q1/big.mp4?token=" + token_ + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  ASSERT_TRUE(readable_within(fd, 5000ms));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);

  EXPECT_EQ(*stop_media_server(state_), json::Value(nullptr));
  EXPECT_EQ(*media_server_status(state_), json::Value(nullptr));
  bool closed = false;
  std::string rest = read_until_closed(fd, 10000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(rest.size(), data.size());
  ::close(fd);
  EXPECT_TRUE(kovrin::testing::wait_until([&] { return port_is_free(port()); }));
  EXPECT_EQ(connect_to(port()), -1);
}

TEST_F(MediaServer, StartingAgainReplacesTheRecordedServer) {
  auto second = start_media_server(state_, lib().string());
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("addr")->as_string(), addr_);
  EXPECT_NE(second->find("token")->as_string(), token_);
  EXPECT_EQ(*media_server_status(state_), *second);
  // The first one stops accepting.
  EXPECT_TRUE(kovrin::testing::wait_until([&] {
    int fd = connect_to(port());
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));

  // A failed start keeps what is recorded.
  testing::write_file(dir_.path() / "file.txt", "x");
  for (fs::path bad : {dir_.path() / "file.txt", dir_.path() / "missing"}) {
    auto r = start_media_server(state_, bad.string());
    ASSERT_FALSE(r);
    const auto& cmd = std::get<AppError::Command>(r.error().value);
    EXPECT_EQ(cmd.code, "E-CMD-IO");
    EXPECT_EQ(cmd.detail, "库不是目录：" + bad.string());
  }
  EXPECT_EQ(*media_server_status(state_), *second);
  Http h = curl(dir_.path(), "",
                "http://" + second->find("addr")->as_string() +
                    "/api/health?token=" + second->find("token")->as_string());
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(*stop_media_server(state_), json::Value(nullptr));
  EXPECT_EQ(*stop_media_server(state_), json::Value(nullptr));
}

TEST(MediaServerState, APoisonedStateIsALockError) {
  testing::TempDir dir;
  MediaServerState state;
  try {
    auto held = state.lock();
    throw 1;
  } catch (int) {
  }
  for (auto r : {start_media_server(state, dir.path().string()), stop_media_server(state),
                 media_server_status(state)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<AppError::Command>(r.error().value).code, "E-CMD-LOCK");
  }
}

}  // namespace
}  // namespace kovrin::app
