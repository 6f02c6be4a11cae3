#include "app/ai_usage/ai_settings_store.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "app/ai/consent_dir.hpp"
#include "app/ai/fallback_model.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::ai::consent";

constexpr json::FieldDesc kLibraryFields[] = {
    json::field<&LibrarySettings::default_provider>("default_provider", kProviderJson),
    json::field<&LibrarySettings::ollama_endpoint>("ollama_endpoint"),
    json::field<&LibrarySettings::lmstudio_endpoint>("lmstudio_endpoint", {.has_default = true}),
    json::field<&LibrarySettings::milm_endpoint>("milm_endpoint", {.has_default = true}),
    json::field<&LibrarySettings::selected_model>("selected_model"),
    json::field<&LibrarySettings::embedding_model>("embedding_model"),
};
constexpr auto kLibrarySettings = json::record<LibrarySettings>("LibrarySettings", kLibraryFields);

constexpr json::FieldDesc kConsentFields[] = {
    json::field<&ConsentRecord::consented>("consented", {.has_default = true}),
    json::field<&ConsentRecord::consented_at>("consented_at"),
};
constexpr auto kConsent = json::record<ConsentRecord>("ConsentRecord", kConsentFields);

constexpr auto kFallbackList = json::list_of(kFallbackModelJson);

bool is_local_server(const Provider& p) {
  return p.kind == ProviderKind::mi_lm || p.kind == ProviderKind::ollama ||
         p.kind == ProviderKind::lm_studio;
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir,
                                            std::string_view failure) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(failure) + ec.message());
  return {};
}

// Pretty JSON of `value`; the writer fails only on floats that are not finite.
template <class T>
std::expected<std::string, std::string> pretty(const T& value, const json::Type<T>& type) {
  auto text = json::to_text(value, type, json::Layout::pretty);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Moves the old per-library list into the user's file; none when there is nothing to move.
std::optional<std::vector<FallbackModel>> migrate_library_fallbacks(
    const std::filesystem::path& library_root) {
  auto text = read_optional_utf8_file(library_ai_settings_path(library_root));
  if (!text || !*text) return std::nullopt;
  auto value = json::parse(**text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* list = value->find("fallback_models");
  if (!list || !list->is_array()) return std::nullopt;

  std::vector<FallbackModel> kept;
  for (const json::Value& element : list->as_array()) {
    auto entry = json::from_value(element, kFallbackModelJson);
    std::expected<FallbackModel, std::string> normal =
        entry ? check_fallback_model_entry(*entry) : std::unexpected(std::string());
    if (!entry || !normal) {
      log_warn(kTarget, "[ai::consent] 丢弃题库内无法解析的旧备用模型条目");
      continue;
    }
    if (!is_local_server(normal->provider)) {
      log_warn(kTarget, "[ai::consent] 丢弃题库内旧备用模型（非本地服务商，不迁移到 app config）",
               {{"provider", provider_ident(normal->provider)}});
      continue;
    }
    kept.push_back(std::move(*normal));
  }
  if (auto saved = save_fallback_models(kept); !saved) {
    log_warn(kTarget,
             "[ai::consent] 备用模型迁移落盘失败，本次仅在内存生效，下次重试：" + saved.error());
  }
  return kept;
}

}  // namespace

std::filesystem::path library_ai_settings_path(const std::filesystem::path& library_root) {
  return library_root / ".index" / "ai-settings.json";
}

std::expected<LibrarySettings, std::string> read_library_ai_settings(
    const std::filesystem::path& library_root) {
  auto text = read_optional_utf8_file(library_ai_settings_path(library_root));
  if (!text) return std::unexpected("读取 ai-settings.json 失败：" + text.error());
  if (!*text) return LibrarySettings{};
  auto parsed = json::from_text(**text, kLibrarySettings);
  if (!parsed) return std::unexpected("解析 ai-settings.json 失败：" + parsed.error().text());
  return std::move(*parsed);
}

std::string library_ai_settings_json(const LibrarySettings& settings) {
  return pretty(settings, kLibrarySettings).value_or("");
}

std::expected<ConsentRecord, std::string> read_ai_consent() {
  auto dir = ai_consent_dir();
  if (!dir) return std::unexpected(dir.error());
  auto text = read_optional_utf8_file(*dir / "ai-consent.json", Links::follow);
  if (!text) return std::unexpected("读取 ai-consent.json 失败：" + text.error());
  if (!*text) return ConsentRecord{};
  auto parsed = json::from_text(**text, kConsent);
  if (!parsed) return std::unexpected("解析 ai-consent.json 失败：" + parsed.error().text());
  return std::move(*parsed);
}

std::expected<void, std::string> save_ai_consent(const ConsentRecord& record) {
  auto dir = ai_consent_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = ensure_dir(*dir, "创建 app config 目录失败："); !made) return made;
  auto text = pretty(record, kConsent);
  if (!text) return std::unexpected("序列化同意记录失败：" + text.error());
  if (auto w = write_file_atomic(*dir / "ai-consent.json", *text); !w) {
    return std::unexpected("原子写同意记录失败：" + w.error().message());
  }
  return {};
}

