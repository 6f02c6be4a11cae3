/*
 * Reads and writes the MCP settings as pretty-printed JSON in a folder closed to other users.
 * Callers hand in the settings directory as a result that may already be an error, and loading and
 * saving pass that error on untouched. Loading falls back to the defaults when there is no file,
 * and the check for an enabled server builds on it. Saving makes the folder private before it
 * writes the file.
 */
#include "app/mcp/mcp_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

// One table serves both reading and writing, so renaming a key here changes the file format in
// both directions. The text {"enabled":true} is enough to load.
constexpr json::FieldDesc kFields[] = {
    // The consent itself must be written out; everything else has its default.
    json::field<&McpSettings::enabled>("enabled"),
    json::field<&McpSettings::enabled_at>("enabled_at", {.has_default = true}),
    json::field<&McpSettings::transport>("transport", {.has_default = true}),
    json::field<&McpSettings::http_token>("http_token", {.has_default = true}),
    json::field<&McpSettings::http_bind>("http_bind", {.has_default = true}),
    json::field<&McpSettings::http_port>("http_port", {.has_default = true}),
};
constexpr auto kMcpSettings = json::record<McpSettings>("McpSettings", kFields);

// Creates `dir` and its missing ancestors, each new one with mode 0700, and narrows `dir`
// itself to 0700 when group or others may enter it: the token file lies in it.
std::error_code make_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Missing ancestors are made as fs::create_directories would, but private.
    std::vector<fs::path> missing;
    // Collects from the innermost folder outwards. If only /a exists, /a/b/c gives /a/b/c and then
    // /a/b, and the reversed loop below creates /a/b first.
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      // The root is its own parent and would repeat forever; a relative path ends with an empty
      // parent instead.
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is tolerated because another process may have made the folder in the meantime; the
      // stat below then settles whether it really is a directory.
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        return std::error_code(errno, std::generic_category());
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Only takes rights away: 0755 becomes 0700, while 0500 has no group or other bits and stays as
  // it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

std::string default_mcp_transport() { return "stdio"; }
std::string default_bind_host() { return "127.0.0.1"; }
McpSettings default_mcp_settings() { return McpSettings{}; }

void serialize_mcp_settings(json::Writer& w, const McpSettings& settings) {
  json::write(w, kMcpSettings, settings);
}

std::expected<McpSettings, json::Error> deserialize_mcp_settings(std::string_view text) {
  return json::from_text(text, kMcpSettings);
}

std::string mcp_settings_file_text(const McpSettings& settings) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  serialize_mcp_settings(w, settings);
  return out;
}

std::expected<McpSettings, std::string> load_mcp_settings(
    const std::expected<fs::path, std::string>& settings_dir) {
  if (!settings_dir) return std::unexpected(settings_dir.error());
  auto bytes = read_file_bytes(*settings_dir / kMcpSettingsFile, Links::follow);
  if (!bytes) {
    // Only a missing file means defaults. One that is unreadable or malformed is reported, so
    // existing choices are not silently replaced.
    if (bytes.error() == std::errc::no_such_file_or_directory) return default_mcp_settings();
    return std::unexpected("读取 mcp-settings.json 失败：" + bytes.error().message());
  }
  auto settings = deserialize_mcp_settings(*bytes);
  if (!settings) return std::unexpected("解析 mcp-settings.json 失败：" + settings.error().text());
  return std::move(*settings);
}

std::expected<void, std::string> save_mcp_settings(
    const std::expected<fs::path, std::string>& settings_dir, const McpSettings& settings) {
  if (!settings_dir) return std::unexpected(settings_dir.error());
  const fs::path file = *settings_dir / kMcpSettingsFile;
  if (file.has_parent_path()) {
    if (std::error_code ec = make_private_folder(file.parent_path()))
      return std::unexpected("创建 app config 目录失败：" + ec.message());
  }
  // Serialising the record cannot fail: it holds no floating-point number.
  if (auto written = write_file_atomic(file, mcp_settings_file_text(settings), 0600); !written)
    return std::unexpected("原子写设置失败：" + written.error().message());
  return {};
}

std::expected<McpSettings, std::string> require_mcp_enabled(
    const std::expected<fs::path, std::string>& settings_dir) {
  auto settings = load_mcp_settings(settings_dir);
  if (!settings) return settings;
  if (!settings->enabled)
    return std::unexpected(std::string("MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。"));
  return settings;
}

}  // namespace kovrin::app
