/*
 * Maps a provider to its identity text and base address, and prepares the keys and URLs that
 * requests are built from. Most of it is plain computation on the arguments. The one piece of
 * shared state is a table of address overrides behind a mutex, which cloud_base_address consults
 * before it falls back to the built-in addresses.
 */
#include "app/ai_providers/provider_table.hpp"

#include <array>
#include <mutex>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// Relies on `custom` being the last enumerator: a kind placed after it would index past the end of
// the override array.
constexpr std::size_t kKinds = static_cast<std::size_t>(ProviderKind::custom) + 1;

struct Overrides {
  std::mutex mu;
  std::array<std::optional<std::string>, kKinds> base;
};
Overrides& overrides() {
  static Overrides o;
  return o;
}

// The views refer to string literals and so stay valid. The switch has no default, which lets a
// compiler warn when a new kind is not handled.
std::optional<std::string_view> built_in_base(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::open_ai:
      return "https://api.openai.com";
    case ProviderKind::anthropic:
      return "https://api.anthropic.com";
    case ProviderKind::gemini:
      return "https://generativelanguage.googleapis.com/v1beta";
    case ProviderKind::deep_seek:
      return "https://api.deepseek.com";
    case ProviderKind::qwen:
      return "https://dashscope.aliyuncs.com/compatible-mode";
    case ProviderKind::zhipu:
      return "https://open.bigmodel.cn/api/paas/v4";
    case ProviderKind::kimi_cn:
      return "https://api.moonshot.cn";
    case ProviderKind::kimi_intl:
      return "https://api.moonshot.ai";
    case ProviderKind::mi_lm:
    case ProviderKind::ollama:
    case ProviderKind::lm_studio:
    case ProviderKind::custom:
      break;
  }
  return std::nullopt;
}

bool ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::string ai_key_service() { return std::string(kAppIdentifier) + ".ai-key"; }

// Stored data is found by this text, so changing a spelling would cut a provider off from its keys
// and bindings. Custom names that differ only in case, such as "My Provider" and "my provider",
// share one identity.
std::string provider_ident(const Provider& provider) {
  switch (provider.kind) {
    case ProviderKind::open_ai:
      return "openai";
    case ProviderKind::anthropic:
      return "anthropic";
    case ProviderKind::gemini:
      return "gemini";
    case ProviderKind::deep_seek:
      return "deepseek";
    case ProviderKind::qwen:
      return "qwen";
    case ProviderKind::zhipu:
      return "zhipu";
    case ProviderKind::kimi_cn:
      return "kimi_cn";
    case ProviderKind::kimi_intl:
      return "kimi_intl";
    case ProviderKind::mi_lm:
      return "milm";
    case ProviderKind::ollama:
      return "ollama";
    case ProviderKind::lm_studio:
      return "lm_studio";
    case ProviderKind::custom:
      break;
  }
  std::string slug;
  for (char c : provider.name) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      slug += c;
    } else if (ascii_white_space(c)) {
      slug += '-';
    }
    // Every other byte (punctuation, vertical tab, all of UTF-8 beyond ASCII) is dropped.
  }
  return "custom:" + (slug.empty() ? std::string("unnamed") : slug);
}

bool holds_control_character(std::string_view text) {
  // decode_utf8 moves `pos` forward, hence no increment. Working on code points matters: U+0085 is
  // a control character, but a byte 0x85 also occurs inside ordinary characters such as U+4E05 (E4
  // B8 85).
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(decode_utf8(text, pos))) return true;
  }
  return false;
}

std::optional<std::string> clean_api_key(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  // Trimming comes first, so a newline pasted after a key is forgiven, while one inside it makes
  // the key unusable.
  std::string_view k = trim(*key);
  if (k.empty() || holds_control_character(k)) return std::nullopt;
  return std::string(k);
}

std::string openai_compatible_url(std::string_view base, std::string_view path) {
  std::string_view b = trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string out(b);
  // The slashes are already gone, so a base ending in "/v1//" is seen as ending in "/v1" and gets
  // no second version segment.
  out += ends_with(b, "/v1") ? "/" : "/v1/";
  out += path;
  return out;
}

std::optional<std::string> cloud_base_address(ProviderKind kind) {
  {
    // The lock covers only the override lookup, and the caller gets a copy, so nothing refers to
    // the guarded table after it is released.
    auto& o = overrides();
    std::lock_guard lock(o.mu);
    if (auto& b = o.base[static_cast<std::size_t>(kind)]) return *b;
  }
  if (auto b = built_in_base(kind)) return std::string(*b);
  return std::nullopt;
}

void set_cloud_base_address_for_test(ProviderKind kind, std::optional<std::string> base) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.base[static_cast<std::size_t>(kind)] = std::move(base);
}

}  // namespace kovrin::app
