// The chat models one AI provider offers, fetched from its model-list endpoint, filtered to
// chat models, and kept one day in a process-wide cache mirrored to `ai-model-list-cache.json`
// (at most 64 lists on disk, the most recently fetched).
//
//   kovrin::app::ModelListReply r = kovrin::app::list_models_cached(
//       {kovrin::app::ProviderKind::deep_seek}, key, std::nullopt, false, now, cache_path,
//       services);
//   if (r.error_kind) warn(*r.error);   // r.models may still hold the cached list
//
// Never fails as a whole: every failure is a reply with an error kind and the failure's display
// text, with the cached list of the same provider, address and key when the failure is
// transient (rate limit, network). An API key is never stored: cache entries are named by an
// HMAC-SHA-256 under a random secret of this installation kept in the credential store; nor is
// it shown: a provider that quotes it back has it scrubbed from the failure's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_error.hpp"
#include "app/ai/provider.hpp"
#include "app/ai/remote_model.hpp"
#include "app/ai_model_list/cache_records.hpp"
#include "base/credential_store.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

enum class ModelListErrorKind : std::uint8_t {
  invalid_key,
  endpoint_not_supported,
  rate_limited,
  network,
  endpoint_changed,
};

struct ModelListReply {
  std::vector<RemoteModel> models{};
  std::uint64_t fetched_at = 0;
  bool from_cache = false;
  std::optional<ModelListErrorKind> error_kind{};
  std::optional<std::string> error{};
  friend bool operator==(const ModelListReply&, const ModelListReply&) = default;
};

std::string_view model_list_error_kind_name(ModelListErrorKind kind) noexcept;

// What the listing takes from the AI settings and custom providers of a library and from the
// settings-file reader. An unset member counts as no custom provider, a settings failure
// and an empty cache file respectively.
struct ModelListServices {
  // The custom provider of the library whose ident equals `ident`, or none.
  std::function<std::optional<CustomModelEndpoint>(const std::string& library,
                                                   const std::string& ident)>
      find_custom_provider;
  // The library's `milm_endpoint` setting (empty when not set), or the loader's failure text.
  std::function<std::expected<std::string, std::string>(const std::string& library)> milm_endpoint;
  // Reads the cache file forgivingly under the label "ai_model_list": a missing file gives an
  // empty file silently, an unreadable or malformed one (deserialize_cache_file) one warning
  // and an empty file.
  std::function<CacheFile(std::string_view label, const std::filesystem::path& path)>
      read_cache_file;
  CredentialStore* store = nullptr;  // none: the system store
};

// The failure shape without fallback: no models, fetched_at = now, not from the cache.
ModelListReply model_list_error_reply(const AiError& error, std::uint64_t now);

// Lists the provider's chat models as described at the top. Blocking: may send one request
// (5-second limits). `now` is Unix seconds; `cache_file` none keeps the cache in memory only.
ModelListReply list_models_cached(const Provider& provider, std::optional<std::string_view> key,
                                  std::optional<std::string_view> library, bool force,
                                  std::uint64_t now,
                                  const std::optional<std::filesystem::path>& cache_file,
                                  const ModelListServices& services);

// The name of a list in the cache: the first 8 bytes (little-endian) of HMAC-SHA-256 under
// `secret` over ident, 0xFF, base, 0xFF, then 8 zero bytes without a key, or the u64 1 (LE)
// followed by the key's bytes exactly as given and 0xFF.
std::uint64_t model_list_cache_key(std::string_view secret, std::string_view ident,
                                   std::string_view base, std::optional<std::string_view> key);

// The installation's secret for cache keys: read from the credential store (AI key service,
// account "model-list-cache.hmac"), created from 32 random bytes when absent. When the store
// cannot be used, a secret of this process only (cached lists of other runs then do not match).
std::string model_list_cache_secret(CredentialStore& store);

// True when the model id names a chat model (no embedding, speech, image, video… model).
bool is_chat_model_id(std::string_view id);

// Writes the reply object: models, fetched_at, from_cache, error_kind, error.
void serialize_model_list_reply(json::Writer& w, const ModelListReply& reply);

// Test seam: forgets the process-wide cache and secret, so the next call loads the file again.
void reset_model_list_cache_for_test();

}  // namespace kovrin::app
