// `kovrin install [--prefix <目录>]`: places this program at <prefix>/bin/kovrin.
//
//   int status = kovrin::cli::run_install_cli({"--prefix", "/usr/local"});
#pragma once

#include <string>
#include <vector>

namespace kovrin::cli {

// Reads "--prefix <dir>" (default "."; the last one wins), copies the running program to
// <prefix>/bin/kovrin atomically with the run bits set and prints the installed path on
// standard output. Argument errors ("--prefix 缺少值", "--prefix 缺少值（得到 {}）",
// "未知参数：{}") and failures ("安装失败：{}") go to standard error with status 1; success is
// status 0.
int run_install_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
