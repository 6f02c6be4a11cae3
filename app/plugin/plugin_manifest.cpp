/*
 * Turns manifest text into a Manifest that has passed the id, capability, path and permission
 * rules, and does the file-system work on the plug-in folder. Parsing touches no file.
 * check_backend_wasm joins a path to the folder without applying the path rule itself, so its
 * argument should be one that parsing has accepted. Manifest failures get their code prefix from
 * with_code, while the module check and the folder copy return bare text. The functions share no
 * state.
 */
#include "app/plugin/plugin_manifest.hpp"

#include <algorithm>
#include <system_error>

#include "app/plugin/plugin_state.hpp"
#include "app/plugin_host/failure_codes.hpp"
#include "base/atomic_file.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string known_permissions() {
  std::string out;
  for (std::string_view p : kPluginPermissions) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string with_code(std::string_view text) { return plugin_failure_text(kPluginManifest, text); }

}  // namespace

std::expected<void, std::string> check_manifest_relative_path(std::string_view field,
                                                              std::string_view value) {
  // Both views are copied into one new string, so the error stays valid after the caller's text is
  // gone.
  const auto refuse = [&] {
    return std::unexpected(
        with_code(std::string(field) + " 必须是不含 .. 的相对路径：" + std::string(value)));
  };
  // The empty check has to come first, because value[0] is read below without another test.
  if (value.empty() || value.find('\0') != std::string_view::npos) return refuse();
  // "C:x" is relative to the current folder of drive C on Windows, "C:\x" absolute: both
  // leave the plug-in folder.
  if (value.size() >= 2 && is_ascii_letter(value[0]) && value[1] == ':') return refuse();
  // One leading separator is a root; two are a network share or a device ("\\?\", "//srv").
  if (is_separator(value[0])) return refuse();
  std::size_t start = 0;
  // Walks the components with both separators counted: "a/b/..\c" yields "a", "b" and then "..",
  // which is refused, while "a..b" is compared whole and passes. The bound also keeps substr from
  // throwing, since after the last component start is size + 1.
  while (start <= value.size()) {
    std::size_t end = start;
    while (end < value.size() && !is_separator(value[end])) ++end;
    if (value.substr(start, end - start) == "..") return refuse();
    start = end + 1;
  }
  return {};
}

std::expected<Manifest, std::string> parse_plugin_manifest(std::string_view text) {
  // The JSON core refuses a byte order mark and text after the value; the record reader
  // refuses a declared key given twice.
  auto read = deserialize_plugin_manifest(text);
  if (!read) return std::unexpected(with_code("manifest.json 解析失败：" + read.error().text()));
  // A reference into `read`, not a copy; the final return moves the same object out.
  Manifest& m = *read;
  if (m.id.empty() || !std::all_of(m.id.begin(), m.id.end(), is_id_char)) {
    return std::unexpected(with_code("插件 id 非法（仅允许小写字母/数字/连字符）：" + m.id));
  }
  if (!m.backend && !m.panel) {
    return std::unexpected(
        with_code("插件 " + m.id + " 必须至少声明 backend 或 panel 中的一种能力"));
  }
  if (m.backend) {
    if (auto ok = check_manifest_relative_path("backend.wasm", m.backend->wasm); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (m.panel) {
    if (auto ok = check_manifest_relative_path("panel.entry", m.panel->entry); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& p : m.permissions) {
    // The comparison is exact, so a difference in case makes a permission unknown. Repeats pass
    // and stay in the list.
    if (std::find(kPluginPermissions.begin(), kPluginPermissions.end(), p) ==
        kPluginPermissions.end()) {
      return std::unexpected(with_code("插件 " + m.id + " 声明了未知权限 " + p + "（合法值：" +
                                       known_permissions() + "）"));
    }
  }
  return std::move(*read);
}

std::optional<std::string> check_backend_wasm(const fs::path& install_dir, std::string_view wasm) {
  const std::string shown(wasm);
  const fs::path path = install_dir / fs::path(shown);
  std::error_code ec;
  // status follows links, so a link to an existing file gets past this step and is left to the
  // read below.
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return "声明的 wasm 文件 " + shown + " 在安装目录中不存在";
  // Only a regular file has a size to compare; anything else fails when read below.
  if (fs::is_regular_file(st)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    // A file of exactly 33554432 bytes passes and one of 33554433 does not. If the size cannot be
    // had, the read below decides.
    if (!ec && size > kMaxBackendWasmBytes) {
      return "声明的 wasm 文件 " + shown + " 体积 " + std::to_string(size) + " 字节超出上限 " +
             std::to_string(kMaxBackendWasmBytes) + " 字节";
    }
  }
  auto head = read_file_prefix(path, 4);
  if (!head) return "声明的 wasm 文件 " + shown + " 读取失败：" + head.error().message();
  if (head->size() < 4) return "声明的 wasm 文件 " + shown + " 读取失败：文件不足 4 字节";
  // The length is given because the literal starts with a NUL; without it the view would be empty.
  if (*head != std::string_view("\0asm", 4)) {
    return "声明的 wasm 文件 " + shown + " 不是合法的 WASM 二进制（文件头不匹配）";
  }
  return std::nullopt;
}

std::expected<void, std::string> copy_plugin_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path from = it->path();
    // symlink_status describes the link itself; status would report the type of its target, and
    // the test below would never see a link.
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_symlink(st)) {
      return std::unexpected("插件包含符号链接（" + from.string() + "），出于安全考虑拒绝安装");
    }
    const fs::path to = target / from.filename();
    if (fs::is_directory(st)) {
      // The nested call makes its own target folder, and its error goes up unchanged, ending the
      // copy at every level.
      if (auto copied = copy_plugin_tree(from, to); !copied) return copied;
      continue;
    }
    if (auto copied = copy_file_atomic(from, to); !copied)
      return std::unexpected(copied.error().message());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells the two apart.
  if (ec) return std::unexpected(ec.message());
  return {};
}

PluginSummary build_plugin_summary(const InstalledPlugin& record,
                                   std::optional<std::string> broken) {
  const Manifest& m = record.manifest;
  // The values are positional and must follow the field order of PluginSummary. Declared and
  // authorized permissions are adjacent lists, so swapping them would still compile.
  return PluginSummary{m.id,
                       m.name,
                       m.version,
                       m.author,
                       record.enabled,
                       m.panel.has_value(),
                       std::move(broken),
                       m.permissions,
                       record.authorized_permissions};
}

}  // namespace kovrin::app
