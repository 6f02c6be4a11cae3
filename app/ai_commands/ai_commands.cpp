#include "app/ai_commands/ai_commands.hpp"

#include <exception>
#include <future>
#include <thread>

#include "app/ai/ai_error.hpp"
#include "app/ai_model_list/model_fetch.hpp"
#include "app/ai_providers/ai_call.hpp"
#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/local_servers.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::ai::commands";

std::expected<AiSettings, std::string> settings_of(const AiCommandServices& s,
                                                   const std::string& library) {
  if (!s.load_ai_settings) return std::unexpected(std::string("AI 设置不可用"));
  return s.load_ai_settings(library);
}

CredentialStore& store_of(const AiCommandServices& s) {
  return s.store ? *s.store : system_credential_store();
}

std::optional<std::string_view> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// One GET whose 2xx reply is the success; the body is not looked at.
std::expected<void, AiError> check_listing(std::string url, std::vector<HttpHeader> headers,
                                           bool bad_request_is_bad_key) {
  auto reply = send_model_listing(std::move(url), std::move(headers), bad_request_is_bad_key);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, AiError> check_openai_compatible(std::string_view base,
                                                     std::optional<std::string_view> key) {
  auto usable = clean_api_key(key);
  if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  return check_listing(openai_compatible_url(base, "models"),
                       {{"Authorization", "Bearer " + *usable}}, false);
}

}  // namespace

std::expected<void, AppError> run_blocking_task(
    std::string_view label, const std::function<std::expected<void, AppError>()>& work) {
  std::packaged_task<std::expected<void, AppError>()> task(work);
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  try {
    return result.get();
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         std::string(label) + "后台任务异常终止：" + e.what()));
  } catch (...) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         std::string(label) + "后台任务异常终止：unknown panic"));
  }
}

std::expected<void, AppError> ai_set_key(const Provider& provider, std::string_view key,
                                         const AiCommandServices& services) {
  return run_blocking_task("保存 AI key",
                           [&] { return save_ai_key_pool(provider, key, store_of(services)); });
}

std::expected<void, AppError> ai_clear_key(const Provider& provider,
                                           const AiCommandServices& services) {
  return run_blocking_task("清除 AI key",
                           [&] { return remove_ai_key(provider, store_of(services)); });
}

std::expected<KeyCommandContext, AppError> prepare_key_command_context(const Provider& provider,
                                                          std::optional<std::string_view> lib_path,
                                                          const AiCommandServices& services) {
  KeyCommandContext ctx{provider, std::nullopt, std::nullopt};
  auto need_root = [&](const char* refusal) -> std::expected<std::string, AppError> {
    if (!lib_path) return std::unexpected(app_error_from_message(refusal));
    return std::string(*lib_path);
  };
  switch (provider.kind) {
    case ProviderKind::mi_lm:
    case ProviderKind::lm_studio: {
      auto root = need_root(provider.kind == ProviderKind::mi_lm ? "小米 MiMo ping 需 lib_path"
                                                                 : "LM Studio ping 需 lib_path");
      if (!root) return std::unexpected(root.error());
      auto settings = settings_of(services, *root);
      if (!settings) return std::unexpected(app_error_from_message(settings.error()));
      ctx.settings = std::move(*settings);
      ctx.library = std::move(*root);
      break;
    }
    case ProviderKind::custom: {
      auto root = need_root("Custom provider ping 需 lib_path");
      if (!root) return std::unexpected(root.error());
      ctx.library = std::move(*root);
      break;
    }
    case ProviderKind::ollama:
      if (lib_path) {
        auto settings = settings_of(services, std::string(*lib_path));
        if (!settings) {
          log_warn("kovrin_local_lib::ai::consent",
                   "[ai::consent] 读设置失败，UI 层用默认渲染：" + settings.error());
          ctx.settings = AiSettings{};
        } else {
          ctx.settings = std::move(*settings);
        }
      }
      break;
    default:
      break;
  }
  return ctx;
}

