/*
 * Tests whether API keys are accepted by making a cheap request to the provider and turning the
 * answer into a value, an error or a tally. prepare_ping_context comes first, because the
 * configured endpoints are later read from the settings it leaves in PingContext. ping_key_list
 * then runs ping_provider_key per key, which looks up a custom provider by its ident and hands the
 * other kinds to check_key_by_listing_models, ending in a models listing or a local probe. Where a
 * key is bound to an address, the binding is verified before the request that carries the key.
 */
#include "app/ai_providers/key_check.hpp"

#include "app/ai_providers/ai_call.hpp"
#include "app/ai_providers/ai_http.hpp"
#include "app/ai_providers/local_servers.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_providers/secret_scrub.hpp"
#include "app/endpoint_binding/endpoint_binding.hpp"
#include "app/net_guard/key_address.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Turns an unset endpoint into "absent", so that the default address applies. The view points into
// `s`, which must outlive the check; callers pass fields of the context's settings.
std::optional<std::string_view> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// One GET on the shared short client; any 2xx is ok. A 400 counts as 401 where asked.
std::expected<void, AiError> listing(std::string url, std::vector<HttpHeader> headers,
                                     bool bad_request_is_unauthorized = false) {
  // With statuses_as_failures a refusing status arrives as a failure too, so the one branch below
  // handles both transport errors and bad statuses.
  auto reply = ai_http_short().send({.method = "GET",
                                     .url = std::move(url),
                                     .headers = std::move(headers),
                                     .body = {},
                                     .statuses_as_failures = true});
  if (!reply) {
    // The kind is tested first because the status matters only for a status failure. With the flag
    // set, 400 becomes Unauthorized, while 403 or a timeout still goes through
    // classify_http_failure.
    if (bad_request_is_unauthorized && reply.error().kind == AiHttpFailure::Kind::status &&
        reply.error().status == 400) {
      return std::unexpected(ai_error(AiErrorKind::Unauthorized));
    }
    return std::unexpected(classify_http_failure(reply.error()));
  }
  return {};
}

std::string cloud_base(ProviderKind kind) { return cloud_base_address(kind).value_or(""); }

}  // namespace

std::expected<PingContext, std::string> prepare_ping_context(
    const std::optional<std::filesystem::path>& library_root, const Provider& provider,
    const KeyCheckLookups& lookups) {
  PingContext ctx{.provider = provider};
  const ProviderKind k = provider.kind;
  // Without a library, Ollama and the cloud kinds still get a context holding just the provider;
  // Ollama is then checked at its default endpoint.
  if (!library_root) {
    if (k == ProviderKind::mi_lm) return std::unexpected(std::string("小米 MiMo ping 需 lib_path"));
    if (k == ProviderKind::lm_studio)
      return std::unexpected(std::string("LM Studio ping 需 lib_path"));
    if (k == ProviderKind::custom) {
      return std::unexpected(std::string("Custom provider ping 需 lib_path"));
    }
    return ctx;
  }
  // Dereferences library_root, so it may run only after the check above. The test for an unset
  // function matters because calling an empty std::function throws.
  auto load = [&]() -> std::expected<AiSettings, std::string> {
    if (!lookups.load_settings) return std::unexpected(std::string("AI 设置不可用"));
    return lookups.load_settings(*library_root);
  };
  if (k == ProviderKind::mi_lm || k == ProviderKind::lm_studio) {
    auto settings = load();
    if (!settings) return std::unexpected(settings.error());
    ctx.library_root = library_root;
    ctx.settings = std::move(*settings);
  } else if (k == ProviderKind::ollama) {
    ctx.library_root = library_root;
    // Unlike the two kinds above, a failed load does not end the preparation here: the defaults
    // stand in for the settings.
    ctx.settings = ai_settings_or_default(load());
  } else if (k == ProviderKind::custom) {
    ctx.library_root = library_root;
  }
  return ctx;
}

std::expected<void, AiError> fetch_openai_compatible_models(std::optional<std::string_view> key,
                                                            std::string_view base) {
  // A key that cannot be cleaned ends here, before a request is built. The cleaned copy goes into
  // the header, while scrubbing below works from the key as given.
  auto clean = clean_api_key(key);
  if (!clean) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
  auto listed =
      listing(openai_compatible_url(base, "models"), {{"Authorization", "Bearer " + *clean}});
  // A server may quote the key back, in a redirect's Location for one.
  if (!listed) return std::unexpected(scrub_ai_error(std::move(listed.error()), key));
  return {};
}

