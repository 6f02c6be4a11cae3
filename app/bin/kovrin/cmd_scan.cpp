/*
 * Turns the arguments into one index build and reports on it. The question total is read back from
 * the built index, while the missing and repeated id counts come from the build's own statistics.
 */
#include "app/bin/kovrin/cmd_scan.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/index/build.hpp"
#include "app/index/queries.hpp"

namespace kovrin::cli {
int run_scan_cli(const std::vector<std::string>& args) {
  bool json = false;
  std::optional<std::string> folder;
  // No argument is rejected as unknown: a mistyped `--jsn` is taken as the folder, and replaces
  // one given before it.
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else
      folder = a;
  }
  if (!folder) {
    fmt::print(stderr, "用法：kovrin scan <路径> [--json]\n");
    return 1;
  }
  auto built = app::build_index(*folder);
  if (!built) {
    fmt::print(stderr, "scan 失败：{}\n", built.error().message);
    return 1;
  }
  // 0 when the count cannot be read.
  auto counts = app::index_counts(built->index);
  const std::int64_t count = counts ? counts->questions : 0;
  const std::uint64_t missing = built->stats.skipped;
  const std::uint64_t duplicate = built->stats.duplicate_id;
  if (json)
    fmt::print("{{\"count\":{},\"missingId\":{},\"duplicateId\":{}}}\n", count, missing, duplicate);
  else
    fmt::print("扫描完成：{} 道题，缺 id {} 个，重复 id {} 个。\n", count, missing, duplicate);
  return 0;
}

}  // namespace kovrin::cli
