// Picture references in imported question text, in four notations: `\includegraphics{…}`,
// wiki embeds `![[…]]`, Markdown images `![…](…)` and the Word import's placeholder
// `[图片: …]`. Finding them, skipping those inside TeX comments, taking their paths out and
// rewriting the wiki and Word forms into Markdown images.
//
//   for (const ImageRefSpan& r : collect_image_ref_spans(text, {})) use(r.path);
//
// Pure functions; the compiled pattern is shared read-only by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import/candidate_records.hpp"
#include "app/import_store/pattern.hpp"

namespace kovrin::app {

// The one pattern of the four notations (groups: 1 options, 2 tex, 3 wiki, 4 md, 5 word).
const ImportPattern& image_ref_regex();

// Every match of the pattern, left to right, never overlapping.
std::vector<ImportPattern::Match> image_ref_matches(std::string_view text);

// True when `text` holds "%%KOVRIN-META", "\begin{" or "\includegraphics": only then is `%`
// a comment sign.
bool has_latex_markers(std::string_view text);

// Whether the match starting at byte `match_begin` follows an unescaped `%` on its line (only
// the last `%` before it counts; an even run of backslashes before it leaves it a comment).
bool image_ref_is_commented_out(std::string_view text, std::size_t match_begin);

// The referenced path: wiki alias dropped, trimmed, `<…>` or a Markdown title cut, percent
// escapes decoded (invalid UTF-8 becomes U+FFFD), backslashes turned into slashes.
std::string image_ref_path(std::string_view text, const ImportPattern::Match& match);

// Wiki embeds and Word placeholders outside comments become "![](path)".
std::string normalize_image_refs_to_markdown(std::string_view text);

// One reference and the first caller window [start, end) that holds its first byte.
struct ImageRefSpan {
  std::optional<std::size_t> window;
  std::string path;

  friend bool operator==(const ImageRefSpan&, const ImageRefSpan&) = default;
};

std::vector<ImageRefSpan> collect_image_ref_spans(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& windows);

// True when some candidate lists the reference's file name in META `media`, or its text holds
// a reference whose path equals `reference` exactly.
bool candidate_references_attachment(const std::vector<CandidateQuestion>& candidates,
                                     std::string_view reference);

// The last component of `path` read as a Windows path ("/" and "\" both separate; empty and
// "." components skipped); none when there is no component or the last one is "..".
std::optional<std::string_view> windows_file_name(std::string_view path);

}  // namespace kovrin::app
