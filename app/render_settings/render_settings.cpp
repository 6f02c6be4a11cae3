#include "app/render_settings/render_settings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <shared_mutex>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "render_settings";
constexpr std::string_view kTarget = "kovrin_local_lib::render_settings";

struct EngineState {
  std::shared_mutex lock;
  RenderEngine engine = RenderEngine::typst;
  std::atomic<bool> loaded{false};
};

EngineState& state() {
  static EngineState s;
  return s;
}

// Between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<RenderEngine> engine_from_text(std::string_view text) {
  if (text == "typst") return RenderEngine::typst;
  if (text == "xelatex") return RenderEngine::xelatex;
  return std::nullopt;
}

RenderEngine read_engine_file(const fs::path& path) {
  const std::string shown = path_text(path);
  auto bytes = read_file_bytes(path, Links::follow);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory)
      log_warn(kTarget, fmt::format("[{}] 读取 {} 失败，按默认规则降级：{}", kLabel, shown,
                                    bytes.error().message()));
    return RenderEngine::typst;
  }
  auto settings = deserialize_render_settings_file(*bytes);
  if (!settings) {
    log_warn(kTarget, fmt::format("[{}] {} 内容非法（{}），按默认规则降级", kLabel, shown,
                                  settings.error().text()));
    return RenderEngine::typst;
  }
  if (auto engine = engine_from_text(settings->engine)) return *engine;
  log_warn(kTarget, fmt::format("[render_settings] {} 含未知引擎 {}，用默认 typst", shown,
                                quoted_text(settings->engine)));
  return RenderEngine::typst;
}

AppError config_dir_error(const std::string& error) {
  return command_error("E-CMD-IO", "errors.cmd.io", fmt::format("获取应用配置目录失败：{}", error));
}

}  // namespace

std::string_view render_engine_name(RenderEngine engine) noexcept {
  return engine == RenderEngine::xelatex ? "xelatex" : "typst";
}

RenderEngine current_render_engine() {
  std::shared_lock lock(state().lock);
  return state().engine;
}

void load_render_settings(const fs::path& config_dir) {
  EngineState& s = state();
  if (s.loaded.load()) return;
  const RenderEngine engine = read_engine_file(config_dir / std::string(kRenderSettingsFileName));
  std::unique_lock lock(s.lock);
  if (!s.loaded.exchange(true)) s.engine = engine;
}

std::expected<void, std::error_code> save_render_settings(RenderEngine engine,
                                                          const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  return write_file_atomic(path, serialize_render_settings(render_engine_name(engine)));
}

std::expected<RenderSettings, AppError> render_settings_get(
    const std::expected<fs::path, std::string>& config_dir) {
  if (!config_dir) return std::unexpected(config_dir_error(config_dir.error()));
  try {
    load_render_settings(*config_dir);
    return RenderSettings{std::string(render_engine_name(current_render_engine()))};
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         fmt::format("渲染引擎设置读取任务失败：{}", e.what())));
  }
}

std::expected<RenderSettings, AppError> render_settings_set(
    const std::expected<fs::path, std::string>& config_dir, std::string_view engine_text) {
  if (!config_dir) return std::unexpected(config_dir_error(config_dir.error()));
  const fs::path path = *config_dir / std::string(kRenderSettingsFileName);
  try {
    auto engine = engine_from_text(engine_text);
    if (!engine)
      return std::unexpected(command_error(
          "E-CMD-PARSE", "errors.cmd.invalidRenderEngine",
          fmt::format("非法渲染引擎：{}（合法值：typst / xelatex）", quoted_text(engine_text))));
    if (auto saved = save_render_settings(*engine, path); !saved)
      return std::unexpected(command_error(
          "E-CMD-IO", "errors.cmd.io",
          fmt::format("写渲染引擎设置失败（{}）：{}", path_text(path), saved.error().message())));
    EngineState& s = state();
    s.loaded.store(true);
    {
      std::unique_lock lock(s.lock);
      s.engine = *engine;
    }
    return RenderSettings{std::string(render_engine_name(*engine))};
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         fmt::format("渲染引擎设置落盘任务失败：{}", e.what())));
  }
}

void start_render_settings_load(const std::expected<fs::path, std::string>& config_dir) {
  if (!config_dir) {
    log_warn(kTarget, fmt::format("[render_settings] 获取 app config 目录失败，保持默认 typst：{}",
                                  config_dir.error()));
    return;
  }
  fs::path dir = *config_dir;
  start_logged_detached_thread(kTarget, "render_settings_thread",
                               [dir] { load_render_settings(dir); });
}

namespace testing_only {
void reset_render_settings() {
  EngineState& s = state();
  std::unique_lock lock(s.lock);
  s.engine = RenderEngine::typst;
  s.loaded.store(false);
}
}  // namespace testing_only

}  // namespace kovrin::app
