// The exact cache of OCR sources: one small JSON file per imported source file, named by the
// BLAKE3 digest of its bytes, under "<library>/.index/ocr-source-cache/", so the very same
// bytes are recognised once.
//
//   const auto fp = kovrin::app::blake3_hex(bytes);
//   auto hit = kovrin::app::read_image_exact_cache(root, fp);   // entry, none, or error text
//   kovrin::app::write_image_exact_cache(root, kovrin::app::new_image_exact_cache_entry(fp, path));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrin::app {

struct ImageExactCache {
  std::string fingerprint{};  // 64 lower-case hex digits
  std::string result_ref{};   // the source file's path as the caller gave it
  std::uint32_t pipeline_version = 1;
  std::string created_at{};  // "2026-03-07T09:05:00Z"

  friend bool operator==(const ImageExactCache&, const ImageExactCache&) = default;
};

// The standard unkeyed BLAKE3 digest of `bytes`, 64 lower-case hex digits.
std::string blake3_hex(std::string_view bytes);

// "<root>/.index/ocr-source-cache/<fingerprint>.json".
std::filesystem::path image_exact_cache_path(const std::filesystem::path& library_root,
                                             std::string_view fingerprint);

// An entry of pipeline version 1 made now (the clock seam's time, UTC).
ImageExactCache new_image_exact_cache_entry(std::string fingerprint, std::string result_ref);

// The entry; none when the file is missing, of another pipeline version, or does not parse
// (one warning: the cache can be rebuilt, and a broken file must not block its document).
// Other read failures are the error "读 source cache 失败：…".
std::expected<std::optional<ImageExactCache>, std::string> read_image_exact_cache(
    const std::filesystem::path& library_root, std::string_view fingerprint);

// Writes the entry atomically under its own fingerprint. Errors: "建 cache 目录失败：…",
// "序列化 source cache 失败：…", "写 source cache 失败：…".
std::expected<void, std::string> write_image_exact_cache(const std::filesystem::path& library_root,
                                                         const ImageExactCache& entry);

namespace internal {
// The entry of a cache file's text, or the reading error's text.
std::expected<ImageExactCache, std::string> parse_image_exact_cache(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970.
std::string utc_timestamp(std::int64_t unix_seconds);
}  // namespace internal

}  // namespace kovrin::app
