// The stable identifier of an OCR provider choice, the key under which its API key, the key's
// endpoint binding, custom provider entries and catalogue entries are filed; and the two text
// helpers the OCR settings share (full Unicode lower-casing, White_Space trimming).
//
//   kovrin::app::ocr_provider_ident({kovrin::app::OcrProviderKind::Custom, "My OCR"});
//   // "custom:my-ocr"; "本地MinerU" gives "custom:mineru-8a6f3212"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/ocr/ocr_records.hpp"

namespace kovrin::app {

// 32-bit FNV-1a over the bytes (offset basis 0x811c9dc5, prime 0x01000193).
std::uint32_t fnv1a32(std::string_view bytes) noexcept;

// "mineru_saas", "mathpix", or "custom:" + a slug of the name: ASCII letters lower-cased,
// digits, "-" and "_" kept, each of the five ASCII blanks a "-", everything else dropped, outer
// "-" removed. A name that lost a non-ASCII character gets "-" + its FNV-1a hash in eight hex
// digits (except the local MinerU's own name "本地 MinerU"); an empty slug becomes "mineru" or
// "unnamed" with the hash. Same choice, same identifier, everywhere; never fails.
std::string ocr_provider_ident(const OcrProvider& provider);

// Full Unicode lower-casing, locale-independent (ICU root locale).
std::string full_lower(std::string_view text);

}  // namespace kovrin::app