std::expected<void, AiError> check_provider_key(const KeyCommandContext& ctx,
                                               std::optional<std::string_view> key,
                                               const AiCommandServices& services) {
  CredentialStore& store = store_of(services);
  const Provider& provider = ctx.provider;
  switch (provider.kind) {
    case ProviderKind::anthropic: {
      auto usable = clean_api_key(key);
      if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      return check_listing(cloud_base_address(provider.kind).value_or("") + "/v1/models",
                           {{"x-api-key", *usable}, {"anthropic-version", "2023-06-01"}}, false);
    }
    case ProviderKind::gemini: {
      auto usable = clean_api_key(key);
      if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      return check_listing(cloud_base_address(provider.kind).value_or("") + "/models",
                           {{"x-goog-api-key", *usable}}, true);
    }
    case ProviderKind::zhipu: {
      auto usable = clean_api_key(key);
      if (!usable) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      return check_listing(cloud_base_address(provider.kind).value_or("") + "/models",
                           {{"Authorization", "Bearer " + *usable}}, false);
    }
    case ProviderKind::mi_lm: {
      const std::string endpoint =
          strip_trailing_slashes(trim(ctx.settings ? ctx.settings->milm_endpoint : ""));
      if (endpoint.empty())
        return std::unexpected(ai_error(AiErrorKind::Unknown, "小米 MiMo endpoint 尚未配置"));
      if (auto b = verify_endpoint_binding(ai_key_service(), "milm", endpoint, key, store); !b)
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, b.error()));
      return check_openai_compatible(endpoint, key);
    }
    case ProviderKind::ollama: {
      const auto endpoint =
          ctx.settings ? non_empty(std::string_view(ctx.settings->ollama_endpoint)) : std::nullopt;
      LocalModelProbe p = probe_ollama_fresh(endpoint);
      if (p.available) return {};
      return std::unexpected(ai_error(AiErrorKind::Network, p.error.value_or("Ollama 未响应")));
    }
    case ProviderKind::lm_studio: {
      const auto endpoint = ctx.settings
                                ? non_empty(std::string_view(ctx.settings->lmstudio_endpoint))
                                : std::nullopt;
      if (auto b = check_lmstudio_key_binding(endpoint, key, store); !b)
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, b.error()));
      forget_lmstudio_probe(endpoint);
      LocalModelProbe p = probe_lmstudio(endpoint, key);
      if (p.available) return {};
      if (p.error_kind == LocalModelErrorKind::auth_required)
        return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      return std::unexpected(ai_error(AiErrorKind::Network, p.error.value_or("LM Studio 未响应")));
    }
    case ProviderKind::custom: {
      const std::string ident = provider_ident(provider);
      auto found = services.find_custom_provider
                       ? services.find_custom_provider(ctx.library.value_or(""), ident)
                       : std::nullopt;
      if (!found)
        return std::unexpected(
            ai_error(AiErrorKind::Unknown, "未找到 Custom provider: " + provider.name));
      if (auto b = verify_endpoint_binding(ai_key_service(), ident, found->base_url, key, store);
          !b)
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, b.error()));
      if (!found->openai_compatible) return std::unexpected(ai_error(AiErrorKind::Unimplemented));
      return check_openai_compatible(found->base_url, key);
    }
    default:
      return check_openai_compatible(cloud_base_address(provider.kind).value_or(""), key);
  }
}

std::expected<void, AppError> ai_ping_key(std::optional<std::string_view> lib_path,
                                          const Provider& provider,
                                          std::optional<std::string_view> inline_key,
                                          const AiCommandServices& services) {
  std::optional<std::string> key;
  if (inline_key && !is_blank(*inline_key)) {
    key = std::string(trim(*inline_key));
  } else {
    auto first = first_pool_key(provider, store_of(services));
    if (!first) return std::unexpected(app_error_from_message(first.error()));
    key = std::move(*first);
  }
  auto ctx = prepare_key_command_context(provider, lib_path, services);
  if (!ctx) return std::unexpected(ctx.error());
  auto checked = check_provider_key(*ctx, key, services);
  if (!checked) return std::unexpected(app_error_from_ai_error(checked.error()));
  return {};
}

std::expected<KeyPoolPingReply, AppError> ai_ping_key_pool(
    std::optional<std::string_view> lib_path, const Provider& provider,
    const std::optional<std::vector<std::string>>& inline_keys, const AiCommandServices& services) {
  KeyList keys;
  if (inline_keys) keys = normalized_keys(*inline_keys);
  if (keys.empty()) {
    auto pool = load_ai_key_pool_locked(provider, store_of(services));
    if (!pool) return std::unexpected(app_error_from_message(pool.error()));
    if (*pool) keys = std::move(**pool);
  }
  auto ctx = prepare_key_command_context(provider, lib_path, services);
  if (!ctx) return std::unexpected(ctx.error());
  KeyPoolPingReply reply;
  auto one = [&](std::optional<std::string_view> key) {
    ++reply.total;
    auto checked = check_provider_key(*ctx, key, services);
    if (checked) {
      ++reply.passed;
    } else {
      reply.failures.push_back({reply.total, std::string(ai_error_code(checked.error())),
                                ai_error_message(checked.error())});
    }
  };
  if (keys.empty()) one(std::nullopt);
  for (const std::string& k : keys) one(k);
  return reply;
}

