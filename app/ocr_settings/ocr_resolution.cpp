/*
 * Turns a provider choice into a configuration, a key and a binding check, and finds the next
 * provider and the old candidates when a page is recognised again. Custom entries, keys and
 * bindings are all looked up by ocr_provider_ident, so two spellings with one identifier share
 * them. The binding check takes the results of the two resolving steps, so it comes after them and
 * before the key is sent. No state is kept here between calls.
 */
#include "app/ocr_settings/ocr_resolution.hpp"

#include <algorithm>

#include "app/endpoint_binding/endpoint_binding.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/net_guard/key_address.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Both the name looked for in the custom list and the name handed out as a choice; its identifier
// is "custom:mineru", without a hash.
constexpr std::string_view kLocalMineru = "本地 MinerU";

OcrError provider_error(std::string message) {
  return OcrError{OcrErrorKind::Provider, std::move(message)};
}

}  // namespace

std::string ocr_key_service() { return std::string(kAppIdentifier) + ".ocr-key"; }

std::expected<OcrProviderConfig, OcrError> resolve_ocr_provider_config(
    const std::filesystem::path& library_root, const OcrProvider& provider) {
  const std::string ident = ocr_provider_ident(provider);
  if (provider.kind != OcrProviderKind::Custom) {
    auto config = preset_provider_config(ident);
    if (!config) {
      return std::unexpected(provider_error(
          std::string("未知 OCR provider: ") +
          (provider.kind == OcrProviderKind::MineruSaas ? "MineruSaas" : "Mathpix")));
    }
    return std::move(*config);
  }
  auto list = load_ocr_custom_providers(library_root);
  if (!list) return std::unexpected(provider_error(std::move(list.error())));
  // Compares identifiers, not names: the choice "My OCR" finds an entry named "my-ocr", since both
  // give "custom:my-ocr".
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const OcrCustomProviderConfig& c) { return c.ident == ident; });
  if (it == list->end()) return std::unexpected(provider_error("自定义 OCR provider 未找到配置"));
  // The file may have been edited by hand since the address was saved.
  if (!key_may_travel_to(it->base_url))
    return std::unexpected(provider_error(std::string(kOcrPlainHttpRefusal)));
  return OcrProviderConfig{ident, it->base_url, it->api_format, OcrExecution::Custom};
}

std::optional<std::string> resolve_ocr_api_key(const OcrProvider& provider,
                                               std::optional<std::string_view> inline_key,
                                               CredentialStore& store) {
  // Presence decides, not content: an inline "" is returned as "" and keeps the stored key from
  // being used.
  if (inline_key) return std::string(*inline_key);
  auto stored = store.read_entry(ocr_key_service(), ocr_provider_ident(provider));
  if (!stored) return std::nullopt;  // an unreadable store runs without a key
  return std::move(*stored);
}

std::expected<void, OcrError> check_ocr_endpoint_binding(const OcrProvider& provider,
                                                         const OcrProviderConfig& config,
                                                         const std::optional<std::string>& key,
                                                         CredentialStore& store) {
  // Decided before the store is touched, so these cases pass even while the keyring cannot be
  // read.
  if (provider.kind != OcrProviderKind::Custom || !config.base_url) return {};
  std::optional<std::string_view> k;
  if (key) k = *key;
  // The account is derived from the provider and not from config.name, which keeps the binding
  // beside the key that resolve_ocr_api_key reads for the same provider.
  auto verified = verify_endpoint_binding(ocr_key_service(), ocr_provider_ident(provider),
                                          *config.base_url, k, store);
  if (!verified) return std::unexpected(provider_error(std::move(verified.error())));
  return {};
}

std::expected<void, std::string> clear_ocr_endpoint_binding(const OcrProvider& provider,
                                                            CredentialStore& store) {
  // Only the binding's account is deleted, for "My OCR" that is "custom:my-ocr.endpoint"; the key
  // under "custom:my-ocr" stays.
  auto deleted = store.delete_entry(ocr_key_service(), ocr_provider_ident(provider) + ".endpoint");
  if (!deleted) return std::unexpected(std::move(deleted.error().message));
  return {};
}

std::expected<OcrProvider, OcrError> next_untried_ocr_provider(
    const std::filesystem::path& library_root, const std::vector<OcrProvider>& tried,
    std::string_view job_provider_ident) {
  std::vector<OcrProvider> candidates = {{OcrProviderKind::MineruSaas, ""},
                                         {OcrProviderKind::Mathpix, ""}};
  // A list that fails to load counts as one without the local MinerU, so a damaged file does not
  // keep the two fixed services from being offered.
  if (auto list = load_ocr_custom_providers(library_root)) {
    const bool has_local = std::any_of(list->begin(), list->end(),
                                       [](const auto& c) { return trim(c.name) == kLocalMineru; });
    // The constant is used instead of the entry's own spelling; outer blanks do not change the
    // identifier, so the choice still resolves to "custom:mineru".
    if (has_local) candidates.push_back({OcrProviderKind::Custom, std::string(kLocalMineru)});
  }
  std::vector<std::string> tried_idents;
  for (const auto& p : tried) tried_idents.push_back(ocr_provider_ident(p));
  // The job's provider counts only when nothing is listed as tried. With Mathpix tried and a job
  // on "mineru_saas", MinerU SaaS is still offered.
  if (tried.empty()) tried_idents.emplace_back(job_provider_ident);
  for (auto& c : candidates) {
    if (std::find(tried_idents.begin(), tried_idents.end(), ocr_provider_ident(c)) ==
        tried_idents.end())
      return std::move(c);
  }
  return std::unexpected(provider_error("已尝试所有可用 OCR provider，请直接编辑或改用重新拆分"));
}

std::expected<std::vector<std::string>, std::string> list_page_candidate_ids(
    const std::filesystem::path& library_root, std::string_view job_id, std::uint32_t page_index) {
  auto pending = list_pending_candidates(library_root);
  if (!pending) return std::unexpected(coded_error_text(pending.error()));
  std::vector<std::string> ids;
  for (const CandidateQuestion& c : *pending) {
    // The origin is tested first because candidates from other imports may have none. Job ids must
    // be equal in full, so "job-1" does not pick up "job-10".
    if (c.ocr && c.ocr->job_id == job_id && c.ocr->page_index == page_index) {
      ids.push_back(c.item_id);
    }
  }
  return ids;
}

}  // namespace kovrin::app
