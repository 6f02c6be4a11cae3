// The AI settings of a library and of the user: provider, endpoints and models in the
// library's `.index/ai-settings.json`; consent and fallback models in `ai-consent.json` and
// `ai-fallback-models.json` of the AI consent folder (app/ai/consent_dir.hpp). load_ai_settings
// joins the three; nothing is cached, every call reads the files again.
//
//   auto s = kovrin::app::load_ai_settings(library_root);
//   if (!s) return fail(s.error());          // e.g. "解析 ai-settings.json 失败：…"
//   if (!s->consented) return refuse();
//
// A missing file reads as its defaults and is never created by reading; a file that exists
// but cannot be read (not UTF-8 included) or parsed is an error naming the file. Writes go
// through write_file_atomic as pretty JSON (two spaces, no final line break). The old
// per-library `fallback_models` array moves to the user's file once (load_fallback_models),
// keeping only entries of the local model servers. Warnings: target
// kovrin_local_lib::ai::consent, texts headed "[ai::consent] ".
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/ai_settings.hpp"
#include "app/ai/provider.hpp"

namespace kovrin::app {

// The part of the settings kept in the library.
struct LibrarySettings {
  Provider default_provider = {};
  std::string ollama_endpoint = {};
  std::string lmstudio_endpoint = {};
  std::string milm_endpoint = {};
  std::optional<std::string> selected_model = {};
  std::optional<std::string> embedding_model = {};

  friend bool operator==(const LibrarySettings&, const LibrarySettings&) = default;
};

struct ConsentRecord {
  bool consented = false;
  std::optional<std::string> consented_at = {};  // UTC time of the first consent

  friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

// `<root>/.index/ai-settings.json`.
std::filesystem::path library_ai_settings_path(const std::filesystem::path& library_root);

// The library file; the defaults (open_ai, empty endpoints, no models) when it is missing.
// Errors "读取 ai-settings.json 失败：…", "解析 ai-settings.json 失败：…".
std::expected<LibrarySettings, std::string> read_library_ai_settings(
    const std::filesystem::path& library_root);

// The library file's bytes: pretty JSON in the key order of LibrarySettings, absent models as
// null. Cannot fail.
std::string library_ai_settings_json(const LibrarySettings& settings);

// Not consented when the file is missing. Errors "AI 同意目录未初始化",
// "读取 ai-consent.json 失败：…", "解析 ai-consent.json 失败：…".
std::expected<ConsentRecord, std::string> read_ai_consent();

// Errors "AI 同意目录未初始化", "创建 app config 目录失败：…", "序列化同意记录失败：…",
// "原子写同意记录失败：…".
std::expected<void, std::string> save_ai_consent(const ConsentRecord& record);

// The lock that serialises reading and migrating the fallback list with an explicit save.
// load_fallback_models takes it itself; a caller of save_fallback_models takes it around
// the save.
std::mutex& fallback_models_lock();

// The user's fallback list as stored (not normalised). Before the user's file exists it first
// moves this library's old entries (see above); without a consent folder it is empty. Errors
// "读取 ai-fallback-models.json 失败：…", "解析 ai-fallback-models.json 失败：…".
std::expected<std::vector<FallbackModel>, std::string> load_fallback_models(
    const std::filesystem::path& library_root);

// Replaces the user's list. Errors "AI 同意目录未初始化", "创建 app config 目录失败：…",
// "序列化备用模型失败：…", "原子写备用模型失败：…". Takes no lock.
std::expected<void, std::string> save_fallback_models(const std::vector<FallbackModel>& models);

// Switches AI on or off for the user. The library's settings must read first (its error stops
// the change before anything is written); the first switching on records consented_at (UTC,
// "2025-03-01T08:05:09Z"), which later changes keep. Gives the effective settings after it.
std::expected<AiSettings, std::string> record_ai_consent(const std::filesystem::path& library_root,
                                                         bool consented);

LibrarySettings library_settings_from(const AiSettings& settings);

// The library file, then the consent, then the fallback list; the first error ends the load.
std::expected<AiSettings, std::string> load_ai_settings(const std::filesystem::path& library_root);

// As load_ai_settings; a failure is logged ("[ai::consent] 读设置失败，UI 层用默认渲染：…") and
// gives the default settings (AI off).
AiSettings load_ai_settings_or_default(const std::filesystem::path& library_root);

}  // namespace kovrin::app
