// The OCR settings commands of the settings pages: the built-in catalogue, a library's custom
// services, the per-user API keys and the library's remembered choice. Handlers take decoded
// arguments; every failure is a text turned into "E-CMD-IO" by app_error_from_message. A key
// never leaves the credential store: the masked read answers only whether one is stored.
//
//   auto saved = kovrin::app::ocr_custom_upsert(root, config);   // the stored entry
//   kovrin::app::CommandReply r = kovrin::app::respond_ocr_custom_config(
//       kovrin::app::outcome_of(std::move(saved)));   // {"name":…,"ident":…,…}
//
// Reply forms: ocr_list_presets an array of twelve-key preset objects; ocr_custom_list an array
// and ocr_custom_upsert one {"name","ident","base_url","api_format"} object; the two settings
// commands {"active_provider":…} with "removed_provider_notice" only when there is one; the
// key commands null (ocr_key_get_masked a boolean).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/replies.hpp"
#include "app/error/app_error.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_presets.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// ocr_list_presets: the catalogue, in catalogue order.
std::vector<OcrProviderPreset> ocr_list_presets();

// ocr_custom_list: the library's custom providers in file order (a load may drop retired
// entries and rewrite the file).
std::expected<std::vector<OcrCustomProviderConfig>, AppError> ocr_custom_list(
    const std::filesystem::path& library_root);

// ocr_custom_upsert: trims the name, normalises the base address (blanks and trailing "/"
// removed), computes the identifier (the given one is ignored) and replaces the entry of the
// same name in place or appends a new one. Refuses an empty name or address, a scheme other
// than "http://" or "https://" (case-sensitive), an "http://" address whose host is not this
// machine or a private network (the key would cross the internet in clear), the reserved
// identifier of "Custom", and a name whose identifier another stored name already holds. Keys
// and bindings are left alone.
std::expected<OcrCustomProviderConfig, AppError> ocr_custom_upsert(
    const std::filesystem::path& library_root, const OcrCustomProviderConfig& config);

// ocr_custom_delete: removes every entry with exactly this identifier, saves the list, then
// deletes the provider's key and binding (failures there are only logged). Fails with
// "未找到 ident=<ident> 的 OCR custom provider" when there is none, saving nothing.
std::expected<void, AppError> ocr_custom_delete(const std::filesystem::path& library_root,
                                                std::string_view ident,
                                                CredentialStore& store = system_credential_store());

// ocr_key_set: stores the trimmed key (a blank key deletes it), then clears the binding so the
// next recognition binds the address then in use; a failed clearing is only logged.
std::expected<void, AppError> ocr_key_set(const OcrProvider& provider, std::string_view key,
                                          CredentialStore& store = system_credential_store());

// ocr_key_get_masked: whether a key is stored; a failed read fails.
std::expected<bool, AppError> ocr_key_get_masked(
    const OcrProvider& provider, CredentialStore& store = system_credential_store());

// ocr_key_clear: deletes the key, then clears the binding as ocr_key_set does.
std::expected<void, AppError> ocr_key_clear(const OcrProvider& provider,
                                            CredentialStore& store = system_credential_store());

// ocr_settings_get: the library's settings; a file that cannot be read or parsed is logged
// ("[ocr::settings] 读设置失败，UI 层用默认渲染：…") and gives the defaults. Never fails.
OcrSettings ocr_settings_get(const std::filesystem::path& library_root);

// ocr_settings_set_active_provider: reads the settings (a retirement notice of that read is
// kept), stores the provider as given (not looked up anywhere) and gives the settings.
std::expected<OcrSettings, AppError> set_active_ocr_provider(
    const std::filesystem::path& library_root, const OcrProvider& provider);

// Logs "[ocr::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：<error>" when `result`
// failed.
void warn_ocr_binding_clear_failure(const std::expected<void, std::string>& result);

// The `config` argument of ocr_custom_upsert.
std::expected<OcrCustomProviderConfig, json::Error> deserialize_ocr_custom_provider_config_args(
    const json::Value& value);

// Compact replies of the commands above.
CommandReply respond_ocr_presets(CommandOutcome<std::vector<OcrProviderPreset>> outcome);
CommandReply respond_ocr_custom_list(CommandOutcome<std::vector<OcrCustomProviderConfig>> outcome);
CommandReply respond_ocr_custom_config(CommandOutcome<OcrCustomProviderConfig> outcome);

}  // namespace kovrin::app
