/*
 * Finds picture references with one compiled pattern and turns each match into a clean path. The
 * rewriting, span and lookup functions share the same steps: decide once per text whether `%`
 * starts a comment, walk the matches from left to right, skip the commented ones and take the path
 * out. A match holds byte offsets, so it must be used with the very text it was found in.
 */
#include "app/import_images/image_refs.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

namespace {

// (?x) ignores blanks in the pattern, so the pieces can be spaced freely and real whitespace needs
// \s. The code below addresses groups by number; a new capturing group before the last would shift
// them. Options must follow the command directly, while blanks may stand before "{".
constexpr std::string_view kPattern =
    R"((?x) \\includegraphics\*? (?P<options>\[[^\]\r\n]*\])? \s* \{(?P<tex>[^}\r\n]+)\} )"
    R"(| !\[\[(?P<wiki>[^\]\r\n]+)\]\] | !\[[^\]\r\n]*\]\((?P<md>[^)\r\n]+)\) )"
    R"(| \[图片:\s*(?P<word>[^\]\r\n]+)\])";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A `%` without two hex digits after it stays: "a%2.png" is unchanged. UTF-8 is checked at the
// end, because one character may span several escapes, as in "%E4%B8%80". Decoded output is not
// scanned again, so "%2541" gives "%41".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return lossy_utf8(out);
}

}  // namespace

const ImportPattern& image_ref_regex() {
  // Compiled on the first call; the language makes this initialisation safe when threads race for
  // it.
  static const ImportPattern pattern(kPattern, "固定图片引用正则");
  return pattern;
}

std::vector<ImportPattern::Match> image_ref_matches(std::string_view text) {
  // One pass: a document may show thousands of pictures.
  return image_ref_regex().find_all(text);
}

bool has_latex_markers(std::string_view text) {
  return text.find("%%KOVRIN-META") != std::string_view::npos ||
         text.find("\\begin{") != std::string_view::npos ||
         text.find("\\includegraphics") != std::string_view::npos;
}

bool image_ref_is_commented_out(std::string_view text, std::size_t match_begin) {
  const std::string_view before = text.substr(0, std::min(match_begin, text.size()));
  const std::size_t lf = before.rfind('\n');
  const std::string_view line = lf == std::string_view::npos ? before : before.substr(lf + 1);
  const std::size_t percent = line.rfind('%');
  if (percent == std::string_view::npos) return false;
  std::size_t backslashes = 0;
  // Two backslashes are an escaped backslash, so `\\%` still opens a comment, while `\%` is a
  // literal percent sign.
  for (std::size_t i = percent; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

std::string image_ref_path(std::string_view text, const ImportPattern::Match& match) {
  std::string_view raw;
  std::size_t group = 2;
  // The alternatives exclude each other, so one of groups 2 to 5 is set; `group` keeps its number
  // for the wiki test below.
  for (; group <= 5; ++group) {
    if (match.groups[group].first != std::string_view::npos) {
      raw = match.group(text, group);
      break;
    }
  }
  // Cut before trimming, so that "pic.png |300" loses the blank in front of the bar too.
  if (group == 3) raw = raw.substr(0, raw.find('|'));
  raw = trim(raw);
  if (raw.starts_with('<')) {
    raw.remove_prefix(1);
    raw = raw.substr(0, raw.find('>'));
  } else {
    raw = raw.substr(0, raw.find(" \""));
  }
  // Decoding comes after the cuts, so an escaped ">" or quote cannot end the path, and before the
  // replacement, so "%5C" also becomes a slash.
  std::string path = percent_decode(raw);
  std::ranges::replace(path, '\\', '/');
  return path;
}

std::string normalize_image_refs_to_markdown(std::string_view text) {
  const bool latex = has_latex_markers(text);
  std::string out;
  std::size_t copied = 0;
  for (const ImportPattern::Match& m : image_ref_matches(text)) {
    const bool rewrite =
        m.groups[3].first != std::string_view::npos || m.groups[5].first != std::string_view::npos;
    // `copied` stays put for a skipped match, so its text goes out unchanged with the next append.
    if (!rewrite || (latex && image_ref_is_commented_out(text, m.begin()))) continue;
    out.append(text.substr(copied, m.begin() - copied));
    out.append("![](").append(image_ref_path(text, m)).append(")");
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<ImageRefSpan> collect_image_ref_spans(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& windows) {
  const bool latex = has_latex_markers(text);
  std::vector<ImageRefSpan> out;
  for (const ImportPattern::Match& m : image_ref_matches(text)) {
    if (latex && image_ref_is_commented_out(text, m.begin())) continue;
    ImageRefSpan span{.window = std::nullopt, .path = image_ref_path(text, m)};
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // Windows may overlap; the first in the caller's order wins.
      if (windows[i].first <= m.begin() && m.begin() < windows[i].second) {
        span.window = i;
        break;
      }
    }
    out.push_back(std::move(span));
  }
  return out;
}

std::optional<std::string_view> windows_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // `<=` allows a final empty component, as after "a/b/", which is ignored and leaves "b". The
  // result is a view into `path` and must not outlive it.
  while (at <= path.size()) {
    const std::size_t sep = path.find_first_of("/\\", at);
    const std::size_t stop = sep == std::string_view::npos ? path.size() : sep;
    const std::string_view part = path.substr(at, stop - at);
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  // Judged on the last component alone: "a/../b" gives "b", "a/.." gives none.
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool candidate_references_attachment(const std::vector<CandidateQuestion>& candidates,
                                     std::string_view reference) {
  // Without a file name the META comparison is skipped, but the texts are still searched for the
  // whole reference.
  const std::optional<std::string_view> name = windows_file_name(reference);
  for (const CandidateQuestion& c : candidates) {
    const ParsedMeta meta = parse_meta_block(c.tex);
    if (name) {
      if (auto it = meta.fields.find("media"); it != meta.fields.end() && it->second.is_list()) {
        const auto& media = std::get<std::vector<std::string>>(it->second.value);
        if (std::ranges::find(media, *name) != media.end()) return true;
      }
    }
    const bool latex = has_latex_markers(c.tex);
    for (const ImportPattern::Match& m : image_ref_matches(c.tex)) {
      if (latex && image_ref_is_commented_out(c.tex, m.begin())) continue;
      if (image_ref_path(c.tex, m) == reference) return true;
    }
  }
  return false;
}

}  // namespace kovrin::app
