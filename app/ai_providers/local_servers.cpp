#include "app/ai_providers/local_servers.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "app/ai/model_lists.hpp"
#include "app/ai_providers/ai_http.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "app/http/secret_scrub.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheLife = std::chrono::seconds(30);
constexpr int kProbeSeconds = 3;

const AiHttpClient& ollama_client() {
  static const AiHttpClient c = build_ai_http_client(kProbeSeconds, true);
  return c;
}
const AiHttpClient& lmstudio_client() {
  static const AiHttpClient c = build_ai_http_client(kProbeSeconds, false);
  return c;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string address_of(std::optional<std::string_view> endpoint, std::string_view fallback) {
  return strip_trailing_slashes(endpoint ? *endpoint : fallback);
}

// The server root of an LM Studio address: trimmed, trailing "/" removed, one final "/v1" off.
std::string lmstudio_root(std::string_view address) {
  std::string root = strip_trailing_slashes(trim(address));
  if (ends_with(root, "/v1")) root.resize(root.size() - 3);
  return root;
}

// Probe results of the last 30 seconds, failed ones too, under their own lock (never held
// during a request).
template <class Key>
class ProbeCache {
 public:
  std::optional<LocalModelProbe> fresh(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Clock::now() - it->second.at >= kCacheLife) return std::nullopt;
    return it->second.probe;
  }
  void store(const Key& key, const LocalModelProbe& probe) {
    std::lock_guard lock(mu_);
    entries_[key] = {probe, Clock::now()};
  }
  template <class Pred>
  void forget_if(Pred pred) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return pred(e.first); });
  }

 private:
  struct Cached {
    LocalModelProbe probe;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::map<Key, Cached> entries_;
};

ProbeCache<std::string>& ollama_cache() {
  static ProbeCache<std::string> c;
  return c;
}

using LmKey = std::pair<std::string, std::optional<std::uint64_t>>;  // address, token fingerprint
ProbeCache<LmKey>& lmstudio_cache() {
  static ProbeCache<LmKey> c;
  return c;
}

struct BindingCell {
  std::mutex mu;
  std::optional<std::pair<std::string, std::uint64_t>> held;  // address, fingerprint
  Clock::time_point at;
  std::uint64_t generation = 0;
};
BindingCell& binding_cell() {
  static BindingCell c;
  return c;
}

LocalModelProbe failed(std::string address, std::string error) {
  return {.available = false, .endpoint = std::move(address), .error = std::move(error)};
}

