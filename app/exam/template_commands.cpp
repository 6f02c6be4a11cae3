#include "app/exam/template_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/exam/exam_error.hpp"
#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSerializedTemplateMaxBytes = 131072;

std::string shown_id(std::string_view s) { return quote_plan_value(s); }

TemplateSummary default_summary() {
  TemplateSummary s;
  s.id = std::string(kDefaultTemplateId);
  s.name = std::string(kDefaultTemplateName);
  s.source = "builtin";
  s.paper = std::string(default_template_paper());
  return s;
}

LoadedTemplate default_template() {
  LoadedTemplate t;
  t.id = std::string(kDefaultTemplateId);
  t.source = "builtin";
  t.wire.name = std::string(kDefaultTemplateName);
  t.wire.paper = std::string(default_template_paper());
  t.wire.zihao = std::string(default_template_zihao());
  t.layout.zihao = t.wire.zihao;
  return t;
}

// A regular file (links not followed) at `path`; any failure to look counts as none.
bool is_regular_file_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool builtin_file_exists(const std::optional<fs::path>& builtin_dir, std::string_view id) {
  return builtin_dir && is_regular_file_here(builtin_layout_template_path(*builtin_dir, id));
}

// Ids of user template files that exist but cannot be used.
std::set<std::string> unusable_user_templates(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string id = name.substr(0, dot);
    if (id.empty() || !is_valid_utf8(id) || !validate_template_id(id)) continue;
    if (probe_template_file(it->path()) == TemplateFileState::unusable) out.insert(id);
  }
  return out;
}

}  // namespace

bool is_reserved_template_id(std::string_view id) noexcept {
  return std::find(kReservedTemplateIds.begin(), kReservedTemplateIds.end(), id) !=
         kReservedTemplateIds.end();
}

std::vector<TemplateSummary> exam_template_summaries(const fs::path& library_root,
                                                     const std::optional<fs::path>& builtin_dir) {
  std::vector<TemplateSummary> entries{default_summary()};
  std::set<std::string> seen{std::string(kDefaultTemplateId)};
  const fs::path user_dir = user_layout_dir(library_root);
  const std::set<std::string> broken = unusable_user_templates(user_dir);
  collect_layout_templates(user_dir, "user", {}, entries, seen);
  if (builtin_dir)
    collect_layout_templates(*builtin_dir / "_layouts", "builtin", broken, entries, seen);
  std::sort(entries.begin() + 1, entries.end(),
            [](const TemplateSummary& a, const TemplateSummary& b) { return a.id < b.id; });
  return entries;
}

json::Value list_exam_templates(const std::string& library_root,
                                const std::optional<fs::path>& builtin_dir) {
  json::Array out;
  for (const auto& s : exam_template_summaries(fs::path(library_root), builtin_dir))
    out.push_back(template_summary_value(s));
  return out;
}

std::expected<LoadedTemplate, AppError> load_exam_template_record(
    const fs::path& library_root, std::string_view id, const std::optional<fs::path>& builtin_dir) {
  if (auto ok = validate_template_id(id); !ok) return std::unexpected(ok.error());
  if (id == kDefaultTemplateId) return default_template();
  const auto not_found = [&] {
    return std::unexpected(
        exam_error("E-CMD-NO-TEMPLATE", fmt::format("排版模板 {} 不存在", shown_id(id))));
  };
  auto user = read_layout_template_file(user_layout_template_path(library_root, id), "user", id);
  if (!user) return std::unexpected(std::move(user.error()));
  if (*user) return std::move(**user);
  if (!builtin_dir) return not_found();
  auto builtin =
      read_layout_template_file(builtin_layout_template_path(*builtin_dir, id), "builtin", id);
  if (!builtin) return std::unexpected(std::move(builtin.error()));
  if (*builtin) return std::move(**builtin);
  return not_found();
}

