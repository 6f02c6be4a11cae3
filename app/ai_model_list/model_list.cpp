#include "app/ai_model_list/model_list.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "app/ai/model_lists.hpp"
#include "app/ai_model_list/model_fetch.hpp"
#include "app/ai_providers/ai_call.hpp"
#include "app/ai_providers/ai_http.hpp"
#include "app/ai_providers/key_check.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::ai::model_list";
constexpr std::uint64_t kFreshSeconds = 86'399;  // younger than one day
constexpr std::size_t kFileEntryLimit = 64;
constexpr std::string_view kSecretAccount = "model-list-cache.hmac";

struct CacheState {
  std::mutex mu;
  std::optional<CachedLists> lists;  // none until the first call loads it
};
CacheState& cache_state() {
  static CacheState s;
  return s;
}

struct SecretState {
  std::mutex mu;
  std::optional<std::string> secret;
};
SecretState& secret_state() {
  static SecretState s;
  return s;
}

void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

AiError unknown(std::string text) { return ai_error(AiErrorKind::Unknown, std::move(text)); }

std::optional<std::string> kept_display_name(std::optional<std::string> name) {
  if (name && is_blank(*name)) return std::nullopt;
  return name;
}

std::expected<std::vector<RemoteModel>, AiError> fetch_anthropic(const std::string& key) {
  auto body = fetch_model_listing(
      cloud_base_address(ProviderKind::anthropic).value_or("") + "/v1/models?limit=1000",
      {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, false);
  if (!body) return std::unexpected(body.error());
  auto parsed = json::from_text(*body, anthropic_models::kModelsListResponseJson);
  if (!parsed)
    return std::unexpected(unknown("解析 Anthropic /v1/models 响应失败：" + parsed.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : parsed->data) {
    if (is_blank(e.id)) continue;
    out.push_back({std::move(e.id), kept_display_name(std::move(e.display_name))});
  }
  return out;
}

std::expected<std::vector<RemoteModel>, AiError> fetch_gemini(const std::string& key) {
  auto body = fetch_model_listing(
      cloud_base_address(ProviderKind::gemini).value_or("") + "/models?pageSize=1000",
      {{"x-goog-api-key", key}}, true);
  if (!body) return std::unexpected(body.error());
  auto parsed = json::from_text(*body, gemini_models::kModelsListResponseJson);
  if (!parsed)
    return std::unexpected(unknown("解析 Gemini models 响应失败：" + parsed.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : parsed->models) {
    const auto& methods = e.supported_generation_methods;
    if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) continue;
    if (!starts_with(e.name, "models/")) continue;
    std::string id(trim(std::string_view(e.name).substr(7)));
    if (id.empty()) continue;
    out.push_back({std::move(id), kept_display_name(std::move(e.display_name))});
  }
  return out;
}

std::expected<std::vector<RemoteModel>, AiError> fetch_zhipu(const std::string& key) {
  auto body = fetch_model_listing(cloud_base_address(ProviderKind::zhipu).value_or("") + "/models",
                                  {{"Authorization", "Bearer " + key}}, false);
  if (!body) return std::unexpected(body.error());
  auto parsed = json::from_text(*body, openai_models::kModelsListResponseJson);
  if (!parsed)
    return std::unexpected(unknown("解析智谱 /models 响应失败：" + parsed.error().text()));
  std::vector<RemoteModel> out;
  for (auto& e : parsed->data)
    if (!is_blank(e.id)) out.push_back({std::move(e.id), std::nullopt});
  return out;
}

// The request of step 5; `base` is the configured address of mi_lm and custom.
std::expected<std::vector<RemoteModel>, AiError> fetch_models(const Provider& provider,
                                                              std::optional<std::string_view> key,
                                                              const std::string& base,
                                                              bool custom_openai) {
  switch (provider.kind) {
    case ProviderKind::ollama:
    case ProviderKind::lm_studio:
      return std::unexpected(unknown("本地 provider 请使用各自的探测命令，不走云端模型列表拉取"));
    case ProviderKind::custom:
      if (!custom_openai) return std::unexpected(ai_error(AiErrorKind::Unimplemented));
      break;
    default:
      break;
  }
  const std::optional<std::string> usable = clean_api_key(key);
  if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  switch (provider.kind) {
    case ProviderKind::anthropic:
      return fetch_anthropic(*usable);
    case ProviderKind::gemini:
      return fetch_gemini(*usable);
    case ProviderKind::zhipu:
      return fetch_zhipu(*usable);
    case ProviderKind::mi_lm:
    case ProviderKind::custom:
      return list_openai_compatible_models(*usable, base);
    default:
      return list_openai_compatible_models(*usable, cloud_base_address(provider.kind).value_or(""));
  }
}

struct FailureClass {
  ModelListErrorKind kind;
  bool fallback;
};

FailureClass classify(const AiError& e) {
  switch (e.kind) {
    case AiErrorKind::Unauthorized:
      return {ModelListErrorKind::invalid_key, false};
    case AiErrorKind::RateLimited:
      return {ModelListErrorKind::rate_limited, true};
    case AiErrorKind::Unimplemented:
      return {ModelListErrorKind::endpoint_not_supported, false};
    case AiErrorKind::EndpointChanged:
      return {ModelListErrorKind::endpoint_changed, false};
    case AiErrorKind::Unknown:
      if (e.text.size() >= 8 &&
          (starts_with(e.text, "HTTP 404") || starts_with(e.text, "HTTP 405")))
        return {ModelListErrorKind::endpoint_not_supported, false};
      return {ModelListErrorKind::network, true};
    default:
      return {ModelListErrorKind::network, true};
  }
}

// Writes the newest 64 lists of `lists` to the file; the caller holds the cache lock.
std::expected<void, std::string> write_cache_file(const CachedLists& lists,
                                                  const std::filesystem::path& path) {
  CachedLists copy = lists;
  if (copy.size() > kFileEntryLimit) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_age;  // fetched_at, key
    for (const auto& [k, v] : copy) by_age.emplace_back(v.fetched_at, k);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; copy.size() > kFileEntryLimit; ++i) copy.erase(by_age[i].second);
  }
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = write_file_atomic(path, serialize_cache_file(copy)); !w)
    return std::unexpected(w.error().message());
  return {};
}

}  // namespace