std::string body_or_empty(const AiHttpReply& reply) {
  return reply.body_error ? std::string() : reply.body;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::uint64_t token_fingerprint(std::string_view token) {
  std::string data(trim(token));
  data.push_back(static_cast<char>(0xFF));
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b)
      m |= std::uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b)
    last |= std::uint64_t(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

LocalModelProbe probe_ollama(std::optional<std::string_view> endpoint) {
  const std::string address = address_of(endpoint, kOllamaDefaultEndpoint);
  if (auto cached = ollama_cache().fresh(address)) return *cached;
  LocalModelProbe result;
  auto sent = ollama_client().send({.method = "GET", .url = address + "/api/tags"});
  if (!sent) {
    result = failed(address, sent.error().description);
  } else if (auto tags = json::from_text(body_or_empty(*sent), kTagsResponseJson); !tags) {
    result = failed(address, "解析 /api/tags 失败：" + tags.error().text());
  } else {
    result = {.available = true, .endpoint = address};
    for (const TagModel& m : tags->models) {
      std::optional<std::string> size;
      if (m.details) size = m.details->parameter_size;
      const auto level =
          local_model_warn_level(size ? std::optional<std::string_view>(*size) : std::nullopt);
      result.models.push_back({m.name, std::move(size), level});
    }
  }
  ollama_cache().store(address, result);
  return result;
}

LocalModelProbe probe_ollama_fresh(std::optional<std::string_view> endpoint) {
  const std::string address = address_of(endpoint, kOllamaDefaultEndpoint);
  ollama_cache().forget_if([&](const std::string& a) { return !endpoint || a == address; });
  return probe_ollama(endpoint);
}

LocalModelProbe probe_lmstudio(std::optional<std::string_view> endpoint,
                               std::optional<std::string_view> token) {
  const std::string address = address_of(endpoint, kLmStudioDefaultEndpoint);
  const std::string root = lmstudio_root(address);
  std::optional<std::string> tok;
  if (token && !is_blank(*token)) tok = std::string(trim(*token));
  if (tok && holds_control_character(*tok)) {
    LocalModelProbe p = failed(address, "已保存的 API Token 含非法字符，请重新填写");
    p.error_kind = LocalModelErrorKind::auth_required;
    return p;
  }
  const LmKey key{address, tok ? std::optional(token_fingerprint(*tok)) : std::nullopt};
  if (auto cached = lmstudio_cache().fresh(key)) return *cached;
  std::vector<HttpHeader> headers;
  if (tok) headers.push_back({"Authorization", "Bearer " + *tok});
  auto auth_refused = [&] {
    LocalModelProbe p = failed(
        address,
        tok ? "LM Studio 拒绝了已保存的 API Token（无效或已被撤销），请重新填写（LM Studio → "
              "Developer → Server Settings 可查看）"
            : "LM Studio 已开启 API Token 鉴权，请填写 Token（LM Studio → Developer → Server "
              "Settings 可查看/关闭）");
    p.error_kind = LocalModelErrorKind::auth_required;
    return p;
  };

  LocalModelProbe result;
  auto v0 =
      lmstudio_client().send({.method = "GET", .url = root + "/api/v0/models", .headers = headers});
  if (!v0) {
    result = failed(address, v0.error().description);
  } else if (v0->status == 401 || v0->status == 403) {
    return auth_refused();
  } else if (auto parsed = v0->status >= 200 && v0->status <= 299
                               ? json::from_text(body_or_empty(*v0), kV0ResponseJson)
                               : std::expected<V0Response, json::Error>(std::unexpect);
             parsed) {
    std::vector<V0Entry> kept;
    for (auto& e : parsed->data) {
      if (e.type == "embeddings" || e.type == "embedding") continue;
      kept.push_back(std::move(e));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const V0Entry& a, const V0Entry& b) {
      return a.state == "loaded" && b.state != "loaded";
    });
    result = {.available = true, .endpoint = address};
    for (auto& e : kept)
      result.models.push_back({std::move(e.id), std::nullopt, LocalModelWarnLevel::none});
  } else {
    auto listed = lmstudio_client().send(
        {.method = "GET", .url = openai_compatible_url(address, "models"), .headers = headers});
    if (!listed) {
      result = failed(address, listed.error().description);
    } else if (listed->status == 401 || listed->status == 403) {
      return auth_refused();
    } else if (listed->status < 200 || listed->status > 299) {
      result = failed(address, "http status: " + std::to_string(listed->status));
    } else if (auto models = json::from_text(body_or_empty(*listed), kModelsResponseJson);
               !models) {
      result = failed(address, "解析 /v1/models 失败：" + models.error().text());
    } else {
      result = {.available = true, .endpoint = address};
      for (auto& m : models->data)
        result.models.push_back({std::move(m.id), std::nullopt, LocalModelWarnLevel::none});
    }
  }
  // The server may quote the token back (a listing of the wrong shape, a redirect).
  if (result.error && tok) *result.error = scrub_provider_text(*result.error, {*tok});
  lmstudio_cache().store(key, result);
  return result;
}

void forget_lmstudio_probe(std::optional<std::string_view> endpoint) {
  const std::string address = address_of(endpoint, kLmStudioDefaultEndpoint);
  lmstudio_cache().forget_if([&](const LmKey& k) { return !endpoint || k.first == address; });
}

std::expected<void, std::string> check_lmstudio_key_binding(
    std::optional<std::string_view> endpoint, std::optional<std::string_view> token,
    CredentialStore& store) {
  const std::string address =
      normalize_endpoint(lmstudio_root(address_of(endpoint, kLmStudioDefaultEndpoint)));
  const std::string service = ai_key_service();
  if (!token || is_blank(*token))
    return verify_endpoint_binding(service, "lm_studio", address, std::nullopt, store);
  const std::uint64_t fp = token_fingerprint(*token);
  auto& cell = binding_cell();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cell.mu);
    if (cell.held && cell.held->first == address && cell.held->second == fp &&
        Clock::now() - cell.at < kCacheLife)
      return {};
    generation = cell.generation;
  }
  auto verified = verify_endpoint_binding(service, "lm_studio", address, token, store);
  if (verified) {
    std::lock_guard lock(cell.mu);
    if (cell.generation == generation) {
      cell.held = {address, fp};
      cell.at = Clock::now();
    }
  }
  return verified;
}

void forget_lmstudio_binding_check() {
  auto& cell = binding_cell();
  std::lock_guard lock(cell.mu);
  ++cell.generation;
  cell.held.reset();
}

}  // namespace kovrin::app
