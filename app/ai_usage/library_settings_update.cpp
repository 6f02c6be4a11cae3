/*
 * Loads the effective settings, overwrites the fields for which a value was given, and writes the
 * library's part of the result back in one atomic step. The caller gets the merged settings, not a
 * second read of the file.
 */
#include "app/ai_usage/library_settings_update.hpp"

#include <system_error>

#include "app/ai_usage/ai_settings_store.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::expected<AiSettings, AppError> write_library_ai_settings(
    const std::filesystem::path& library_root, std::optional<Provider> default_provider,
    std::optional<std::string> ollama_endpoint, std::optional<std::string> lmstudio_endpoint,
    std::optional<std::string> milm_endpoint, std::optional<std::string> selected_model) {
  // The settings store's messages carry no code: each is the "E-CMD-IO" error's detail.
  auto fail = [](std::string text) { return std::unexpected(plain_io_error(std::move(text))); };
  auto loaded = load_ai_settings(library_root);
  if (!loaded) return fail(loaded.error());
  AiSettings s = std::move(*loaded);
  // Presence is tested, not content: an empty Ollama or LM Studio address that is given replaces
  // the stored one.
  if (default_provider) s.default_provider = std::move(*default_provider);
  if (ollama_endpoint) s.ollama_endpoint = std::move(*ollama_endpoint);
  if (lmstudio_endpoint) s.lmstudio_endpoint = std::move(*lmstudio_endpoint);
  if (milm_endpoint) {
    // Normalized before the test, so the prefix is checked on the very text that is stored.
    std::string address = normalize_endpoint(*milm_endpoint);
    if (!address.empty() && !starts_with(address, "http://") && !starts_with(address, "https://")) {
      return fail("小米 MiMo endpoint 必须以 http:// 或 https:// 开头");
    }
    s.milm_endpoint = std::move(address);
  }
  if (selected_model) {
    std::string_view model = trim(*selected_model);
    if (model.empty()) {
      s.selected_model.reset();
    } else {
      s.selected_model = std::string(model);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(library_root / ".index", ec);
  // The error code is tested and not the return value, which is also false when the directory
  // already exists.
  if (ec) return fail("创建 .index 目录失败：" + ec.message());
  const std::string text = library_ai_settings_json(library_settings_from(s));
  // Must come after the directory is created, as the file lies inside it.
  if (auto w = write_file_atomic(library_ai_settings_path(library_root), text); !w) {
    return fail("原子写设置失败：" + w.error().message());
  }
  return s;
}

}  // namespace kovrin::app