std::expected<json::Value, AppError> load_exam_template(
    const std::string& library_root, const std::string& id,
    const std::optional<fs::path>& builtin_dir) {
  auto loaded = load_exam_template_record(fs::path(library_root), id, builtin_dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded_template_value(*loaded);
}

std::expected<TemplateSummary, AppError> save_exam_template_record(
    const fs::path& library_root, std::string_view id, const TemplateConfigWire& wire,
    bool create_only, const std::optional<fs::path>& builtin_dir) {
  if (auto ok = validate_template_id(id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_template_field_sizes(wire, id, std::nullopt); !ok)
    return std::unexpected(ok.error());
  if (is_reserved_template_id(id)) {
    return std::unexpected(
        exam_error("E-CMD-TEMPLATE-BUILTIN",
                   fmt::format("内置模板 {} 禁改（打包的内置排版模板不可覆盖）", shown_id(id))));
  }
  if (builtin_file_exists(builtin_dir, id)) {
    return std::unexpected(
        exam_error("E-CMD-TEMPLATE-BUILTIN",
                   fmt::format("内置模板 {} 禁改（同名存在于打包 resources）", shown_id(id))));
  }
  auto layout = validate_template_config(wire);
  if (!layout) return std::unexpected(std::move(layout.error()));

  const fs::path dir = user_layout_dir(library_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(create_dir_error(dir, ec));
  const fs::path path = user_layout_template_path(library_root, id);
  if (auto ok = check_windows_path_length(path_text(path)); !ok) return std::unexpected(ok.error());

  auto bytes = write_template_config_json(wire);
  if (!bytes) return std::unexpected(template_serialize_error(id, bytes.error()));
  if (bytes->size() > kSerializedTemplateMaxBytes) {
    return std::unexpected(exam_error(
        "E-CMD-PARSE", fmt::format("序列化后模板 {} 过大（{} > {} bytes），请缩短字段",
                                   shown_id(id), bytes->size(), kSerializedTemplateMaxBytes)));
  }
  const auto written = create_only ? write_file_synced(path, *bytes, OnFailure::remove_created)
                                   : write_file_atomic(path, *bytes);
  if (!written)
    return std::unexpected(template_write_error(create_only, id, path, written.error()));
  return template_summary_of(id, "user", wire, *layout, false);
}

std::expected<json::Value, AppError> save_exam_template(
    const std::string& library_root, const std::string& id, const TemplateConfigWire& wire,
    std::optional<bool> create_only, const std::optional<fs::path>& builtin_dir) {
  auto saved = save_exam_template_record(fs::path(library_root), id, wire,
                                         create_only.value_or(false), builtin_dir);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return template_summary_value(*saved);
}

std::expected<json::Value, AppError> delete_exam_template(
    const std::string& library_root, const std::string& id,
    const std::optional<fs::path>& builtin_dir) {
  if (auto ok = validate_template_id(id); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path path = user_layout_template_path(fs::path(library_root), id);
  if (auto ok = check_windows_path_length(path_text(path)); !ok)
    return std::unexpected(std::move(ok.error()));
  if (::unlink(path.c_str()) == 0) return json::Value();
  const int err = errno;
  if (err != ENOENT) {
    return std::unexpected(exam_error(
        "E-CMD-IO", fmt::format("删除模板 {} 失败: {}", path_text(path), errno_text(err))));
  }
  if (is_reserved_template_id(id)) {
    return std::unexpected(exam_error(
        "E-CMD-TEMPLATE-BUILTIN",
        fmt::format("内置模板 {} 无用户 override 可删（打包资源本身不可删）", shown_id(id))));
  }
  if (builtin_file_exists(builtin_dir, id)) {
    return std::unexpected(
        exam_error("E-CMD-TEMPLATE-BUILTIN",
                   fmt::format("内置模板 {} 无用户 override 可删（打包 resources 本身不可删）",
                               shown_id(id))));
  }
  return std::unexpected(
      exam_error("E-CMD-NO-TEMPLATE", fmt::format("用户模板 {} 不存在", shown_id(id))));
}

}  // namespace kovrin::app
