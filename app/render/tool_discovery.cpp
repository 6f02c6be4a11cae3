/*
 * Looks up a program by building one ordered folder list, installation folders before PATH
 * entries, and testing each name in it for a runnable file. The installation folders are computed
 * once and shared, while results go into a mutex-guarded map keyed by the joined names. Misses are
 * stored as well, so a tool installed later, or a changed PATH, is not noticed for names already
 * looked up.
 */
#include "app/render/tool_discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// A variable set to an empty value counts as present, so it still takes precedence over the
// fallbacks in compute_tex_tool_dirs.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file (links followed) with at least one run bit that this process may run.
bool is_runnable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// base/gs/*/bin: the sub-folders of base/gs in listing order, each joined with "bin".
std::vector<fs::path> gs_bin_dirs(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(base / "gs", ec);
  // A missing or unreadable folder simply contributes nothing.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_dir(it->path())) continue;
    fs::path bin = it->path() / "bin";
    if (is_dir(bin)) out.push_back(std::move(bin));
  }
  return out;
}

// Held around every access to cache(), but not during the search itself.
std::mutex cache_mutex;
std::map<std::string, fs::path>& cache() {
  static std::map<std::string, fs::path> c;
  return c;
}

}  // namespace

std::vector<fs::path> compute_tex_tool_dirs(const ToolDirsEnv& env) {
  std::optional<fs::path> home;
  if (env.home) {
    home = *env.home;
  } else if (env.userprofile) {
    home = *env.userprofile;
  }
  fs::path local = env.localappdata ? fs::path(*env.localappdata)
                   : home           ? *home / "AppData/Rivav"
                                    : fs::path("C:/");
  fs::path programs = env.program_files ? fs::path(*env.program_files) : "C:/Program Files";
  fs::path programs_x86 =
      env.program_files_x86 ? fs::path(*env.program_files_x86) : "C:/Program Files (x86)";
  std::vector<fs::path> candidates = {local / "Programs/MiKTeX/miktex/bin/x64",
                                      local / "Programs/MiKTeX/miktex/bin",
                                      programs / "MiKTeX/miktex/bin/x64"};
  for (auto& p : gs_bin_dirs(programs)) candidates.push_back(std::move(p));
  for (auto& p : gs_bin_dirs(programs_x86)) candidates.push_back(std::move(p));
  std::vector<fs::path> out;
  for (auto& c : candidates) {
    bool seen = false;
    // Paths are compared as written, without resolving links. If both program folders have the
    // same value, their Ghostscript folders are gathered twice and kept once.
    for (const auto& o : out) seen = seen || o == c;
    if (!seen && is_dir(c)) out.push_back(std::move(c));
  }
  return out;
}

const std::vector<fs::path>& tex_tool_dirs() {
  static const std::vector<fs::path> dirs =
      compute_tex_tool_dirs({env_value("HOME"), env_value("USERPROFILE"), env_value("LOCALAPPDATA"),
                             env_value("ProgramFiles"), env_value("ProgramFiles(x86)")});
  return dirs;
}

std::vector<fs::path> split_path_value(std::string_view value) {
  std::vector<fs::path> out;
  while (true) {
    const auto colon = value.find(':');
    // With no colon left, substr takes the whole rest. "/usr/bin::bin:/opt/x" yields /usr/bin and
    // /opt/x; the empty entry and the relative "bin" are dropped.
    const std::string_view entry = value.substr(0, colon);
    if (entry.starts_with('/')) out.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

fs::path search_executable(const std::vector<std::string>& names,
                           const std::vector<fs::path>& dirs) {
  // Name order outranks folder order: for {"a", "b"}, an "a" in the last folder beats a "b" in the
  // first.
  for (const auto& name : names) {
    for (const auto& dir : dirs) {
      fs::path candidate = dir / name;
      if (is_runnable(candidate)) return candidate;
    }
  }
  return names.empty() ? fs::path() : fs::path(names.front());
}

fs::path find_executable_on_path(const std::vector<std::string>& names) {
  std::string key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) key += '|';
    key += names[i];
  }
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache().find(key); it != cache().end()) return it->second;
  }
  // A copy, because the PATH entries appended below must not reach the shared static list.
  std::vector<fs::path> dirs = tex_tool_dirs();
  if (auto path = env_value("PATH")) {
    for (auto& d : split_path_value(*path)) dirs.push_back(std::move(d));
  }
  fs::path found = search_executable(names, dirs);
  // Two threads that miss on the same key may both search; the later one overwrites the entry.
  std::lock_guard lock(cache_mutex);
  cache()[key] = found;
  return found;
}

}  // namespace kovrin::app
