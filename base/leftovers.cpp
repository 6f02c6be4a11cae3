#include "base/leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file_door.hpp"

namespace kovrin {
namespace {

using std::chrono::system_clock;

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The whole content of a small file under /proc, or empty.
std::string read_small(const char* path) {
  auto text = read_system_file(path);
  return text ? std::move(*text) : std::string();
}

// The boot time in seconds since 1970, from the "btime" line of /proc/stat.
std::optional<long long> boot_time() {
  const std::string stat = read_small("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long secs = 0;
  if (std::sscanf(stat.c_str() + at + 7, "%lld", &secs) != 1) return std::nullopt;
  return secs;
}

// The state letter and the start time in clock ticks since boot (fields 3 and 22 of
// /proc/<pid>/stat; the name in field 2 may hold blanks and parentheses, so the fields are
// counted from its last ")").
std::optional<std::pair<char, unsigned long long>> stat_fields(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string stat = read_small(path);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned long long start = 0;
  // After ")": the state (field 3), fields 4 to 21 passed over, the start time (field 22).
  if (std::sscanf(
          stat.c_str() + close + 1,
          " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
          &state, &start) != 2)
    return std::nullopt;
  return std::pair{state, start};
}

}  // namespace

std::optional<std::uint32_t> temp_name_owner(std::string_view name) noexcept {
  if (!name.starts_with(".")) return std::nullopt;
  const std::size_t tag = name.find(".tmp-", 1);
  if (tag == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(tag + 5);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  if (!all_digits(pid) || !all_digits(rest.substr(dash + 1)) || pid.size() > 10)
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : pid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<system_clock::time_point> process_started_at(pid_t pid) noexcept {
  const auto fields = stat_fields(pid);
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!fields || !boot || ticks <= 0) return std::nullopt;
  const auto since_boot = std::chrono::milliseconds(static_cast<long long>(fields->second) * 1000 /
                                                    static_cast<long long>(ticks));
  return system_clock::time_point(std::chrono::seconds(*boot)) + since_boot;
}

bool writer_is_gone(std::int64_t pid, system_clock::time_point written) noexcept {
  if (pid <= 0 || pid > 0x7fffffff || pid == ::getpid()) return false;
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno == ESRCH) return true;
  const auto fields = stat_fields(id);
  if (!fields) return false;  // there, but not ours to examine
  if (fields->first == 'Z' || fields->first == 'X') return true;
  const auto started = process_started_at(id);
  return started && *started > written + std::chrono::seconds(2);
}

std::optional<system_clock::time_point> modified_at(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace kovrin
