/*
 * Answers requests for a web page's files from a table of brotli streams held in one blob, and
 * writes the content security policy sent with each HTML page. `serve_app_asset` turns the request
 * path into a key, tries it and then up to three fallbacks, and decompresses the first hit. In a
 * page it replaces the nonce placeholders and adds those nonces, with the page's hashes, to the
 * policy. Lookups are binary searches, so the table's entries and pages must be sorted by key in
 * byte order. Nothing is cached between calls.
 */
#include "app/embedded_assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::embedded_assets";
constexpr std::size_t kStep = 4096;

const EmbeddedAssetEntry* find_entry(const EmbeddedAssets& assets, std::string_view key) {
  auto it =
      std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                       [](const EmbeddedAssetEntry& e, std::string_view k) { return e.key < k; });
  // For a missing key the search stops at its successor or at the end, so both have to be ruled
  // out. The pointer returned leads into the table.
  if (it == assets.entries.end() || it->key != key) return nullptr;
  return &*it;
}

// Drops empty and "." segments and resolves ".." without ever climbing above the root, so a
// name can only ever be a key of the table.
std::string canonical_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The `<=` allows one last round at the very end, where an empty segment is found and dropped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    // "a/./b//../c" gives "a/c". With nothing left to remove, ".." is ignored, so "../../x" gives
    // "x".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Decimal digits only, so the value needs no escaping in the page or in the policy.
std::string fresh_nonce() { return std::to_string(random_u64()); }

// Replaces every placeholder by a nonce of its own and collects the sources.
std::string fill_nonces(std::string page, std::string_view placeholder,
                        std::vector<std::string>& sources) {
  std::size_t at = 0;
  // `placeholder` must not be empty: an empty text is found at every position and the loop would
  // never end.
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::string nonce = fresh_nonce();
    page.replace(at, placeholder.size(), nonce);
    sources.push_back("'nonce-" + nonce + "'");
    // The search resumes behind the inserted digits, so they are not scanned again.
    at += nonce.size();
  }
  return page;
}

}  // namespace

// Gives the form the table's keys have: forward slashes and a leading one. "index.html" becomes
// "/index.html" and "\css\a.css" becomes "/css/a.css". Dots are not resolved here, which is the
// work of `canonical_name`.
std::string asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) key += '/';
  for (char c : path) key += c == '\\' ? '/' : c;
  return key;
}

std::span<const unsigned char> compressed_asset(const EmbeddedAssets& assets,
                                                const EmbeddedAssetEntry& entry) noexcept {
  // The offset is widened before adding, so the sum is not formed in a narrower type. A range past
  // the end of the blob gives an empty span.
  if (std::size_t{entry.offset} + entry.size > assets.blob.size()) return {};
  return assets.blob.subspan(entry.offset, entry.size);
}

// Decodes the whole stream or returns nothing; output from a broken or truncated stream is
// dropped.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kStep> window{};
  std::size_t fed = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = nullptr;
  for (;;) {
    // Input is handed over only when the decoder asks for it: 10000 bytes go in as 4096, 4096 and
    // 1808. If it stopped for want of output room instead, `next_in` and `avail_in` still describe
    // the unread rest and must be left alone.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (fed == stream.size()) break;  // input ended before the end marker
      std::size_t chunk = std::min(kStep, stream.size() - fed);
      next_in = stream.data() + fed;
      avail_in = chunk;
      fed += chunk;
    }
    std::size_t avail_out = window.size();
    std::uint8_t* next_out = window.data();
    result = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, because the call that reports success may also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_SUCCESS) break;
  }
  // Every way out of the loop passes here, so the decoder is freed on failure too. Truncated input
  // arrives with the result still asking for more, which counts as failure.
  BrotliDecoderDestroyInstance(st);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> get_asset(const EmbeddedAssets& assets, std::string_view key) {
  const EmbeddedAssetEntry* e = find_entry(assets, key);
  if (e == nullptr) return std::nullopt;
  auto stream = compressed_asset(assets, *e);
  // Tells an entry whose range leaves the blob, for which the span is empty, from one that fits.
  if (stream.size() != e->size) return std::nullopt;
  return brotli_decode(stream);
}

std::vector<CspHash> asset_csp_hashes(const EmbeddedAssets& assets, std::string_view page_key) {
  std::vector<CspHash> out;
  // The shared script hashes go with every page, even one that has no hashes of its own in the
  // table.
  for (std::string_view s : assets.script_hashes) out.push_back({CspHashKind::Script, s});
  auto it =
      std::lower_bound(assets.pages.begin(), assets.pages.end(), page_key,
                       [](const EmbeddedPageHashes& p, std::string_view k) { return p.page < k; });
  if (it != assets.pages.end() && it->page == page_key) {
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  }
  return out;
}

