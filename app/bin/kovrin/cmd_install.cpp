#include "app/bin/kovrin/cmd_install.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/bin/kovrin/cli.hpp"
#include "base/atomic_file.hpp"

namespace kovrin::cli {
namespace fs = std::filesystem;

int run_install_cli(const std::vector<std::string>& args) {
  std::string prefix = ".";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--prefix") {
      fmt::print(stderr, "未知参数：{}\n", args[i]);
      return 1;
    }
    if (i + 1 >= args.size()) {
      fmt::print(stderr, "--prefix 缺少值\n");
      return 1;
    }
    const std::string& next = args[i + 1];
    if (next.size() >= 2 && next.starts_with("--")) {
      fmt::print(stderr, "--prefix 缺少值（得到 {}）\n", next);
      return 1;
    }
    prefix = next;
    ++i;
  }

  std::error_code ec;
  fs::path bin_dir = fs::absolute(fs::path(prefix) / "bin", ec).lexically_normal();
  if (ec) {
    fmt::print(stderr, "安装失败：{}\n", ec.message());
    return 1;
  }
  fs::create_directories(bin_dir, ec);
  if (ec) {
    fmt::print(stderr, "安装失败：创建目录 {} 失败：{}\n", bin_dir.string(), ec.message());
    return 1;
  }
  // The whole program goes first, so that an installed `kovrin` always finds the one it
  // becomes for its remaining subcommands. /proc/self/exe opens the running image even when
  // its file was replaced or removed.
  const fs::path target = bin_dir / "kovrin";
  const std::pair<fs::path, fs::path> copies[] = {
      {whole_program_path(), bin_dir / whole_program_path().filename()},
      {"/proc/self/exe", target},
  };
  for (const auto& [from, to] : copies) {
    // The program's own files: /proc/self/exe is a link by nature.
    if (auto r = copy_file_atomic(from, to, Links::follow); !r) {
      fmt::print(stderr, "安装失败：写入 {} 失败：{}\n", to.string(), r.error().message());
      return 1;
    }
    fs::permissions(to, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) {
      fmt::print(stderr, "安装失败：设置 {} 的执行权限失败：{}\n", to.string(), ec.message());
      return 1;
    }
  }
  fmt::print(stdout, "已安装到 {}\n", target.string());
  return 0;
}

}  // namespace kovrin::cli
