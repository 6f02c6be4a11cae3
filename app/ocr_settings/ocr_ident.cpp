/*
 * Derives the stable ident under which a provider's key is stored. Built-in kinds have fixed
 * idents; a custom name is reduced to an ASCII slug, with a hash of the full name added when the
 * slug alone says too little. Changing these rules would leave stored keys under idents that are
 * no longer looked up.
 */
#include "app/ocr_settings/ocr_ident.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLocalMineruName = "本地 MinerU";

// The code point at byte `i` of valid UTF-8; advances `i`.
UChar32 next_code_point(std::string_view s, std::size_t& i) noexcept {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(s.data(), pos, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

}  // namespace

std::uint32_t fnv1a32(std::string_view bytes) noexcept {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// The root locale keeps the result independent of the user's language settings.
std::string full_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ocr_provider_ident(const OcrProvider& provider) {
  switch (provider.kind) {
    case OcrProviderKind::MineruSaas:
      return "mineru_saas";
    case OcrProviderKind::Mathpix:
      return "mathpix";
    case OcrProviderKind::Custom:
      break;
  }
  const std::string& name = provider.name;
  std::string slug;
  bool dropped_non_ascii = false;
  for (std::size_t i = 0; i < name.size();) {
    UChar32 c = next_code_point(name, i);
    // U8_NEXT gives a negative value for ill-formed bytes, which count as dropped here.
    if (c < 0 || c >= 0x80) {
      dropped_non_ascii = true;
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      // Other ASCII characters vanish without setting the flag, so "a.b" gives custom:ab with no
      // hash.
      slug.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      slug.push_back('-');
    }
  }
  // Outer dashes go, so "本地 MinerU" passes from "-mineru" to "mineru".
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();

  // The hash covers the untouched name, so "éa" and "èa" share the slug "a" but get different
  // idents.
  const std::string hash = fmt::format("{:08x}", fnv1a32(name));
  if (!slug.empty()) {
    // The local MinerU keeps its short identifier although "本地" is dropped from it.
    if (dropped_non_ascii && !(slug == "mineru" && trim(name) == kLocalMineruName))
      slug += "-" + hash;
    return "custom:" + slug;
  }
  // Nothing usable was left. "矿" gives custom:mineru- plus its hash, and an empty name gives
  // custom:unnamed-811c9dc5.
  const bool mineru =
      full_lower(name).find("mineru") != std::string::npos || name.find("矿") != std::string::npos;
  return std::string("custom:") + (mineru ? "mineru" : "unnamed") + "-" + hash;
}

}  // namespace kovrin::app