std::string_view model_list_error_kind_name(ModelListErrorKind kind) noexcept {
  switch (kind) {
    case ModelListErrorKind::invalid_key:
      return "invalid_key";
    case ModelListErrorKind::endpoint_not_supported:
      return "endpoint_not_supported";
    case ModelListErrorKind::rate_limited:
      return "rate_limited";
    case ModelListErrorKind::network:
      return "network";
    case ModelListErrorKind::endpoint_changed:
      return "endpoint_changed";
  }
  return "network";
}

ModelListReply model_list_error_reply(const AiError& error, std::uint64_t now) {
  return {.models = {},
          .fetched_at = now,
          .from_cache = false,
          .error_kind = classify(error).kind,
          .error = ai_error_message(error)};
}

bool is_chat_model_id(std::string_view id) {
  static constexpr std::array<std::string_view, 15> kNotChat = {
      "embedding", "tts",   "whisper",  "transcri",  "moderation", "rerank", "dall-e", "-image",
      "image-",    "audio", "realtime", "real-time", "sora",       "veo",    "aqa"};
  const std::string lowered = ascii_lower(id);
  return std::none_of(kNotChat.begin(), kNotChat.end(),
                      [&](std::string_view t) { return lowered.find(t) != std::string::npos; });
}

std::uint64_t model_list_cache_key(std::string_view secret, std::string_view ident,
                                   std::string_view base, std::optional<std::string_view> key) {
  std::string data(ident);
  data.push_back(static_cast<char>(0xFF));
  data.append(base);
  data.push_back(static_cast<char>(0xFF));
  if (!key) {
    append_u64(data, 0);
  } else {
    append_u64(data, 1);
    data.append(*key);
    data.push_back(static_cast<char>(0xFF));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(mac[i]) << (8 * i);
  return v;
}

std::string model_list_cache_secret(CredentialStore& store) {
  auto& s = secret_state();
  std::lock_guard lock(s.mu);
  if (s.secret) return *s.secret;
  const std::string service = ai_key_service();
  auto stored = store.read_entry(service, kSecretAccount);
  if (stored && *stored && (*stored)->size() == 64) {
    s.secret = **stored;
    return *s.secret;
  }
  std::string fresh = lower_hex(os_random_bytes(32));
  if (!stored) {
    log_warn(kLogTarget, "[ai::model_list] 读取模型列表缓存密钥失败，本次运行的缓存不落盘复用：" +
                             stored.error().message);
  } else if (auto w = store.write_entry(service, kSecretAccount, fresh); !w) {
    log_warn(kLogTarget, "[ai::model_list] 保存模型列表缓存密钥失败，本次运行的缓存不落盘复用：" +
                             w.error().message);
  }
  s.secret = fresh;
  return fresh;
}

ModelListReply list_models_cached(const Provider& provider, std::optional<std::string_view> key,
                                  std::optional<std::string_view> library, bool force,
                                  std::uint64_t now,
                                  const std::optional<std::filesystem::path>& cache_file,
                                  const ModelListServices& services) {
  CredentialStore& store = services.store ? *services.store : system_credential_store();
  const std::string ident = provider_ident(provider);

  // 1. The configured base address of mi_lm and custom.
  std::optional<std::string> base;
  bool custom_openai = false;
  if (provider.kind == ProviderKind::custom) {
    if (!library)
      return model_list_error_reply(unknown("Custom provider 拉取模型列表需要 lib_path"), now);
    auto found = services.find_custom_provider
                     ? services.find_custom_provider(std::string(*library), ident)
                     : std::nullopt;
    if (!found) return model_list_error_reply(unknown("未找到 Custom provider: " + ident), now);
    if (auto admitted = admit_custom_base_url(found->base_url); !admitted)
      return model_list_error_reply(admitted.error(), now);
    base = found->base_url;
    custom_openai = found->openai_compatible;
  } else if (provider.kind == ProviderKind::mi_lm) {
    if (!library)
      return model_list_error_reply(unknown("小米 MiMo 拉取模型列表需要 lib_path"), now);
    auto endpoint = services.milm_endpoint
                        ? services.milm_endpoint(std::string(*library))
                        : std::expected<std::string, std::string>(std::unexpect, "AI 设置不可用");
    if (!endpoint) return model_list_error_reply(unknown(endpoint.error()), now);
    base = configured_endpoint(*endpoint);
    if (!base) return model_list_error_reply(unknown("小米 MiMo endpoint 尚未配置"), now);
  }

  // 2. A key bound to another address is refused before the cache is looked at.
  if (base) {
    if (auto bound = verify_endpoint_binding(ai_key_service(), ident, *base, key, store); !bound)
      return model_list_error_reply(ai_error(AiErrorKind::EndpointChanged, bound.error()), now);
  }

  // 3. The entry's name.
  const std::uint64_t cache_key =
      model_list_cache_key(model_list_cache_secret(store), ident, base.value_or(""), key);

  // 4. Lookup; the lock is not held during the request.
  std::optional<CachedList> fallback;
  auto& state = cache_state();
  {
    std::lock_guard lock(state.mu);
    if (!state.lists)
      state.lists = cache_file && services.read_cache_file
                        ? services.read_cache_file("ai_model_list", *cache_file).entries
                        : CachedLists{};
    if (auto it = state.lists->find(cache_key); it != state.lists->end()) {
      const CachedList& entry = it->second;
      const std::uint64_t age = entry.fetched_at > now ? 0 : now - entry.fetched_at;
      if (!force && age <= kFreshSeconds)
        return {.models = entry.models, .fetched_at = entry.fetched_at, .from_cache = true};
      fallback = entry;
    }
  }

  // 5–7. Request, reply, chat-model filter.
  auto fetched = fetch_models(provider, key, base.value_or(""), custom_openai);
  if (!fetched) {
    // A provider may quote the key back: a listing of the wrong shape, a redirect to "…?key=…".
    const AiError error = scrub_ai_error(std::move(fetched.error()), key);
    const FailureClass c = classify(error);
    if (c.fallback && fallback)
      return {.models = std::move(fallback->models),
              .fetched_at = fallback->fetched_at,
              .from_cache = true,
              .error_kind = c.kind,
              .error = ai_error_message(error)};
    return model_list_error_reply(error, now);
  }
  std::vector<RemoteModel> models;
  for (RemoteModel& m : *fetched)
    if (is_chat_model_id(m.id)) models.push_back(std::move(m));

  // 8. Store, and mirror to the file under the same lock.
  {
    std::lock_guard lock(state.mu);
    (*state.lists)[cache_key] = CachedList{ident, base.value_or(""), models, now};
    if (cache_file) {
      if (auto w = write_cache_file(*state.lists, *cache_file); !w)
        log_warn(kLogTarget,
                 "[ai::model_list] 模型列表缓存落盘失败（继续用内存缓存）：" + w.error());
    }
  }
  return {.models = std::move(models), .fetched_at = now, .from_cache = false};
}

void serialize_model_list_reply(json::Writer& w, const ModelListReply& reply) {
  w.begin_object();
  w.key("models");
  w.begin_array();
  for (const RemoteModel& m : reply.models) serialize_remote_model(w, m);
  w.end_array();
  w.key("fetched_at");
  w.unsigned_integer(reply.fetched_at);
  w.key("from_cache");
  w.boolean(reply.from_cache);
  w.key("error_kind");
  if (reply.error_kind)
    w.string(model_list_error_kind_name(*reply.error_kind));
  else
    w.null();
  w.key("error");
  if (reply.error)
    w.string(*reply.error);
  else
    w.null();
  w.end_object();
}

void reset_model_list_cache_for_test() {
  {
    auto& s = cache_state();
    std::lock_guard lock(s.mu);
    s.lists.reset();
  }
  auto& s = secret_state();
  std::lock_guard lock(s.mu);
  s.secret.reset();
}

}  // namespace kovrin::app
