// The account, help and provider-key pages: a short key chosen by the interface maps to one
// fixed https address, which the window shell's opener shows in the system browser.
//
//   open_account_url(opener, "orders");   // https://www.kovrin.cn/account?section=orders
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/login/login_flow.hpp"

namespace kovrin::app {

// The address of each key; none for an unknown key (compared exactly).
std::optional<std::string> account_page_url(std::string_view action);
std::optional<std::string> doc_page_url(std::string_view action);
std::optional<std::string> provider_key_page_url(std::string_view provider);

std::expected<void, AppError> open_account_url(const UrlOpener& opener, const std::string& action);
std::expected<void, AppError> open_doc_url(const UrlOpener& opener, const std::string& action);
std::expected<void, AppError> open_provider_key_url(const UrlOpener& opener,
                                                    const std::string& provider);

}  // namespace kovrin::app
