/*
 * Ties the staged pictures of an import to the candidate questions that use them. For each
 * candidate it resolves the picture references, rewrites them to "assets/" paths, updates the
 * media list in the META block and writes the bytes through the given writer. Pictures no
 * candidate claimed are then gathered on one carrier candidate so that they are not lost. Most
 * troubles do not stop the work: they are recorded in the candidate's note and error, and that
 * error's code also marks the carrier for later pictures. Single files can be attached through the
 * same helpers.
 */
#include "app/import_images/image_binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "app/import_extract/candidate_builder.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_images/image_refs.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/media_store/media_ingest.hpp"
#include "src/meta_edit.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

// Besides being reported, this code is searched for on candidates to find the carrier of unbound
// pictures, so both uses must keep the same value.
constexpr std::string_view kCode = "E-CMD-IMPORT-ASSET";

std::optional<std::string> file_name_of(std::string_view text) {
  const std::optional<std::string_view> n = windows_file_name(text);
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// Keeps the first occurrence of each text and its order: "a", "b", "a" joined with "；" gives
// "a；b".
std::string join_unique(const std::vector<std::string>& items, std::string_view sep) {
  std::vector<std::string> kept;
  for (const std::string& i : items) push_unique_name(kept, i);
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.append(sep);
    out.append(kept[i]);
  }
  return out;
}

// Drops the builder's "picture not found" lines of pictures that are bound after all.
void clean_note(CandidateQuestion& c, const StagedImageSet& set,
                const std::set<std::string>& bound_here) {
  if (!c.note) return;
  std::vector<std::string> lines;
  std::string_view rest = *c.note;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A carriage return is dropped only before a line feed, so text with CRLF line ends is matched
    // and rejoined with plain line feeds.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  // A line goes only if its picture was bound to this very candidate; a picture bound elsewhere
  // leaves the line in place. The prefix must match the wording the note was written with, or
  // nothing is removed.
  std::erase_if(lines, [&](const std::string& line) {
    return std::ranges::any_of(set.images, [&](const StagedImage& image) {
      return bound_here.contains(image.staged_name) &&
             line.starts_with("图片 " + image.reference + " 未能在 OCR");
    });
  });
  // A note left without lines becomes absent rather than an empty string, so a later error message
  // does not start with a blank line.
  if (lines.empty()) {
    c.note.reset();
    return;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  c.note = std::move(joined);
}

}  // namespace

// A missing field and a field that is not a list both read as an empty list, so callers cannot
// tell them from a list with no names.
std::vector<std::string> candidate_media_list(std::string_view tex) {
  const ParsedMeta meta = parse_meta_block(tex);
  const auto it = meta.fields.find("media");
  if (it == meta.fields.end() || !it->second.is_list()) return {};
  return std::get<std::vector<std::string>>(it->second.value);
}

// The writer is a parameter of the binding functions, so a caller can pass another one in place of
// this default.
CandidateAssetWriter default_candidate_asset_writer() {
  return [](const fs::path& root, std::string_view id, std::string_view name,
            std::string_view bytes) { return write_candidate_asset(root, id, name, bytes); };
}

void push_unique_name(std::vector<std::string>& list, std::string_view name) {
  if (!contains(list, name)) list.emplace_back(name);
}

// Replaces the whole list, so callers read the current names first and pass them back with the
// additions. The text is changed only on success; an unclosed META block is refused before any
// edit. No names at all writes "[]".
std::expected<void, std::string> set_candidate_media_list(CandidateQuestion& candidate,
                                                          const std::vector<std::string>& names) {
  if (!parse_meta_block(candidate.tex).closed) return std::unexpected("候选 META 块不完整");
  std::string value = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) value += ", ";
    value += quote_meta_scalar(names[i]);
  }
  value += "]";
  auto written = upsert_meta_field(candidate.tex, "media", value);
  if (!written) return std::unexpected(written.error());
  candidate.tex = std::move(*written);
  return {};
}

