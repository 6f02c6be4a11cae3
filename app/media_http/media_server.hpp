// The local media server from which the interface loads question media: HTTP/1.1 on
// 127.0.0.1 with a port the system chooses, a fresh 64-digit access token per start, at most
// 64 connections served at once, a 30-second limit for each request head, "/api/health"
// and "/api/media/<question id>/<file name>" with single byte ranges. It runs on a thread of
// its own (the local-server skeleton): one event loop reads requests; a small pool of worker
// threads resolves the files and sends the answers (bodies past the first 256 KiB straight from
// the opened file with sendfile, a bounded piece per turn; never held whole, never copied).
//
//   kovrin::app::MediaServerState state;            // one per program, empty at first
//   auto info = kovrin::app::start_media_server(state, "/home/t/题库");
//   // {"addr":"127.0.0.1:41233","token":"9f…"}
//   kovrin::app::stop_media_server(state);           // null
//
// The commands fail with AppError values (E-CMD-IO, E-CMD-LOCK). A stopped server's thread
// ends on its own shortly after; nobody waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/error/app_error.hpp"
#include "app/local_server/local_server.hpp"
#include "base/json/value.hpp"
#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct MediaServerOptions {
  std::size_t max_connections = 64;
  std::chrono::milliseconds header_timeout{30000};
  // The threads that read files and send answers; 0: one per core, between 4 and 16.
  std::size_t workers = 0;
};

namespace internal {
struct MediaServerControl;
}

// One started server. Dropping the handle (or stop()) stops the server without waiting.
class MediaServerHandle {
 public:
  MediaServerHandle(MediaServerHandle&& other) noexcept;
  MediaServerHandle& operator=(MediaServerHandle&& other) noexcept;
  MediaServerHandle(const MediaServerHandle&) = delete;
  MediaServerHandle& operator=(const MediaServerHandle&) = delete;
  ~MediaServerHandle();

  // "127.0.0.1:<port>".
  const std::string& address() const noexcept;
  std::uint16_t port() const noexcept;
  const std::string& token() const noexcept;
  ServerStartInfo info() const { return {address(), token()}; }

  // Clears the running flag and posts the close of the listener onto the server thread.
  // Idempotent.
  void stop() noexcept;

  // Waits up to `limit` for the server thread to end (for tests and benchmarks).
  bool wait_until_ended(std::chrono::milliseconds limit) const;

 private:
  friend std::expected<MediaServerHandle, std::string> launch_media_server(
      const std::filesystem::path&, const MediaServerOptions&);
  explicit MediaServerHandle(std::shared_ptr<internal::MediaServerControl> control)
      : control_(std::move(control)) {}
  std::shared_ptr<internal::MediaServerControl> control_;
};

// Binds 127.0.0.1:0, draws the token and starts the server thread for `library` (used as
// given). Fails with the system's text.
std::expected<MediaServerHandle, std::string> launch_media_server(
    const std::filesystem::path& library, const MediaServerOptions& options = {});

// The program's record of its one media server.
using MediaServerState = PoisonMutex<std::optional<MediaServerHandle>>;

// Starts a new server (new port, new token) for `library` and retires the recorded one.
// E-CMD-IO "库不是目录：{library}" when `library` is not a folder (the recorded server is
// kept); E-CMD-IO with the system's text when binding or the random source fails;
// E-CMD-LOCK when the state is poisoned (the new server is stopped).
std::expected<json::Value, AppError> start_media_server(MediaServerState& state,
                                                        const std::string& library);

// Stops and forgets the recorded server; null.
std::expected<json::Value, AppError> stop_media_server(MediaServerState& state);

// The recorded server's {addr, token}, or null.
std::expected<json::Value, AppError> media_server_status(MediaServerState& state);

}  // namespace kovrin::app