// The first header of that name wins, compared without regard to ASCII case. An absent header and
// an empty one both give an empty view.
std::string_view AssetResponse::header(std::string_view name) const noexcept {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return {};
}

std::string_view asset_content_type(std::string_view name, std::string_view bytes) noexcept {
  // Leading bytes take precedence over the extension, except for names ending in ".svg", which are
  // judged by name alone.
  if (!ends_with_ci(name, ".svg")) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    // The length is spelled out because the literal starts with a zero byte: without it the text
    // would count as empty, and every file starts with an empty text.
    if (bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) || bytes.starts_with("true")) {
      return "application/font-sfnt";
    }
  }
  // Only the last segment counts, so the dot in "v1.2/readme" is not taken for an extension.
  std::string_view base =
      name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ascii_lower(base.substr(dot + 1));
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  // An unknown extension is served as HTML, whereas a name without a dot is plain bytes.
  return "text/html";
}

// Adds sources to the policy's script and style directives and keeps the rest in order.
// "default-src 'self'; script-src 'self'" with the script source "'nonce-5'" becomes "default-src
// 'self'; script-src 'self' 'nonce-5'". A directive that is missing is appended with just the new
// sources; without sources nothing is added.
std::string augment_csp(std::string_view csp, std::span<const std::string> script_sources,
                        std::span<const std::string> style_sources) {
  std::vector<std::string> directives;
  std::size_t pos = 0;
  while (pos < csp.size()) {
    std::size_t end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view d = trim(csp.substr(pos, end - pos));
    if (!d.empty()) directives.emplace_back(d);
    pos = end + 1;
  }
  auto add = [&](std::string_view name, std::span<const std::string> sources) {
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](const std::string& d) {
      // The name has to be the whole directive or be followed by a space, or "script-src-elem"
      // would pass for "script-src".
      return d == name || (d.starts_with(name) && d.size() > name.size() && d[name.size()] == ' ');
    });
    if (it == directives.end()) {
      directives.emplace_back(name);
      // Taken afresh, since the insertion may have moved the vector's elements.
      it = directives.end() - 1;
    }
    for (const auto& s : sources) {
      *it += ' ';
      *it += s;
    }
  };
  add("script-src", script_sources);
  add("style-src", style_sources);
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

AssetResponse serve_app_asset(const EmbeddedAssets& assets, std::string_view request_path,
                              std::string_view csp, std::string_view origin) {
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes before the segments are resolved, so an encoded "%2e%2e" is treated as ".." as
  // well.
  std::string name = canonical_name(percent_decode_lossy(path));
  if (name.empty()) name = "index.html";

  // "/docs/intro" is tried as "docs/intro", "docs/intro.html", "docs/intro/index.html" and at last
  // "index.html", so an unknown path gets the start page. `hit` keeps the name that succeeded,
  // because the content type and the page hashes depend on it and not on the requested name.
  std::string hit = name;
  std::optional<std::string> bytes = get_asset(assets, asset_key(hit));
  if (!bytes) {
    log_record(LogLevel::Debug, kLogTarget,
               "Asset `" + name + "` not found; fallback to " + name + ".html");
    hit = name + ".html";
    bytes = get_asset(assets, asset_key(hit));
  }
  if (!bytes) {
    log_record(LogLevel::Debug, kLogTarget,
               "Asset `" + name + "` not found; fallback to " + name + "/index.html");
    hit = name + "/index.html";
    bytes = get_asset(assets, asset_key(hit));
  }
  if (!bytes) {
    log_record(LogLevel::Debug, kLogTarget,
               "Asset `" + name + "` not found; fallback to index.html");
    hit = "index.html";
    bytes = get_asset(assets, asset_key(hit));
  }

  AssetResponse r;
  // Reached only when "index.html" could not be had either, being absent or not decodable.
  if (!bytes) {
    std::string message = "asset not found: " + name;
    log_error(kLogTarget, message);
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"},
                 {"Access-Control-Allow-Origin", std::string(origin)}};
    r.body = std::move(message);
    return r;
  }

  r.headers.emplace_back("Content-Type", std::string(asset_content_type(hit, *bytes)));
  if (hit.ends_with(".html")) {
    std::string page = lossy_utf8(*bytes);
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
    // Each placeholder gets its own nonce, and the policy must list exactly those written into
    // this page, so both are made in the same pass for every response.
    page = fill_nonces(std::move(page), kScriptNoncePlaceholder, scripts);
    page = fill_nonces(std::move(page), kStyleNoncePlaceholder, styles);
    for (const CspHash& h : asset_csp_hashes(assets, asset_key(hit))) {
      (h.kind == CspHashKind::Script ? scripts : styles).emplace_back(h.source);
    }
    r.headers.emplace_back("Content-Security-Policy", augment_csp(csp, scripts, styles));
    *bytes = std::move(page);
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.body = std::move(*bytes);
  return r;
}

}  // namespace kovrin::app
