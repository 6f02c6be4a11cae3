// Rich blocks: short snippets of question text that the editor shows as PNG images, cached in
// a folder of the library. The command probes the cache first, then lets at most three renders
// run at once; Typst renders the snippet (its compile failures are remembered, budget overruns
// for 300 s), and when Typst fails or the engine setting is XeLaTeX the XeLaTeX path answers:
// it serves cached images only, since TeX is never run on such text without an isolator.
//
//   auto r = render_rich_block(fragment, template_dir, cache_dir, resources);
//   // {"pngPath":"…/typst-5-0123456789abcdef.png","warm":false} or AppError
//
// The cache folder must lie in a library's `.index` folder and the template folder in a
// library's `.templates` folder or the program's own template folder, so a caller cannot make
// the command create files or run its daily clean-up elsewhere. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/render/rich_block_error.hpp"
#include "render/typst_render.hpp"

namespace kovrin::app {

inline constexpr std::size_t kRichBlockPermits = 3;
inline constexpr std::size_t kTypstFailureCacheMax = 256;
inline constexpr std::chrono::seconds kBudgetFailureTtl{300};
inline constexpr std::chrono::seconds kRichBlockGateWait{180};
inline constexpr std::uint64_t kCacheEvictEverySecs = 86400;

struct RichBlockImage {
  std::filesystem::path png_path;
  bool cache_hit = false;
};

// A `Plain` failure is RichBlockRenderError::Failed, `Compile` TypstCompile, and `Translate`
// Unsupported (its description, with the translator's kind name beside it).
struct RichBlockFailure {
  RichBlockRenderError error;
  std::string translate_code;  // the translator's kind name, for Translate failures
};

std::uint64_t fnv1a64(std::string_view bytes);
// "typst-5-<16 hex>.png" of the fragment as received.
std::string typst_cache_file_name(std::string_view fragment);
// "<16 hex>.png" of the fragment with its raw-Typst blocks replaced.
std::string xelatex_cache_file_name(std::string_view fragment);

std::expected<std::optional<std::filesystem::path>, RichBlockFailure> probe_rich_block_cache(
    std::string_view fragment, const std::filesystem::path& cache_dir);
std::expected<RichBlockImage, RichBlockFailure> render_rich_block_typst(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);
std::expected<RichBlockImage, RichBlockFailure> render_rich_block_xelatex(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);
std::expected<RichBlockImage, RichBlockFailure> render_rich_block_with_fallback(
    std::string_view fragment, const std::filesystem::path& template_dir,
    const std::filesystem::path& cache_dir);

// Deletes the Typst cache files of versions 0 to 4 in `cache_dir`; nothing else.
void evict_stale_rich_block_cache(const std::filesystem::path& cache_dir);

// Canonical forms of the two folders, or the refusal (E-CMD-PARSE).
std::expected<std::filesystem::path, AppError> confine_rich_block_cache_dir(
    const std::filesystem::path& cache_dir);
std::expected<std::filesystem::path, AppError> confine_rich_block_template_dir(
    const std::filesystem::path& template_dir,
    const std::optional<std::filesystem::path>& resources);

// The command: {"pngPath","warm"} as compact JSON, or the application error.
std::expected<std::string, AppError> render_rich_block(
    const std::string& fragment_tex, const std::string& template_dir, const std::string& cache_dir,
    const std::optional<std::filesystem::path>& resources);

namespace rich_block_testing {
// Replaces the engine's fragment render and the clocks (empty functions restore them); forgets
// the failure cache and the last clean-up time.
using FragmentRenderer = std::function<render::RenderResult<std::string>(
    std::string markup, const std::filesystem::path&, const std::filesystem::path&)>;
void set_fragment_renderer(FragmentRenderer renderer);
void set_steady_clock(std::function<std::chrono::steady_clock::time_point()> clock);
void set_unix_clock(std::function<std::uint64_t()> clock);
void reset();
}  // namespace rich_block_testing

}  // namespace kovrin::app
