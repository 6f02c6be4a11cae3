/*
 * Decides when two paths mean the same library and takes finished scans and rebuilds out of the
 * shared in-flight sets. Both sets order their keys with LibraryKeyLess, so an entry is found
 * again under another spelling of its path.
 */
#include "app/scan/scan_state.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// The components that name something: no empty ones (trailing or doubled separators) and no
// "." after the first.
std::vector<fs::path> key_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    if (c.empty()) continue;
    // A leading "." is kept, so "./lib" and "lib" stay different keys; ".." is not resolved
    // either.
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool LibraryKeyLess::operator()(const fs::path& a, const fs::path& b) const {
  const std::vector<fs::path> ca = key_components(a);
  const std::vector<fs::path> cb = key_components(b);
  return std::lexicographical_compare(
      ca.begin(), ca.end(), cb.begin(), cb.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

fs::path directory_of_path(const fs::path& path) {
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (fs::is_directory(path, ec)) return path;
  fs::path parent = path.parent_path();
  return parent.empty() ? path : parent;
}

void end_scan_in_flight(InFlightScans& scans, const fs::path& key, std::uint64_t request) {
  auto held = lock_ignoring_poison(scans.scans);
  auto it = held->find(key);
  if (it != held->end() && it->second.owner == request) held->erase(it);
}

void end_rebuild_in_flight(RebuildInFlight& rebuilds, const fs::path& key) {
  auto held = lock_ignoring_poison(rebuilds.keys);
  held->erase(key);
}

}  // namespace kovrin::app
