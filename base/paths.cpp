#include "base/paths.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace kovrin {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> usable(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::expected<fs::path, std::string> resolve(const EnvLookup& env, std::string_view windows_var,
                                             std::string_view xdg_var,
                                             std::string_view home_default) {
  if (auto v = usable(env, windows_var)) return fs::path(*v);
  // Relative XDG values are invalid by the XDG rules and are ignored.
  if (auto v = usable(env, xdg_var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = usable(env, "HOME")) return fs::path(*home) / home_default;
  return std::unexpected("无法确定用户目录：" + std::string(windows_var) + "、" +
                         std::string(xdg_var) + " 与 HOME 均未设置");
}

std::expected<fs::path, std::string> with_id(std::expected<fs::path, std::string> base) {
  if (!base) return base;
  return *base / std::string(kAppIdentifier);
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<fs::path, std::string> user_config_base(const EnvLookup& env) {
  return resolve(env, "APPDATA", "XDG_CONFIG_HOME", ".config");
}
std::expected<fs::path, std::string> user_data_base(const EnvLookup& env) {
  return resolve(env, "APPDATA", "XDG_DATA_HOME", ".local/share");
}
std::expected<fs::path, std::string> user_local_base(const EnvLookup& env) {
  return resolve(env, "LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
}

std::expected<fs::path, std::string> app_config_dir(const EnvLookup& env) {
  return with_id(user_config_base(env));
}
std::expected<fs::path, std::string> app_data_dir(const EnvLookup& env) {
  return with_id(user_data_base(env));
}
std::expected<fs::path, std::string> app_local_dir(const EnvLookup& env) {
  return with_id(user_local_base(env));
}
std::expected<fs::path, std::string> app_log_dir(const EnvLookup& env) {
  auto d = app_local_dir(env);
  if (!d) return d;
  return *d / "logs";
}

}  // namespace kovrin