// The note grows by one entry for each call, while the error is replaced and so holds the last
// message only. Setting the error also makes this candidate eligible as the carrier.
void record_candidate_asset_error(CandidateQuestion& candidate, std::string_view message) {
  candidate.note =
      candidate.note ? *candidate.note + "\n" + std::string(message) : std::string(message);
  candidate.error = InboxError{.code = std::string(kCode),
                               .message = std::string(message),
                               .retryable = false,
                               .attempts = 1};
}

// Works in the order name check, bytes, write, META, reference, and returns at the first failure.
// Steps already done are not undone: a missing question environment is reported after the file is
// written and listed. A caller must therefore treat the text as possibly changed even on failure.
std::expected<void, std::string> attach_file_to_candidate(
    const fs::path& library_root, const StagedImageSet& set, CandidateQuestion& candidate,
    const StagedImage& image, bool insert_reference, const CandidateAssetWriter& write) {
  const std::string& name = image.staged_name;
  auto valid_name = [&]() -> std::expected<void, std::string> {
    if (auto ok = validate_media_filename(name); !ok)
      return std::unexpected(
          fmt::format("附件名 {} 非法：{}", name, media_ingest_error_display(ok.error())));
    return {};
  };
  if (auto ok = valid_name(); !ok) return ok;
  const auto bytes = set.contents.find(name);
  if (bytes == set.contents.end())
    return std::unexpected(fmt::format("附件 {} 没有可用原始字节", name));
  if (auto w = write(library_root, candidate.item_id, name, bytes->second); !w)
    return std::unexpected(fmt::format("暂存附件 {} 失败：{}", name, w.error()));

  std::vector<std::string> media = candidate_media_list(candidate.tex);
  push_unique_name(media, name);
  if (auto r = set_candidate_media_list(candidate, media); !r)
    return std::unexpected(fmt::format("写入附件 META 失败：{}", r.error()));

  if (!insert_reference) return {};
  if (auto ok = valid_name(); !ok) return ok;
  const std::string target = "assets/" + name;
  // A text that already names the target gets no second picture, so attaching the same file again
  // does not repeat the reference.
  if (candidate.tex.contains(target)) return {};
  // The picture goes just before the first end of a question environment, on a line of its own.
  const std::size_t end = candidate.tex.find("\\end{question}");
  if (end == std::string::npos)
    return std::unexpected(std::string("候选缺少 question 环境，不能安全补入 Word 图片"));
  candidate.tex.insert(end, "\n\\includegraphics{" + target + "}\n");
  return {};
}

void keep_unbound_attachment(const fs::path& library_root, const StagedImageSet& set,
                             std::vector<CandidateQuestion>& candidates, const StagedImage& image,
                             const std::vector<std::size_t>& preferred, std::string_view reason,
                             const CandidateAssetWriter& write) {
  if (candidates.empty()) return;
  // Unbound pictures of one import gather on one carrier: the one already marked wins.
  std::size_t carrier = 0;
  // The first preferred index within range comes ahead of a marked candidate. With three
  // candidates, preferred {7, 1} skips 7 and takes 1; an empty or wholly out-of-range list falls
  // through to the first marked candidate, and then to candidate 0.
  if (const auto p =
          std::ranges::find_if(preferred, [&](std::size_t i) { return i < candidates.size(); });
      p != preferred.end()) {
    carrier = *p;
  } else if (const auto marked = std::ranges::find_if(
                 candidates,
                 [](const CandidateQuestion& c) { return c.error && c.error->code == kCode; });
             marked != candidates.end()) {
    carrier = static_cast<std::size_t>(marked - candidates.begin());
  }
  CandidateQuestion& c = candidates[carrier];
  // No reference is inserted: the picture is listed in META and kept with the candidate, but its
  // place in the text is unknown. If attaching fails, the failure is joined to the reason in one
  // message.
  const auto attached = attach_file_to_candidate(library_root, set, c, image, false, write);
  const std::string message =
      attached ? std::string(reason) : fmt::format("{}；{}", reason, attached.error());
  c.lint = lint_snippet(c.tex);
  record_candidate_asset_error(c, message);
}