namespace {

// Each endpoint argument is read only by the case of its own kind. Errors from the direct listings
// leave here unscrubbed, so calls should go through check_key_by_listing_models.
std::expected<void, AiError> check_by_listing(const Provider& provider,
                                              std::optional<std::string_view> key,
                                              std::optional<std::string_view> ollama_endpoint,
                                              std::optional<std::string_view> milm_endpoint,
                                              std::optional<std::string_view> lmstudio_endpoint,
                                              CredentialStore& store) {
  switch (provider.kind) {
    case ProviderKind::open_ai:
    case ProviderKind::deep_seek:
    case ProviderKind::qwen:
    case ProviderKind::kimi_cn:
    case ProviderKind::kimi_intl:
      return fetch_openai_compatible_models(key, cloud_base(provider.kind));
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    // These three share the key cleaning but differ in header and path, so they cannot use the
    // OpenAI-compatible fetch.
    case ProviderKind::zhipu: {
      auto clean = clean_api_key(key);
      if (!clean) return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      const std::string base = cloud_base(provider.kind);
      if (provider.kind == ProviderKind::anthropic) {
        return listing(base + "/v1/models",
                       {{"x-api-key", *clean}, {"anthropic-version", "2023-06-01"}});
      }
      if (provider.kind == ProviderKind::gemini) {
        // The final true maps any 400 to Unauthorized, since Gemini reports an invalid key with
        // 400 rather than 401.
        return listing(base + "/models", {{"x-goog-api-key", *clean}}, true);
      }
      return listing(base + "/models", {{"Authorization", "Bearer " + *clean}});
    }
    case ProviderKind::mi_lm: {
      // There is no built-in address to fall back on, so a missing endpoint is an error of its own
      // and nothing is sent.
      const auto address = configured_endpoint(milm_endpoint);
      if (!address) {
        return std::unexpected(ai_error(AiErrorKind::Unknown, "小米 MiMo endpoint 尚未配置"));
      }
      // Must stay ahead of the fetch, which puts the key on the wire. Both use the same *address,
      // so the address verified is the address contacted.
      if (auto bound = verify_endpoint_binding(ai_key_service(), "milm", *address, key, store);
          !bound) {
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
      }
      return fetch_openai_compatible_models(key, *address);
    }
    case ProviderKind::ollama: {
      LocalModelProbe probe = probe_ollama_fresh(ollama_endpoint);
      if (probe.available) return {};
      return std::unexpected(ai_error(AiErrorKind::Network, probe.error.value_or("Ollama 未响应")));
    }
    case ProviderKind::lm_studio: {
      if (auto bound = check_lmstudio_key_binding(lmstudio_endpoint, key, store); !bound) {
        return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
      }
      // Drops the remembered probe so that the result reflects this key and not an earlier one.
      // The binding check above comes first because the probe is given the key.
      forget_lmstudio_probe(lmstudio_endpoint);
      LocalModelProbe probe = probe_lmstudio(lmstudio_endpoint, key);
      if (probe.available) return {};
      // A server that answers but wants a valid key is told apart from one that cannot be reached,
      // which is reported as Network.
      if (probe.error_kind == LocalModelErrorKind::auth_required) {
        return std::unexpected(ai_error(AiErrorKind::Unauthorized));
      }
      return std::unexpected(
          ai_error(AiErrorKind::Network, probe.error.value_or("LM Studio 未响应")));
    }
    // Custom leaves the switch and ends as Unimplemented, as would a new ProviderKind that has no
    // case here.
    case ProviderKind::custom:
      break;
  }
  return std::unexpected(ai_error(AiErrorKind::Unimplemented));
}

}  // namespace

std::expected<void, AiError> check_key_by_listing_models(
    const Provider& provider, std::optional<std::string_view> key,
    std::optional<std::string_view> ollama_endpoint, std::optional<std::string_view> milm_endpoint,
    std::optional<std::string_view> lmstudio_endpoint, CredentialStore& store) {
  auto checked =
      check_by_listing(provider, key, ollama_endpoint, milm_endpoint, lmstudio_endpoint, store);
  // The single exit for all kinds, so an error text from any case is scrubbed. The
  // OpenAI-compatible ones pass through scrubbing a second time.
  if (!checked) return std::unexpected(scrub_ai_error(std::move(checked.error()), key));
  return {};
}

std::expected<void, AiError> admit_custom_base_url(std::string_view base_url) {
  if (key_may_travel_to(base_url)) return {};
  return std::unexpected(
      ai_error(AiErrorKind::EndpointChanged, std::string(kCustomPlainHttpRefusal)));
}