LocalModelProbe ai_detect_ollama(std::optional<std::string_view> endpoint, bool force) {
  endpoint = non_empty(endpoint);
  return force ? probe_ollama_fresh(endpoint) : probe_ollama(endpoint);
}

LocalModelProbe ai_detect_lmstudio(std::optional<std::string_view> endpoint, bool force,
                                   const AiCommandServices& services) {
  endpoint = non_empty(endpoint);
  CredentialStore& store = store_of(services);
  std::optional<std::string> token;
  bool read_failed = false;
  if (auto first = first_pool_key({ProviderKind::lm_studio}, store); !first) {
    log_warn(kLogTarget, "[ai::commands] 读 LM Studio Token 失败，按未配置探测：" + first.error());
    read_failed = true;
  } else {
    token = std::move(*first);
  }
  if (auto bound = check_lmstudio_key_binding(endpoint, token, store); !bound) {
    LocalModelProbe p{
        .available = false,
        .endpoint = strip_trailing_slashes(endpoint ? *endpoint : kLmStudioDefaultEndpoint),
        .error = bound.error()};
    p.error_kind = starts_with(bound.error(), "无法校验 API key 绑定的服务地址")
                       ? LocalModelErrorKind::keychain_unavailable
                       : LocalModelErrorKind::endpoint_changed;
    return p;
  }
  if (force) forget_lmstudio_probe(endpoint);
  LocalModelProbe p = probe_lmstudio(endpoint, token);
  if (read_failed && p.error_kind == LocalModelErrorKind::auth_required) {
    p.error_kind = LocalModelErrorKind::keychain_unavailable;
    p.error = "无法读取已保存的 LM Studio Token（系统钥匙串不可用或已锁定），请解锁后重新探测";
  }
  return p;
}

ModelListReply ai_list_models(std::optional<std::string_view> lib_path, const Provider& provider,
                              std::optional<bool> force, const AiCommandServices& services) {
  CredentialStore& store = store_of(services);
  std::optional<std::filesystem::path> cache_file;
  auto dir = services.config_dir ? services.config_dir() : app_config_dir();
  if (dir) cache_file = *dir / "ai-model-list-cache.json";
  std::optional<std::string> key;
  if (auto first = first_pool_key(provider, store); !first)
    log_warn(kLogTarget, "[ai::commands] 读 key 失败，模型列表按无凭据拉取：" + first.error(),
             {{"provider", provider_ident(provider)}});
  else
    key = std::move(*first);
  const std::int64_t clock =
      services.now ? static_cast<std::int64_t>(services.now()) : clock_now_unix_seconds();
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);

  ModelListServices list_services;
  list_services.store = &store;
  list_services.find_custom_provider = services.find_custom_provider;
  list_services.read_cache_file = services.read_cache_file;
  list_services.milm_endpoint =
      [&services](const std::string& library) -> std::expected<std::string, std::string> {
    auto settings = settings_of(services, library);
    if (!settings) return std::unexpected(settings.error());
    return settings->milm_endpoint;
  };
  return list_models_cached(provider, key, lib_path, force.value_or(false), now, cache_file,
                            list_services);
}

void serialize_key_pool_ping_failure(json::Writer& w, const KeyPoolPingFailure& failure) {
  w.begin_object();
  w.key("index");
  w.unsigned_integer(failure.index);
  w.key("code");
  w.string(failure.code);
  w.key("message");
  w.string(failure.message);
  w.end_object();
}

void serialize_key_pool_ping_reply(json::Writer& w, const KeyPoolPingReply& reply) {
  w.begin_object();
  w.key("total");
  w.unsigned_integer(reply.total);
  w.key("passed");
  w.unsigned_integer(reply.passed);
  w.key("failures");
  w.begin_array();
  for (const auto& f : reply.failures) serialize_key_pool_ping_failure(w, f);
  w.end_array();
  w.end_object();
}

}  // namespace kovrin::app
