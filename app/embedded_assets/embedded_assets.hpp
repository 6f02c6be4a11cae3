// The front end compiled into the program: a build-time table of brotli streams keyed by path,
// the content-security hashes of its scripts and pages, and the answer to a request of the
// application's own origin. Nothing here reads the disk; a damaged stream counts as missing.
//
//   const auto& assets = kovrin::app::generated::kovrin_ui_assets();
//   AssetResponse r = serve_app_asset(assets, "/library/12", configured_csp(), app_origin());
//   // r.status == 200, r.body is index.html, r.headers hold Content-Type and the policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrin::app {

struct EmbeddedAssetEntry {
  std::string_view key;  // "/assets/index-x.js"
  std::uint32_t offset;  // of the brotli stream in the blob
  std::uint32_t size;
};

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-…='"
};

struct EmbeddedPageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;
};

// The record the build generates. `entries` and `pages` are sorted by key (byte order) and
// `script_hashes` by text, which the lookups rely on.
struct EmbeddedAssets {
  std::span<const unsigned char> blob;
  std::span<const EmbeddedAssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const EmbeddedPageHashes> pages;
};

// The key of a path: "/" as separator and a leading "/" added when missing.
std::string asset_key(std::string_view path);

// The compressed stream of an entry (empty when the entry lies outside the blob).
std::span<const unsigned char> compressed_asset(const EmbeddedAssets& assets,
                                                const EmbeddedAssetEntry& entry) noexcept;

// The uncompressed bytes of the entry with exactly this key; nothing when there is none or
// its stream is damaged or cut short.
std::optional<std::string> get_asset(const EmbeddedAssets& assets, std::string_view key);

// The script hashes, then the page's own hashes (none when the page has no entry).
std::vector<CspHash> asset_csp_hashes(const EmbeddedAssets& assets, std::string_view page_key);

// Decodes a brotli stream in 4 KiB steps; nothing on a decoding error or a stream that ends
// before its end marker.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  std::string_view header(std::string_view name) const noexcept;  // "" when absent
};

// Answers a request path of the application's origin from the table. Unknown paths fall back
// to name.html, name/index.html and the entry page; pages get `csp` with the table's hashes
// (and fresh nonces for the page's placeholders) added; only a table without the entry page
// gives 500. Never reads outside the table.
AssetResponse serve_app_asset(const EmbeddedAssets& assets, std::string_view request_path,
                              std::string_view csp, std::string_view origin);

// The placeholders a page may carry where a nonce goes: each occurrence becomes a fresh random
// number, added to the policy as a nonce source.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KOVRIN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KOVRIN_STYLE_NONCE__";

// The content type of a served file: by signature (PNG, WOFF/WOFF2, TrueType), except for
// ".svg" names, else by extension; unknown extensions are "text/html".
std::string_view asset_content_type(std::string_view name, std::string_view bytes) noexcept;

// Adds nonces and hashes to a policy's script-src and style-src (a directive that is missing is
// appended). Directive order is kept.
std::string augment_csp(std::string_view csp, std::span<const std::string> script_sources,
                        std::span<const std::string> style_sources);

}  // namespace kovrin::app