std::mutex& fallback_models_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<void, std::string> save_fallback_models(const std::vector<FallbackModel>& models) {
  auto dir = ai_consent_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = ensure_dir(*dir, "创建 app config 目录失败："); !made) return made;
  auto text = pretty(models, kFallbackList);
  if (!text) return std::unexpected("序列化备用模型失败：" + text.error());
  if (auto w = write_file_atomic(*dir / "ai-fallback-models.json", *text); !w) {
    return std::unexpected("原子写备用模型失败：" + w.error().message());
  }
  return {};
}

std::expected<std::vector<FallbackModel>, std::string> load_fallback_models(
    const std::filesystem::path& library_root) {
  std::lock_guard lock(fallback_models_lock());
  auto dir = ai_consent_dir();
  if (!dir) return std::vector<FallbackModel>{};
  const std::filesystem::path file = *dir / "ai-fallback-models.json";
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (auto moved = migrate_library_fallbacks(library_root)) return std::move(*moved);
  }
  auto text = read_optional_utf8_file(file);
  if (!text) return std::unexpected("读取 ai-fallback-models.json 失败：" + text.error());
  if (!*text) return std::vector<FallbackModel>{};
  auto parsed = json::from_text(**text, kFallbackList);
  if (!parsed) {
    return std::unexpected("解析 ai-fallback-models.json 失败：" + parsed.error().text());
  }
  return std::move(*parsed);
}

std::expected<AiSettings, std::string> record_ai_consent(const std::filesystem::path& library_root,
                                                         bool consented) {
  if (auto library = read_library_ai_settings(library_root); !library) {
    return std::unexpected(library.error());
  }
  auto record = read_ai_consent();
  if (!record) return std::unexpected(record.error());
  record->consented = consented;
  if (consented && !record->consented_at) {
    // A clock before 1970 counts as 1970-01-01T00:00:00Z.
    const std::time_t now =
        static_cast<std::time_t>(std::max<std::int64_t>(0, clock_now_unix_seconds()));
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    record->consented_at = std::string(buf);
  }
  if (auto saved = save_ai_consent(*record); !saved) return std::unexpected(saved.error());
  return load_ai_settings(library_root);
}

LibrarySettings library_settings_from(const AiSettings& s) {
  return {s.default_provider, s.ollama_endpoint, s.lmstudio_endpoint,
          s.milm_endpoint,    s.selected_model,  s.embedding_model};
}

std::expected<AiSettings, std::string> load_ai_settings(const std::filesystem::path& library_root) {
  auto library = read_library_ai_settings(library_root);
  if (!library) return std::unexpected(library.error());
  auto consent = read_ai_consent();
  if (!consent) return std::unexpected(consent.error());
  auto fallbacks = load_fallback_models(library_root);
  if (!fallbacks) return std::unexpected(fallbacks.error());
  return AiSettings{
      .consented = consent->consented,
      .default_provider = std::move(library->default_provider),
      .ollama_endpoint = std::move(library->ollama_endpoint),
      .lmstudio_endpoint = std::move(library->lmstudio_endpoint),
      .milm_endpoint = std::move(library->milm_endpoint),
      .consented_at = std::move(consent->consented_at),
      .selected_model = std::move(library->selected_model),
      .embedding_model = std::move(library->embedding_model),
      .fallback_models = std::move(*fallbacks),
  };
}

AiSettings load_ai_settings_or_default(const std::filesystem::path& library_root) {
  return ai_settings_or_default(load_ai_settings(library_root));
}

}  // namespace kovrin::app
