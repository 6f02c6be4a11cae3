/*
 * Maps a short key to one fixed address by searching constant tables, then hands that address to
 * an opener supplied by the caller. The three address functions are plain look-ups that yield
 * nothing for an unknown key; the three open functions pass that result to one shared helper,
 * which reports the unknown key or runs the opener. A key never becomes part of an address; an
 * unknown one is only quoted in the error text.
 */
#include "app/account/account_pages.hpp"

#include <array>
#include <utility>

#include "app/account/maker_service.hpp"

namespace kovrin::app {
namespace {

using Page = std::pair<std::string_view, std::string_view>;

// Paths begin with a slash because the web base is put in front of them with nothing between. The
// size must match the entries: with one too few, the spare pair would have an empty key, and an
// empty action would then be found.
constexpr std::array<Page, 3> kAccountPages = {{
    {"orders", "/account?section=orders"},
    {"invoices", "/account?section=invoices"},
    {"profile", "/account?section=profile"},
}};

constexpr std::array<Page, 2> kDocPages = {{{"help", "/help"}, {"privacy", "/privacy"}}};

// These addresses are complete, so provider_key_page_url returns them without the web base.
constexpr std::array<Page, 11> kProviderKeyPages = {{
    {"openai", "https://platform.openai.com/api-keys"},
    {"anthropic", "https://console.anthropic.com/settings/keys"},
    {"gemini", "https://aistudio.google.com/apikey"},
    {"deepseek", "https://platform.deepseek.com/api_keys"},
    {"qwen", "https://help.aliyun.com/zh/model-studio/get-api-key"},
    {"zhipu", "https://open.bigmodel.cn/usercenter/apikeys"},
    {"kimi_cn", "https://platform.moonshot.cn/console/api-keys"},
    {"kimi_intl", "https://platform.moonshot.ai/console/api-keys"},
    {"milm", "https://platform.xiaomimimo.com/"},
    {"mathpix", "https://console.mathpix.com/"},
    {"mineru_saas", "https://mineru.net/apiManage/token"},
}};

// Compares exactly, so "Orders" and " orders" find nothing. The view returned points at a string
// literal and stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Page, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

std::expected<void, AppError> open_page(const UrlOpener& opener, std::optional<std::string> url,
                                        std::string_view code, std::string unknown,
                                        std::string_view failed) {
  // Without an address the opener is not called. Both failures carry the same code and message
  // key; only the detail tells them apart.
  if (!url) return std::unexpected(command_error(code, "errors.cmd.io", std::move(unknown)));
  auto opened = opener(*url);
  if (!opened)
    return std::unexpected(
        command_error(code, "errors.cmd.io", std::string(failed) + opened.error()));
  return {};
}

}  // namespace

std::optional<std::string> account_page_url(std::string_view action) {
  auto path = look_up(kAccountPages, action);
  if (!path) return std::nullopt;
  return std::string(kBuiltinWebBase) + std::string(*path);
}

std::optional<std::string> doc_page_url(std::string_view action) {
  auto path = look_up(kDocPages, action);
  if (!path) return std::nullopt;
  return std::string(kBuiltinWebBase) + std::string(*path);
}

std::optional<std::string> provider_key_page_url(std::string_view provider) {
  auto url = look_up(kProviderKeyPages, provider);
  if (!url) return std::nullopt;
  return std::string(*url);
}

std::expected<void, AppError> open_account_url(const UrlOpener& opener, const std::string& action) {
  return open_page(opener, account_page_url(action), "E-CMD-ACCOUNT-URL",
                   "未知账户链接 action：" + action, "打开账户页面失败：");
}

std::expected<void, AppError> open_doc_url(const UrlOpener& opener, const std::string& action) {
  return open_page(opener, doc_page_url(action), "E-CMD-DOC-URL", "未知文档链接 action：" + action,
                   "打开文档页面失败：");
}

std::expected<void, AppError> open_provider_key_url(const UrlOpener& opener,
                                                    const std::string& provider) {
  return open_page(opener, provider_key_page_url(provider), "E-CMD-PROVIDER-KEY-URL",
                   "未知 provider key 引导链接 action：" + provider,
                   "打开 provider key 页面失败：");
}

}  // namespace kovrin::app
