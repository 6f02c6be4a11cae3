/*
 * Runs the command line: run_main silences library logging, records the configuration folder and
 * passes the arguments to dispatch, which answers help and version itself and looks other names up
 * in kSubcommands. A table entry holds either a handler linked into this program or a pointer to a
 * member of WholeProgramCommands. When that member is null, the process replaces itself with
 * kovrin_full, which receives the same arguments and dispatches them again. The configuration
 * records are process-wide, so they are set before a handler runs.
 */
#include "app/bin/kovrin/cli.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <variant>

#include "app/ai/consent_dir.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/bin/kovrin/cmd_install.hpp"
#include "app/bin/kovrin/cmd_lint.hpp"
#include "app/bin/kovrin/cmd_migrate_library.hpp"
#include "app/bin/kovrin/cmd_pack.hpp"
#include "app/bin/kovrin/cmd_scan.hpp"
#include "app/bin/kovrin/cmd_search.hpp"
#include "app/bin/kovrin/cmd_serve.hpp"
#include "app/bin/kovrin/config.hpp"
#include "base/build_info.hpp"
#include "base/log.hpp"

namespace kovrin::cli {

std::string version_line() { return "kovrin " + std::string(build_version()) + "\n"; }
namespace fs = std::filesystem;
namespace {

// cli_test.cpp holds a separately typed copy of this text and its byte count, so a change of
// wording has to be made in both places.
constexpr std::string_view kUsage =
    "kovrin —— Kovrin 题库 CLI\n"
    "\n"
    "用法:\n"
    "  kovrin lint [路径...] [--json|--write|--fix|--check-assets|--check-shared|--migrate-media]\n"
    "  kovrin migrate [路径...] [--write]\n"
    "  kovrin migrate-library <路径> [--json]\n"
    "  （迁移前请确认 Kovrin Rivav App 未打开这个库，避免并发写入冲突）\n"
    "  kovrin scan <路径> [--json]\n"
    "  kovrin get <id...> --lib <路径> [--json]\n"
    "  kovrin search <query> --lib <路径> [--type T] [--subject S] [--json]\n"
    "  kovrin compose --lib <路径> --plan <file.json> [--out <pdf>]\n"
    "  kovrin import-ocr <文件> --lib <路径> --consent-ai [--model <id>] [--report <json>]\n"
    "  kovrin export --lib <路径> --out <file.kvpack> [--questions id1,id2,...]\n"
    "  kovrin import --lib <路径> <file.kvpack>\n"
    "  kovrin serve --mcp\n"
    "  kovrin serve --http [--port P] [--bind ADDR] [--token T] [--confirm iraog]\n"
    "  kovrin serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T] [--confirm iraog]\n"
    "  （--bind 非 127.0.0.1 时必须加 --confirm iraog，暴露到局域网/公网有风险）\n"
    "  kovrin config get|set|list [key] [value]\n"
    "  kovrin install [--prefix <目录>]\n"
    "  kovrin version\n"
    "  kovrin help [子命令]\n"
    "\n"
    "kovrin-lint 是 `kovrin lint` 的向后兼容 alias，行为完全一致。\n";

// `migrate` is `lint --fix` with the same arguments.
int run_migrate_cli(const std::vector<std::string>& args) {
  // The switch goes in front and the user's arguments keep their order: `migrate a --write` runs
  // as `lint --fix a --write`.
  std::vector<std::string> with_fix{"--fix"};
  with_fix.insert(with_fix.end(), args.begin(), args.end());
  return run_lint_cli(with_fix);
}

// A subcommand runs here (its handler) or in the whole program (the member naming the whole
// program's handler): one of the two, so dispatch has no third case.
struct Subcommand {
  std::string_view name;
  std::variant<Handler, Handler WholeProgramCommands::*> run;
};

// The type of each pointer selects the variant alternative: a plain function runs here, a pointer
// to member is looked up in the WholeProgramCommands passed to dispatch.
constexpr Subcommand kSubcommands[] = {
    {"lint", &run_lint_cli},
    {"migrate", &run_migrate_cli},
    {"migrate-library", &run_migrate_library_cli},
    {"scan", &run_scan_cli},
    {"get", &run_get_cli},
    {"search", &run_search_cli},
    {"compose", &WholeProgramCommands::compose},
    {"import-ocr", &WholeProgramCommands::import_ocr},
    {"export", &run_export_cli},
    {"import", &run_import_cli},
    {"serve", &run_serve_cli},
    {"config", &run_config_cli},
    {"install", &run_install_cli},
};

void print_usage() { std::fwrite(kUsage.data(), 1, kUsage.size(), stdout); }

// Replaces this process by the whole program with the same arguments; returns only when that
// fails.
int become_whole_program(const std::vector<std::string>& args, char** argv) {
  const fs::path whole = whole_program_path();
  std::vector<std::string> words{whole.string()};
  // The new process keeps the name this one was started under; the file to execute is given to
  // execv separately.
  if (argv != nullptr && argv[0] != nullptr) words[0] = argv[0];
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> exec_args;
  // The pointers refer to the buffers inside `words`, so they are collected only once it is
  // complete: a later insertion could move the strings and leave them dangling. execv needs the
  // closing null pointer to find the end of the list.
  for (auto& w : words) exec_args.push_back(w.data());
  exec_args.push_back(nullptr);
  // A successful execv discards this process's stdio buffers, so text still waiting in them would
  // be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(whole.c_str(), exec_args.data());
  // Reached only when execv failed, as it does not return on success.
  fmt::print(stderr, "无法启动 {}：{}\n", whole.string(), std::strerror(errno));
  return 1;
}

}  // namespace

std::string_view usage_text() { return kUsage; }

ConfigDirRecords config_dir_records(const fs::path& resolved, const std::optional<fs::path>& cwd) {
  ConfigDirRecords r;
  r.as_resolved = resolved;
  // "cfg" with the current folder "/home/t" gives "/home/t/cfg", while "/etc/kv" stays as it is.
  // `cwd` is dereferenced only when it holds a value.
  r.absolute = (resolved.is_absolute() || !cwd) ? resolved : *cwd / resolved;
  return r;
}

fs::path whole_program_path() {
  std::error_code ec;
  // The link names the executable file itself, so kovrin_full is looked for beside the real
  // program even when it was started through a symbolic link.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : self.parent_path()) / "kovrin_full";
}

int dispatch(const std::vector<std::string>& args, char** argv, const WholeProgramCommands& whole) {
  if (args.empty()) {
    print_usage();
    return 0;
  }
  const std::string& first = args[0];
  if (first == "help" || first == "-h" || first == "--help") {
    print_usage();
    return 0;
  }
  if (first == "version") {
    const std::string line = version_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // Names must match exactly, case included: "LINT" falls through to the unknown-subcommand
  // message.
  for (const Subcommand& sub : kSubcommands) {
    if (first != sub.name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (const auto* member = std::get_if<Handler WholeProgramCommands::*>(&sub.run)) {
      // `*member` is the pointer to member and `whole.*` reads the handler through it. A null
      // handler means this program was linked without the command. The replacement gets the full
      // `args`, not `rest`, because it has to find the subcommand name again.
      if (Handler handler = whole.**member) return handler(rest);
      return become_whole_program(args, argv);
    }
    return std::get<Handler>(sub.run)(rest);
  }
  // The message goes to stderr and the usage to stdout, so a caller can separate the two.
  fmt::print(stderr, "未知子命令：{}\n\n", first);
  print_usage();
  return 1;
}

int run_main(int argc, char** argv, const WholeProgramCommands& whole) {
  // The command-line program sets up no log output: its results and messages are its own
  // lines, and library log records would only mix into them.
  set_log_sink([](const LogRecord&) {});
  // With an error code, a current folder that cannot be read gives nullopt below instead of an
  // exception.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  ConfigDirRecords dirs =
      config_dir_records(resolve_app_config_dir(), ec ? std::nullopt : std::optional(cwd));
  app::set_app_config_dir(dirs.absolute);
  app::set_ai_consent_dir(resolve_app_config_dir());

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = dispatch(args, argv, whole);
  std::fflush(stdout);
  return status;
}

}  // namespace kovrin::cli
