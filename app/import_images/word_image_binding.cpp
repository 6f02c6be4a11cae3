/*
 * Assigns staged pictures to question candidates in three passes. The first rewrites the
 * references it can resolve to staged names and attaches what a candidate's text, link or media
 * list names, noting the owners in `bound`. The second takes the pictures without an owner and
 * uses their source windows, attaching when exactly one candidate fits and otherwise keeping the
 * picture as an unbound attachment with a reason. The last puts staging failures on a candidate so
 * that they are not lost. Links and candidates run in parallel by index.
 */
#include "app/import_images/word_image_binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "app/import_extract/candidate_builder.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/media_store/media_ingest.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Also a marker: the last pass looks for a candidate that already carries this code.
constexpr std::string_view kCode = "E-CMD-IMPORT-ASSET";

std::string join_unique(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& i : items) push_unique_name(kept, i);
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += "；";
    out += kept[i];
  }
  return out;
}

// The candidates whose link names one of `windows`, window by window in the given order.
std::vector<std::size_t> candidates_of(const std::vector<std::size_t>& windows,
                                       const std::vector<CandidateWindowLink>& links) {
  // A window listed twice would yield its candidates twice; the caller passes windows taken from a
  // set.
  std::vector<std::size_t> out;
  for (const std::size_t w : windows)
    for (std::size_t i = 0; i < links.size(); ++i)
      if (links[i].window == w) out.push_back(i);
  return out;
}

}  // namespace