std::expected<void, AiError> admit_custom_provider_key(std::string_view ident,
                                                       const CustomModelEndpoint& endpoint,
                                                       std::optional<std::string_view> key,
                                                       CredentialStore& store) {
  // The address comes first, so a plain http address on a public host is refused before the
  // credential store is consulted.
  if (auto admitted = admit_custom_base_url(endpoint.base_url); !admitted) return admitted;
  if (auto bound = verify_endpoint_binding(ai_key_service(), ident, endpoint.base_url, key, store);
      !bound) {
    return std::unexpected(ai_error(AiErrorKind::EndpointChanged, bound.error()));
  }
  // Being last, this shows only when address and binding are in order: a provider with both a
  // refused address and another format reports EndpointChanged, not Unimplemented.
  if (!endpoint.openai_compatible) return std::unexpected(ai_error(AiErrorKind::Unimplemented));
  return {};
}

std::expected<void, AiError> ping_provider_key(const PingContext& ctx,
                                               std::optional<std::string_view> key,
                                               const KeyCheckLookups& lookups,
                                               CredentialStore& store) {
  const ProviderKind k = ctx.provider.kind;
  if (k == ProviderKind::custom) {
    const std::string ident = provider_ident(ctx.provider);
    // The lookup runs for each key, so a provider edited during a long list is seen by the
    // remaining keys. An unset lookup gives the same "not found" error as an unknown ident.
    auto found = lookups.find_custom_provider
                     ? lookups.find_custom_provider(ctx.library_root.value_or(""), ident)
                     : std::nullopt;
    if (!found) {
      return std::unexpected(
          ai_error(AiErrorKind::Unknown, "未找到 Custom provider: " + ctx.provider.name));
    }
    if (auto admitted = admit_custom_provider_key(ident, *found, key, store); !admitted) {
      return admitted;
    }
    return fetch_openai_compatible_models(key, found->base_url);
  }
  const AiSettings* s = ctx.settings ? &*ctx.settings : nullptr;
  switch (k) {
    case ProviderKind::mi_lm:
      // This endpoint is passed on as stored, even when empty; configured_endpoint in
      // check_by_listing decides whether it counts as set. The two local kinds below use non_empty
      // instead.
      return check_key_by_listing_models(
          ctx.provider, key, std::nullopt,
          s ? std::optional<std::string_view>(s->milm_endpoint) : std::nullopt, std::nullopt,
          store);
    case ProviderKind::lm_studio:
      return check_key_by_listing_models(ctx.provider, key, std::nullopt, std::nullopt,
                                         s ? non_empty(s->lmstudio_endpoint) : std::nullopt, store);
    case ProviderKind::ollama:
      return check_key_by_listing_models(ctx.provider, key,
                                         s ? non_empty(s->ollama_endpoint) : std::nullopt,
                                         std::nullopt, std::nullopt, store);
    default:
      return check_key_by_listing_models(ctx.provider, key, std::nullopt, std::nullopt,
                                         std::nullopt, store);
  }
}

KeyPingSummary ping_key_list(const PingContext& ctx, const std::vector<std::string>& keys,
                             const KeyCheckLookups& lookups, CredentialStore& store,
                             std::uint64_t first_index) {
  KeyPingSummary summary;
  // Counts before checking and records exactly one outcome, so total equals passed plus the number
  // of failures. A failing key does not stop the ones after it.
  auto check = [&](std::uint64_t position, std::optional<std::string_view> key) {
    ++summary.total;
    auto r = ping_provider_key(ctx, key, lookups, store);
    if (r) {
      ++summary.passed;
    } else {
      // With first_index 5 and three keys of which the second fails, position 1 gives index 6, and
      // the summary ends with total 3, passed 2.
      summary.failures.push_back({first_index + position, std::string(ai_error_code(r.error())),
                                  ai_error_message(r.error())});
    }
  };
  // An empty list still yields total 1, from one check without a key; the loop below then does
  // nothing.
  if (keys.empty()) check(0, std::nullopt);
  for (std::size_t i = 0; i < keys.size(); ++i) check(i, keys[i]);
  return summary;
}

void serialize_key_ping_failure(json::Writer& w, const KeyPingFailure& f) {
  w.begin_object();
  w.key("index");
  w.unsigned_integer(f.index);
  w.key("code");
  w.string(f.code);
  w.key("message");
  w.string(f.message);
  w.end_object();
}

void serialize_key_ping_summary(json::Writer& w, const KeyPingSummary& s) {
  w.begin_object();
  w.key("total");
  w.unsigned_integer(s.total);
  w.key("passed");
  w.unsigned_integer(s.passed);
  w.key("failures");
  // The array is written even without failures, so readers find "failures":[] rather than a
  // missing member.
  w.begin_array();
  for (const auto& f : s.failures) serialize_key_ping_failure(w, f);
  w.end_array();
  w.end_object();
}

}  // namespace kovrin::app
