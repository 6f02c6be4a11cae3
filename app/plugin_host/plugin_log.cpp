#include "app/plugin_host/plugin_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/plugin_host/failure_codes.hpp"
#include "base/clock.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {

namespace {

namespace fs = std::filesystem;

std::string utc_millis(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::string plugin_log_line(std::int64_t unix_ms, std::string_view level,
                            std::string_view message) {
  std::string suffix;
  if (message.size() > kPluginLogMaxMessageBytes) {
    std::size_t cut = kPluginLogMaxMessageBytes;
    // Step back over continuation bytes so the kept part ends on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    suffix = fmt::format("...[截断，原长度 {} 字节]", message.size());
    message = message.substr(0, cut);
  }
  return fmt::format("[{}] [{}] {}{}\n", utc_millis(unix_ms), level, message, suffix);
}

std::expected<void, std::string> log(const HostContext& context, std::string_view level,
                                     std::string_view message) {
  if (auto ok = check_host_call_budget(context.clock); !ok) return std::unexpected(ok.error());
  if (!context.kv_path.has_parent_path())
    return std::unexpected(plugin_failure_text(
        kPluginIo, fmt::format("kv_path 没有父目录：{}", context.kv_path.string())));
  const fs::path dir = context.kv_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        plugin_failure_text(kPluginIo, fmt::format("创建插件目录失败：{}", ec.message())));

  const fs::path current = dir / "plugin.log";
  const auto size = fs::file_size(current, ec);
  if (!ec && size >= kPluginLogRotateBytes) {
    // A failed rename is no failure of the call: a missing plugin.log.1 is the first rotation.
    fs::rename(dir / "plugin.log.1", dir / "plugin.log.2", ec);
    fs::rename(current, dir / "plugin.log.1", ec);
  }

  // The plug-in's folder came from outside: a log that is a link to a database (the library's
  // index, or another file this process has open as one) is never opened, so the database gets
  // no lines and its connections keep their locks.
  auto opened = open_file(current, O_WRONLY | O_APPEND | O_CREAT, {.links = Links::follow});
  if (!opened) {
    const FileOpenError& e = opened.error();
    return std::unexpected(plugin_failure_text(
        kPluginIo,
        fmt::format("打开插件日志文件失败：{}",
                    e.kind == FileOpenError::Kind::system ? std::strerror(e.err) : e.message)));
  }
  UniqueFd fd = std::move(*opened);
  const std::string line = plugin_log_line(clock_now_unix_ms(), level, message);
  // Written with write(2): no buffer of our own lies between the line and the file.
  const int write_errno = write_all(fd.get(), line);
  fd.reset();
  if (write_errno != 0)
    return std::unexpected(plugin_failure_text(
        kPluginIo, fmt::format("写入插件日志失败：{}", std::strerror(write_errno))));
  return {};
}

}  // namespace kovrin::app
