/*
 * Carries out the OCR settings commands on two places: the library's files, for the custom list
 * and the active provider, and a credential store, for keys and endpoint bindings. A change to a
 * file loads the whole content, edits it in memory and saves it, and the first failure ends the
 * command. Keys are filed under the identifier computed from the provider's kind and name, so
 * setting, reading and deleting must all derive it the same way. The respond_ functions turn
 * handler results into compact JSON.
 */
#include "app/ocr_settings/ocr_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/endpoint_binding/endpoint_binding.hpp"
#include "app/net_guard/key_address.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "app/ocr_settings/ocr_settings_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// A text that comes in from outside: the credential store's reply, or the settings files'
// read and write failures. It is read as the error it names.
std::unexpected<AppError> failure(std::string text) {
  return std::unexpected(app_error_from_message(std::move(text)));
}

// A refusal of the arguments made here: none begins with a code, so each is the "E-CMD-IO"
// error with the whole text as detail.
std::unexpected<AppError> refusal(std::string text) {
  return std::unexpected(plain_io_error(std::move(text)));
}

// Succeeds whatever the clearing gives: the key has already been changed by then, and reporting a
// failure would suggest that it had not.
std::expected<void, AppError> clear_binding_after_key_change(const OcrProvider& provider,
                                                             CredentialStore& store) {
  warn_ocr_binding_clear_failure(clear_ocr_endpoint_binding(provider, store));
  return {};
}

}  // namespace

std::vector<OcrProviderPreset> ocr_list_presets() { return ocr_provider_presets(); }

std::expected<std::vector<OcrCustomProviderConfig>, AppError> ocr_custom_list(
    const std::filesystem::path& library_root) {
  auto list = load_ocr_custom_providers(library_root);
  if (!list) return failure(std::move(list.error()));
  return std::move(*list);
}

std::expected<OcrCustomProviderConfig, AppError> ocr_custom_upsert(
    const std::filesystem::path& library_root, const OcrCustomProviderConfig& config) {
  // The identifier stays empty until the name and address have passed their checks; all later
  // steps use this cleaned entry and not the caller's config.
  OcrCustomProviderConfig entry{std::string(trim(config.name)), "",
                                normalize_endpoint(config.base_url), config.api_format};
  if (entry.name.empty()) return refusal("OCR custom provider name 不能为空");
  if (entry.base_url.empty()) return refusal("OCR custom provider baseURL 不能为空");
  const bool http = entry.base_url.starts_with("http://");
  if (!http && !entry.base_url.starts_with("https://"))
    return refusal("OCR custom provider baseURL 必须以 http:// 或 https:// 开头");
  // Runs after the scheme check, so the address is known to begin with one of the two schemes;
  // https addresses skip the host test.
  if (http && !key_may_travel_to(entry.base_url)) return refusal(std::string(kOcrPlainHttpRefusal));
  entry.ident = ocr_provider_ident({OcrProviderKind::Custom, entry.name});
  // Compares identifiers and not names, so any other name that leads to the same identifier as
  // "Custom" is refused too.
  if (entry.ident == ocr_provider_ident({OcrProviderKind::Custom, "Custom"}))
    return refusal("OCR custom provider name `Custom` 是保留名称");

  auto list = load_ocr_custom_providers(library_root);
  if (!list) return failure(std::move(list.error()));
  // Looks up by identifier because that is the account name of the key: two entries sharing one
  // would also share a key.
  auto same = std::find_if(list->begin(), list->end(), [&](const OcrCustomProviderConfig& c) {
    return c.ident == entry.ident;
  });
  // Same identifier and same name is an update; same identifier under another name is a clash,
  // refused before anything is saved.
  if (same != list->end() && same->name != entry.name) {
    return refusal(
        fmt::format("OCR custom provider ident={} 已被 `{}` 使用", entry.ident, same->name));
  }
  if (same != list->end()) {
    *same = entry;
  } else {
    list->push_back(entry);
  }
  // Rewrites the whole list, not just the one entry.
  if (auto saved = save_ocr_custom_providers(library_root, *list); !saved)
    return failure(std::move(saved.error()));
  return entry;
}

