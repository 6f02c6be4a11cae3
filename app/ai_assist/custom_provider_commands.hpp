// The commands over a library's custom AI providers: list, add-or-replace, delete (with the
// provider's stored keys and endpoint binding).
//
//   auto stored = kovrin::app::ai_custom_upsert(root, config);   // ident derived from the name
//   if (!stored) show(stored.error());   // E-CMD-IO "Custom provider model 不能为空", …
//
// A change reads the list with the strict reader, so a list file that cannot be read or parsed
// stops the change and is never replaced by a shorter list. Names whose slugs coincide (two
// names made only of Chinese characters both give "custom:unnamed") would share one identity,
// and with it one key pool and one binding: an upsert whose identity already belongs to an
// entry of another name is refused instead. Failures are E-CMD-IO application errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_usage/custom_provider.hpp"
#include "app/error/app_error.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// The list as the forgiving loader gives it (empty for a missing or unreadable file).
std::vector<CustomProviderConfig> ai_custom_list(const std::filesystem::path& library_root);

// Name and model trimmed, base address trimmed and stripped of trailing "/", the sent ident
// replaced by the derived one; the first entry of that ident is replaced in place (same name
// only), else the entry is appended. Refusals: "Custom provider name 不能为空",
// "Custom provider baseURL 不能为空", "Custom provider baseURL 必须以 http:// 或 https:// 开头",
// "Custom provider model 不能为空", "已有自定义服务「<other name>」，…" (the identity belongs to
// an entry of another name: why, and what to change), and the reader's and the save's texts.
// Keys and binding are not touched.
std::expected<CustomProviderConfig, AppError> ai_custom_upsert(
    const std::filesystem::path& library_root, CustomProviderConfig config);

// Removes every entry of `ident` (exact match), then clears the identity's keys and binding
// (failures there are only logged). "未找到 ident=<ident> 的 Custom provider" when none.
std::expected<void, AppError> ai_custom_delete(const std::filesystem::path& library_root,
                                               std::string_view ident,
                                               CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
