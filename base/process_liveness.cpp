#include "base/process_liveness.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kovrin {
namespace {

// The boot time in seconds since the epoch, as /proc/stat's "btime" line gives it.
std::optional<long long> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    try {
      return std::stoll(line.substr(6));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> process_start_time_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses: the fields that follow
  // start after the last ')'. The start time is field 22, the 20th after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  const auto boot = boot_time_seconds();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return std::nullopt;
  unsigned long long ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
  const auto since_boot = std::chrono::milliseconds(
      static_cast<long long>(ticks * 1000ULL / static_cast<unsigned long long>(ticks_per_second)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

bool process_may_own(pid_t pid, std::chrono::system_clock::time_point left_at) {
  if (pid == ::getpid()) return true;
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto started = process_start_time_of(pid);
  if (!started) return true;
  return *started <= left_at + std::chrono::seconds(2);
}

std::optional<std::chrono::system_clock::time_point> entry_changed_at(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace kovrin
