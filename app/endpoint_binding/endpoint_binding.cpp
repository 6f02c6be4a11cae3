#include "app/endpoint_binding/endpoint_binding.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {

std::string normalize_endpoint(std::string_view endpoint) {
  std::string_view s = trim(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> configured_endpoint(std::optional<std::string_view> endpoint) {
  if (!endpoint) return std::nullopt;
  std::string address = normalize_endpoint(*endpoint);
  if (address.empty()) return std::nullopt;
  return address;
}

std::expected<void, std::string> verify_endpoint_binding(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view endpoint,
                                                         std::optional<std::string_view> key,
                                                         CredentialStore& store) {
  if (!key || is_blank(*key)) return {};
  const std::string binding_account = std::string(account) + ".endpoint";
  auto stored = store.read_entry(service, binding_account);
  if (!stored)
    return std::unexpected(fmt::format(
        "无法校验 API key 绑定的服务地址（读 keychain 失败：{}）；出于安全考虑本次调用已中止",
        stored.error().message));
  const std::string current = normalize_endpoint(endpoint);
  if (*stored) {
    const std::string bound = normalize_endpoint(**stored);
    if (bound == current) return {};
    return std::unexpected(fmt::format(
        "该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。"
        "配置 key 时绑定的地址：{}；当前配置的地址：{}。"
        "如果这是你自己改的，请到设置里重新保存一次该 provider 的 API key 以确认新地址。",
        bound, current));
  }
  if (auto w = store.write_entry(service, binding_account, current); !w)
    log_warn(
        "kovrin_local_lib::endpoint_binding",
        fmt::format("[endpoint_binding] 写入 {} 的 endpoint 绑定失败，本次放行但绑定未生效：{}",
                    account, w.error().message));
  return {};
}

}  // namespace kovrin::app