std::expected<void, AppError> bind_source_images_to_candidates(
    const StagedImageSet& set, const fs::path& library_root,
    std::vector<CandidateQuestion>& candidates, const CandidateAssetWriter& write) {
  // Filled across all candidates, so whether a picture is unbound can only be decided after the
  // loop has seen the last one.
  std::set<std::string> bound_anywhere;
  for (CandidateQuestion& c : candidates) {
    // A snapshot taken before any change. Later steps compare against these names, while `media`
    // is the working copy in which names are replaced and added.
    const std::vector<std::string> declared = candidate_media_list(c.tex);
    std::vector<std::string> media = declared;
    std::set<std::string> bound_here;
    std::vector<std::string> problems;
    auto bind = [&](const StagedImage& image, const std::optional<std::string>& n) {
      bound_anywhere.insert(image.staged_name);
      bound_here.insert(image.staged_name);
      // A declared original name gives way to the staged one: if "fig.png" is staged as "x1.png",
      // the list loses the first and gains the second instead of naming both.
      if (n && *n != image.staged_name) std::erase(media, *n);
      push_unique_name(media, image.staged_name);
    };

    const bool latex = has_latex_markers(c.tex);
    std::string out;
    std::size_t copied = 0;
    // The match offsets refer to the old text, so the new text is built in `out` and `c.tex` stays
    // untouched until the loop ends.
    for (const ImportPattern::Match& m : image_ref_matches(c.tex)) {
      // Only LaTeX text is tested for commented-out references. Such a reference is neither bound
      // nor reported, and stays as written.
      if (latex && image_ref_is_commented_out(c.tex, m.begin())) continue;
      const std::string path = image_ref_path(c.tex, m);
      const AttachmentLookup found = resolve_attachment_by_name(path, set.images);
      // A missing or ambiguous picture leaves `copied` where it is, so the old reference is
      // carried over unchanged with the next copied stretch. A recorded failure for that path
      // gives a more exact reason than the general text.
      if (found.kind == AttachmentLookup::Kind::Missing) {
        const auto f = set.failures.find(path);
        problems.push_back(fmt::format(
            "图片 {}：{}", path,
            f != set.failures.end() ? f->second : "原文附件清单没有这张图片，请核对原始引用"));
        continue;
      }
      if (found.kind == AttachmentLookup::Kind::Ambiguous) {
        problems.push_back(fmt::format("图片 {} 对应多张同名文件，请保留原始相对路径", path));
        continue;
      }
      bind(*found.image, file_name_of(path));
      out.append(c.tex, copied, m.begin() - copied);
      out.append("\\includegraphics");
      // Group 1 is carried over verbatim, and only when both group 1 and group 2 took part in the
      // match.
      if (m.groups[2].first != std::string_view::npos &&
          m.groups[1].first != std::string_view::npos)
        out.append(m.group(c.tex, 1));
      out.append("{assets/").append(found.image->staged_name).append("}");
      copied = m.end();
    }
    out.append(c.tex, copied);
    c.tex = std::move(out);

    // Pictures may be declared in META without being referenced in the text. They are bound by
    // file name here, or they would count as unbound below.
    for (const StagedImage& image : set.images) {
      const std::optional<std::string> n = file_name_of(image.reference);
      if (n && contains(declared, *n)) bind(image, n);
    }
    for (const auto& [reference, message] : set.failures) {
      const std::optional<std::string> n = file_name_of(reference);
      if (!n || !contains(declared, *n)) continue;
      // The reference loop may have reported this picture already; a problem text containing the
      // reference is taken as that report.
      if (std::ranges::any_of(problems,
                              [&](const std::string& p) { return p.contains(reference); }))
        continue;
      problems.push_back(fmt::format("图片 {}：{}", reference, message));
    }
    // An empty list leaves META untouched, so a candidate without pictures does not gain an empty
    // media field.
    if (!media.empty()) {
      if (parse_meta_block(c.tex).closed) {
        if (auto r = set_candidate_media_list(c, media); !r)
          problems.push_back(fmt::format("写入附件 META 失败：{}", r.error()));
      } else if (!declared.empty()) {
        problems.emplace_back("候选 META 块不完整，无法验证既有附件声明");
      }
    }
    for (const std::string& name : media) {
      if (const auto bytes = set.contents.find(name); bytes != set.contents.end()) {
        // A failed write is noted and the loop goes on, so one bad file does not keep the others
        // from being stored.
        if (auto r = write(library_root, c.item_id, name, bytes->second); !r)
          problems.push_back(fmt::format("暂存附件 {} 失败：{}", name, r.error()));
      } else if (contains(declared, name)) {
        problems.push_back(fmt::format("附件 {} 没有可用原始字节", name));
      }
    }
    // Old lines are cleaned out before new problems are added to the note, and linting waits until
    // the text has its final references and media list.
    clean_note(c, set, bound_here);
    c.lint = lint_snippet(c.tex);
    if (!problems.empty()) record_candidate_asset_error(c, join_unique(problems, "；"));
  }

  // The set sorts the staged names and drops repeats, so the names in the message come in a stable
  // order.
  std::set<std::string> unbound_set;
  for (const StagedImage& image : set.images)
    if (!bound_anywhere.contains(image.staged_name)) unbound_set.insert(image.staged_name);
  const std::vector<std::string> unbound(unbound_set.begin(), unbound_set.end());
  std::vector<std::string> carrier_problems;
  // Failures count here only if some candidate refers to them. They can call for a carrier even
  // when no picture is unbound.
  for (const auto& [reference, message] : set.failures)
    if (candidate_references_attachment(candidates, reference))
      carrier_problems.push_back(fmt::format("图片 {}：{}", reference, message));

  if ((!unbound.empty() || !carrier_problems.empty()) && !candidates.empty()) {
    // Candidates marked in the loop above count as well, so the first one with a picture problem
    // is taken before falling back to the first candidate.
    auto carrier_it = std::ranges::find_if(
        candidates, [](const CandidateQuestion& c) { return c.error && c.error->code == kCode; });
    CandidateQuestion& carrier = carrier_it != candidates.end() ? *carrier_it : candidates.front();
    std::vector<std::string> media = candidate_media_list(carrier.tex);
    for (const std::string& name : unbound) {
      push_unique_name(media, name);
      if (const auto bytes = set.contents.find(name); bytes != set.contents.end()) {
        if (auto r = write(library_root, carrier.item_id, name, bytes->second); !r)
          carrier_problems.push_back(fmt::format("暂存未绑定附件 {} 失败：{}", name, r.error()));
      }
    }
    if (!unbound.empty()) {
      std::string names;
      for (std::size_t i = 0; i < unbound.size(); ++i) names += (i ? "、" : "") + unbound[i];
      carrier_problems.push_back(fmt::format(
          "原文图片尚未绑定到生成题目：{}；请恢复明确引用后重新整理，原附件已保留。", names));
    }
    // Runs after the writes, and the list includes names whose write failed; those failures are
    // told in the carrier's message.
    if (!media.empty()) {
      if (auto r = set_candidate_media_list(carrier, media); !r)
        carrier_problems.push_back(fmt::format("写入未绑定附件 META 失败：{}", r.error()));
    }
    carrier.lint = lint_snippet(carrier.tex);
    record_candidate_asset_error(carrier, join_unique(carrier_problems, "；"));
  }

  // The only case that fails the whole call: there are pictures or failures but no candidate to
  // carry them. With nothing on either side the call succeeds.
  if (candidates.empty() && (!set.images.empty() || !set.failures.empty()))
    return std::unexpected(known_code_error(kCode, "未生成可承载附件的候选，原附件未删除"));
  return {};
}

}  // namespace kovrin::app
