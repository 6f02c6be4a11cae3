#include "app/bin/kovrin/config.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/bin/kovrin/json_text.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/text.hpp"

namespace kovrin::cli {
namespace fs = std::filesystem;
namespace {

bool begins_with_double_dash(std::string_view a) { return a.size() >= 2 && a.substr(0, 2) == "--"; }

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<fs::path> per_user_config_base() {
  if (auto appdata = env_text("APPDATA")) return fs::path(*appdata);
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

fs::path resolve_app_config_dir() {
  if (auto dir = env_text("KOVRIN_APP_CONFIG_DIR"); dir && !is_blank(*dir)) return fs::path(*dir);
  fs::path base = per_user_config_base().value_or(fs::path("."));
  return base / std::string(kAppIdentifier);
}

fs::path cli_config_path() {
  if (auto base = per_user_config_base()) return *base / "kovrin" / "cli-config.json";
  return fs::path("cli-config.json");
}

std::optional<CliConfig> parse_cli_config(std::string_view bytes) {
  // The JSON reader refuses invalid UTF-8, a byte order mark, comments and trailing text, and
  // keeps the last value of a repeated key.
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  CliConfig out;
  for (const json::Member& m : doc->as_object()) {
    if (!m.value.is_string()) return std::nullopt;
    out[m.key] = m.value.as_string();
  }
  return out;
}

std::string serialize_cli_config(const CliConfig& config) {
  if (config.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : config) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json_quote(k);
    out += ": ";
    out += json_quote(v);
  }
  out += "\n}";
  return out;
}

CliConfig load_cli_config() {
  auto bytes = read_file_bytes(cli_config_path(), Links::follow);
  if (!bytes) return {};
  return parse_cli_config(*bytes).value_or(CliConfig{});
}

std::expected<void, std::string> save_cli_config(const CliConfig& config) {
  fs::path path = cli_config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建配置目录失败：{}", ec.message()));
  }
  if (auto r = write_file_atomic(path, serialize_cli_config(config)); !r)
    return std::unexpected(fmt::format("写入配置文件失败：{}", r.error().message()));
  return {};
}

std::expected<std::string, std::string> take_option_value(const std::vector<std::string>& args,
                                                          std::size_t& index,
                                                          std::string_view option) {
  if (index + 1 < args.size() && !begins_with_double_dash(args[index + 1])) {
    ++index;
    return args[index];
  }
  return std::unexpected(fmt::format("{} 缺少值", option));
}

std::expected<fs::path, std::string> resolve_library_path(
    const std::optional<std::string>& lib_option) {
  if (lib_option) return fs::path(*lib_option);
  CliConfig config = load_cli_config();
  if (auto it = config.find("default_lib"); it != config.end()) return fs::path(it->second);
  return std::unexpected(
      std::string("未指定题库路径：传 --lib <路径>，或先 `kovrin config set default_lib <路径>`"));
}

int run_config_cli(const std::vector<std::string>& args) {
  const std::string_view sub = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (sub == "get") {
    if (args.size() < 2) {
      std::fputs("用法：kovrin config get <key>\n", stderr);
      return 1;
    }
    CliConfig config = load_cli_config();
    if (auto it = config.find(args[1]); it != config.end()) {
      fmt::print(stdout, "{}\n", it->second);
      return 0;
    }
    fmt::print(stderr, "未设置：{}\n", args[1]);
    return 1;
  }
  if (sub == "set") {
    if (args.size() < 3) {
      std::fputs("用法：kovrin config set <key> <value>\n", stderr);
      return 1;
    }
    if (args[1] != "default_lib") {
      fmt::print(stderr, "不支持的 key：{}（目前只支持 default_lib）\n", args[1]);
      return 1;
    }
    CliConfig config = load_cli_config();
    config["default_lib"] = args[2];
    if (auto r = save_cli_config(config); !r) {
      fmt::print(stderr, "保存失败：{}\n", r.error());
      return 1;
    }
    return 0;
  }
  if (sub == "list") {
    for (const auto& [k, v] : load_cli_config()) fmt::print(stdout, "{}={}\n", k, v);
    return 0;
  }
  std::fputs("用法：kovrin config get|set|list [key] [value]\n", stderr);
  return 1;
}

}  // namespace kovrin::cli