std::expected<void, AppError> ocr_custom_delete(const std::filesystem::path& library_root,
                                                std::string_view ident, CredentialStore& store) {
  auto list = load_ocr_custom_providers(library_root);
  if (!list) return failure(std::move(list.error()));
  auto first = std::find_if(list->begin(), list->end(),
                            [&](const OcrCustomProviderConfig& c) { return c.ident == ident; });
  if (first == list->end())
    return refusal(fmt::format("未找到 ident={} 的 OCR custom provider", ident));
  // Copies the name out before the erase below, which invalidates the iterator.
  const OcrProvider removed{OcrProviderKind::Custom, first->name};
  std::erase_if(*list, [&](const OcrCustomProviderConfig& c) { return c.ident == ident; });
  // The list is saved before the credentials are touched, so a failed save leaves the entry in the
  // file together with its key and binding.
  if (auto saved = save_ocr_custom_providers(library_root, *list); !saved)
    return failure(std::move(saved.error()));

  // The account is computed from the stored name, as in ocr_key_set, and not taken from the ident
  // argument.
  auto key_deleted = store.delete_entry(ocr_key_service(), ocr_provider_ident(removed));
  // From here on the entry is gone from the file, so a failure is passed to the log and the
  // command still succeeds.
  warn_ocr_custom_cleanup_failed(
      "API key", key_deleted ? std::expected<void, std::string>()
                             : std::unexpected(std::move(key_deleted.error().message)));
  warn_ocr_custom_cleanup_failed("endpoint 绑定", clear_ocr_endpoint_binding(removed, store));
  return {};
}

std::expected<void, AppError> ocr_key_set(const OcrProvider& provider, std::string_view key,
                                          CredentialStore& store) {
  const std::string_view trimmed = trim(key);
  const std::string account = ocr_provider_ident(provider);
  // " sk-1 " is stored as "sk-1"; a key of blanks only deletes the entry.
  auto stored = trimmed.empty() ? store.delete_entry(ocr_key_service(), account)
                                : store.write_entry(ocr_key_service(), account, trimmed);
  // Returns before the binding is cleared: if the key did not change, its binding stays.
  if (!stored) return failure(std::move(stored.error().message));
  return clear_binding_after_key_change(provider, store);
}

std::expected<bool, AppError> ocr_key_get_masked(const OcrProvider& provider,
                                                 CredentialStore& store) {
  auto entry = store.read_entry(ocr_key_service(), ocr_provider_ident(provider));
  if (!entry) return failure(std::move(entry.error().message));
  // The read gives an optional: empty means no key is stored, which is an answer and not an error.
  // The key itself is dropped here.
  return entry->has_value();
}

std::expected<void, AppError> ocr_key_clear(const OcrProvider& provider, CredentialStore& store) {
  auto deleted = store.delete_entry(ocr_key_service(), ocr_provider_ident(provider));
  if (!deleted) return failure(std::move(deleted.error().message));
  return clear_binding_after_key_change(provider, store);
}

OcrSettings ocr_settings_get(const std::filesystem::path& library_root) {
  auto settings = read_ocr_settings(library_root);
  if (settings) return std::move(*settings);
  // The caller cannot tell these defaults from a library without a choice; only the log shows the
  // difference.
  log_warn("kovrin_local_lib::ocr::settings",
           "[ocr::settings] 读设置失败，UI 层用默认渲染：" + settings.error());
  return OcrSettings{};
}

std::expected<OcrSettings, AppError> set_active_ocr_provider(
    const std::filesystem::path& library_root, const OcrProvider& provider) {
  auto settings = read_ocr_settings(library_root);
  // Unlike ocr_settings_get, an unreadable file is an error here; going on with defaults would
  // write over content that could not be read.
  if (!settings) return failure(std::move(settings.error()));
  settings->active_provider = provider;
  if (auto written = write_ocr_active_provider(library_root, *settings); !written)
    return failure(std::move(written.error()));
  return std::move(*settings);
}

// Does nothing on success, so callers pass the result of the clearing without testing it first.
void warn_ocr_binding_clear_failure(const std::expected<void, std::string>& result) {
  if (result) return;
  log_warn("kovrin_local_lib::ocr::commands",
           "[ocr::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：" + result.error());
}

std::expected<OcrCustomProviderConfig, json::Error> deserialize_ocr_custom_provider_config_args(
    const json::Value& value) {
  return json::from_args(value, kOcrCustomProviderConfigJson);
}

// A failed outcome keeps its error unchanged and no JSON is written; the two functions below
// follow the same pattern with their own descriptions.
CommandReply respond_ocr_presets(CommandOutcome<std::vector<OcrProviderPreset>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return command_reply(json::to_text(*outcome, kOcrProviderPresetListJson));
}

CommandReply respond_ocr_custom_list(CommandOutcome<std::vector<OcrCustomProviderConfig>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return command_reply(json::to_text(*outcome, kOcrCustomProviderListJson));
}

CommandReply respond_ocr_custom_config(CommandOutcome<OcrCustomProviderConfig> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return command_reply(json::to_text(*outcome, kOcrCustomProviderConfigJson));
}

}  // namespace kovrin::app
