// From a provider choice to what recognition needs: the service's configuration, its API key
// and the check that a stored key is not about to go to another address than the one it was
// first used with. Keys live in the credential store under the service "<app id>.ocr-key", the
// account being the provider's identifier; the binding is the account + ".endpoint". Keys
// belong to the user, not to a library.
//
//   auto config = kovrin::app::resolve_ocr_provider_config(root, provider);   // or PROVIDER
//   auto key = kovrin::app::resolve_ocr_api_key(provider, inline_key);
//   if (auto ok = kovrin::app::check_ocr_endpoint_binding(provider, *config, key); !ok) stop();
//
// The binding is trust on first use: it is written by the first check with a key after the key
// was saved, and removed whenever the key is saved or cleared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_error.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_settings/ocr_presets.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// "com.kovrin.local.ocr-key".
std::string ocr_key_service();

// The refusal of a custom service whose address a key may not be sent to (key_address.hpp),
// when it is saved and when it is chosen.
inline constexpr std::string_view kOcrPlainHttpRefusal =
    "OCR custom provider baseURL 使用 http:// 时只能指向本机或局域网地址"
    "（如 127.0.0.1、192.168.x.x）；其他地址请使用 https://，以免 API key 被明文发送";

// MinerU SaaS and Mathpix from the catalogue (no base address, execution cloud); a custom
// choice from the first entry of the library's custom providers with the same identifier
// (execution custom). Fails with PROVIDER: "自定义 OCR provider 未找到配置", kOcrPlainHttpRefusal
// for an entry whose address is neither https nor on this machine or a private network (a
// hand-edited file), or the custom list's load failure text.
std::expected<OcrProviderConfig, OcrError> resolve_ocr_provider_config(
    const std::filesystem::path& library_root, const OcrProvider& provider);

// The inline key unchanged when given (even blank), else the stored key; a missing entry and a
// failed read both give none. Never fails.
std::optional<std::string> resolve_ocr_api_key(const OcrProvider& provider,
                                               std::optional<std::string_view> inline_key,
                                               CredentialStore& store = system_credential_store());

// Nothing to check for the two fixed services or a configuration without base address. For a
// custom service with a key: an unreadable binding or a binding to another address fails with
// PROVIDER (the second naming the bound address, then the current one); no binding yet records
// the current address and succeeds.
std::expected<void, OcrError> check_ocr_endpoint_binding(
    const OcrProvider& provider, const OcrProviderConfig& config,
    const std::optional<std::string>& key, CredentialStore& store = system_credential_store());

// Deletes the provider's binding; a missing one counts as deleted. Fails with the store's text.
std::expected<void, std::string> clear_ocr_endpoint_binding(
    const OcrProvider& provider, CredentialStore& store = system_credential_store());

// The provider to re-recognise with when the user named none: MinerU SaaS, Mathpix, then the
// library's local MinerU ("本地 MinerU", when its custom providers hold it), the first whose
// identifier is not among `tried` (or, with `tried` empty, is not the job's provider). Fails
// with PROVIDER "已尝试所有可用 OCR provider，请直接编辑或改用重新拆分".
std::expected<OcrProvider, OcrError> next_untried_ocr_provider(
    const std::filesystem::path& library_root, const std::vector<OcrProvider>& tried,
    std::string_view job_provider_ident);

// The item ids of the pending staged candidates that came from this page of this OCR job, in
// listing order; the candidates a re-recognition of the page replaces. Fails with the
// listing's text.
std::expected<std::vector<std::string>, std::string> list_page_candidate_ids(
    const std::filesystem::path& library_root, std::string_view job_id, std::uint32_t page_index);

}  // namespace kovrin::app