std::expected<void, AppError> bind_word_images_to_candidates(
    const fs::path& library_root, const StagedImageSet& set,
    std::vector<CandidateQuestion>& candidates, const std::vector<CandidateWindowLink>& links,
    const std::vector<ImageRefSpan>& spans, const CandidateAssetWriter& write) {
  // An empty list is refused up front because the last pass falls back to the first candidate.
  if (candidates.empty())
    return std::unexpected(known_code_error(kCode, "未生成可承载 Word 附件的候选，原附件未删除"));
  if (links.size() != candidates.size())
    return std::unexpected(known_code_error(
        kCode, fmt::format("Word 候选数 {} 与来源窗口关联数 {} 不一致，拒绝猜测图片归属",
                           candidates.size(), links.size())));

  // Staged name -> the candidates it was attached to in the first pass.
  std::map<std::string, std::vector<std::size_t>, std::less<>> bound;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    CandidateQuestion& c = candidates[i];
    std::vector<std::string> problems;
    std::vector<const StagedImage*> pictures;

    const bool latex = has_latex_markers(c.tex);
    // The text is rebuilt piece by piece: `copied` marks how far it has been taken over. A
    // reference that is not resolved leaves `copied` alone, so its original wording follows with
    // the next piece.
    std::string out;
    std::size_t copied = 0;
    for (const ImportPattern::Match& m : image_ref_matches(c.tex)) {
      if (latex && image_ref_is_commented_out(c.tex, m.begin())) continue;
      const std::string path = image_ref_path(c.tex, m);
      const AttachmentLookup found = resolve_attachment_by_name(path, set.images);
      if (found.kind == AttachmentLookup::Kind::Ambiguous) {
        problems.push_back(fmt::format("图片 {} 对应多个 Word 附件，拒绝猜测归属", path));
        continue;
      }
      if (found.kind == AttachmentLookup::Kind::Missing) {
        problems.push_back(fmt::format("图片 {} 未能在 Word 附件中找到实际文件", path));
        continue;
      }
      pictures.push_back(found.image);
      out.append(c.tex, copied, m.begin() - copied);
      out.append("\\includegraphics");
      // npos marks a group that took no part in the match. The bracketed options are kept for the
      // \includegraphics notation; the Markdown, wiki and Word forms have none.
      if (m.groups[2].first != std::string_view::npos &&
          m.groups[1].first != std::string_view::npos)
        out.append(m.group(c.tex, 1));
      out.append("{assets/").append(found.image->staged_name).append("}");
      copied = m.end();
    }
    out.append(c.tex, copied);
    // Replaced after the loop, since the match positions refer to the old text.
    c.tex = std::move(out);

    for (const std::string& name : links[i].declared_images) {
      const AttachmentLookup found = resolve_attachment_by_name(name, set.images);
      if (found.kind == AttachmentLookup::Kind::Ambiguous)
        problems.push_back(
            fmt::format("AI 明确声明的图片 {} 对应多个 Word 附件，拒绝猜测归属", name));
      else if (found.kind == AttachmentLookup::Kind::Missing)
        problems.push_back(
            fmt::format("AI 明确声明的图片 {} 未能在 Word 附件中找到实际文件", name));
      else
        pictures.push_back(found.image);
    }
    // Entries that are not staged names are passed over without a problem note.
    for (const std::string& entry : candidate_media_list(c.tex)) {
      const auto it = std::ranges::find_if(
          set.images, [&](const StagedImage& image) { return image.staged_name == entry; });
      if (it != set.images.end()) pictures.push_back(&*it);
    }

    std::set<std::string> handled;
    for (const StagedImage* picture : pictures) {
      // Compared by staged name, so two references with the same content attach once.
      if (!handled.insert(picture->staged_name).second) continue;
      if (auto r = attach_file_to_candidate(library_root, set, c, *picture, false, write); !r) {
        problems.push_back(r.error());
        continue;
      }
      // Entered after a successful attachment; a picture whose attachment failed may still be
      // taken up by the second pass.
      auto& list = bound[picture->staged_name];
      if (std::ranges::find(list, i) == list.end()) list.push_back(i);
    }
    c.lint = lint_snippet(c.tex);
    if (!problems.empty()) record_candidate_asset_error(c, join_unique(problems));
  }

  std::map<std::string, std::vector<std::optional<std::size_t>>, std::less<>> anchors;
  // A span without a window keeps its empty optional, which later tells a picture anchored outside
  // the windows from one with no anchor.
  for (const ImageRefSpan& span : spans) anchors[span.path].push_back(span.window);

  for (const StagedImage& image : set.images) {
    const std::string& name = image.staged_name;
    if (const auto it = bound.find(name); it != bound.end() && !it->second.empty()) {
      // With two or more owners the picture stays attached, but each of them gets a note for
      // manual checking.
      if (it->second.size() >= 2)
        for (const std::size_t k : it->second)
          record_candidate_asset_error(
              candidates[k],
              fmt::format("图片 {} 被 AI 明确关联到多个候选，保留人工审核以避免错误复用", name));
      continue;
    }
    // Anchors are kept under the original reference, not the staged name.
    const auto found = anchors.find(image.reference);
    const std::vector<std::optional<std::size_t>> none;
    const auto& list = found != anchors.end() ? found->second : none;
    // A set, so a picture that occurs twice in window 2 counts as one window rather than as
    // several.
    std::set<std::size_t> window_set;
    bool all_windowed = true;
    for (const auto& w : list) {
      if (w)
        window_set.insert(*w);
      else
        all_windowed = false;
    }
    const std::vector<std::size_t> windows(window_set.begin(), window_set.end());
    const std::vector<std::size_t> preferred = candidates_of(windows, links);

    std::string reason;
    if (list.empty()) {
      reason = fmt::format("Word 图片 {} 没有可验证的 OOXML 源窗口锚点", name);
    } else if (!all_windowed) {
      reason = fmt::format("Word 图片 {} 的源锚点不属于实际 Mimo 窗口", name);
    } else if (windows.size() >= 2) {
      reason = fmt::format("Word 图片 {} 出现在多个源窗口，拒绝猜测归属", name);
    } else if (preferred.size() != 1) {
      reason =
          fmt::format("Word 图片 {} 的源窗口产出 {} 个候选，拒绝猜测归属", name, preferred.size());
    } else {
      const std::size_t k = preferred.front();
      if (auto r = attach_file_to_candidate(library_root, set, candidates[k], image, true, write);
          r) {
        // The attachment works on the candidate itself, so its lint is computed again.
        candidates[k].lint = lint_snippet(candidates[k].tex);
      } else {
        keep_unbound_attachment(library_root, set, candidates, image, {k}, r.error(), write);
      }
      continue;
    }
    keep_unbound_attachment(library_root, set, candidates, image, preferred, reason, write);
  }

  for (const auto& [reference, message] : set.failures) {
    std::vector<std::size_t> preferred;
    if (const auto found = anchors.find(reference); found != anchors.end())
      for (const auto& w : found->second)
        if (w)
          for (std::size_t i = 0; i < links.size(); ++i)
            if (links[i].window == *w) preferred.push_back(i);
    CandidateQuestion* carrier = nullptr;
    // Carrier by preference: a candidate of a window the reference is anchored in, else the first
    // one already bearing this error code, else the first of all.
    if (!preferred.empty()) {
      carrier = &candidates[preferred.front()];
    } else {
      const auto it = std::ranges::find_if(
          candidates, [](const CandidateQuestion& c) { return c.error && c.error->code == kCode; });
      carrier = it != candidates.end() ? &*it : &candidates.front();
    }
    record_candidate_asset_error(*carrier, fmt::format("图片 {}：{}", reference, message));
  }
  return {};
}

}  // namespace kovrin::app
