#include "app/ocr_jobs/page_group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "app/ocr_jobs/ocr_clock.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStageLogTarget = "kovrin_local_lib::ocr::pipeline::stage";

std::string compact_text_object(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("text");
  w.string(text);
  w.end_object();
  return out;
}

}  // namespace

std::string ocr_candidate_item_id(std::string_view job_id, std::uint32_t page_index,
                                  std::uint32_t question_index) {
  return fmt::format("ocr-{}-p{}-q{}", job_id, page_index, question_index);
}

std::vector<ImageStagingFailure> stage_candidate_images(
    const CandidateStagingStore& store, const std::vector<CandidateImageRefs>& refs,
    const std::vector<LoadedCacheImage>& images) {
  std::vector<ImageStagingFailure> failures;
  for (const auto& ref : refs) {
    for (const auto& name : ref.image_names) {
      auto it = std::find_if(images.begin(), images.end(),
                             [&](const LoadedCacheImage& i) { return i.name == name; });
      if (it == images.end()) continue;
      if (auto w = store.write_candidate_asset(ref.item_id, name, it->bytes); !w) {
        log_warn(kStageLogTarget, "[ocr::pipeline] 候选图片暂存失败：" + w.error(),
                 {{"item_id", ref.item_id}, {"name", name}});
        failures.push_back({ref.item_id, name});
      }
    }
  }
  return failures;
}

void note_failed_image_staging(std::vector<CandidateQuestion>& candidates,
                               const std::vector<ImageStagingFailure>& failures) {
  for (const auto& f : failures) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const CandidateQuestion& c) { return c.item_id == f.item_id; });
    if (it == candidates.end()) continue;
    std::string note = fmt::format(
        "图片 {0} 暂存失败，正文中的 \\includegraphics{{assets/{0}}} "
        "引用暂时指向不存在的文件，请人工核查原始文档或重新识别",
        f.image_name);
    if (it->note)
      *it->note += "\n" + note;
    else
      it->note = std::move(note);
  }
}

std::expected<std::vector<std::string>, AppError> stage_ocr_page_group(
    const OcrRunContext& ctx, const OcrPageGroupWork& work, const CandidateStagingStore& store) {
  std::optional<PoisonMutex<std::monostate>::Guard> held;
  if (ctx.import_gate) {
    auto g = ctx.import_gate->lock();
    if (!g) return std::unexpected(lock_poisoned_error(std::move(g.error())));
    held.emplace(std::move(*g));
  }
  std::vector<std::string> ids;
  for (const auto& c : work.candidates) ids.push_back(c.candidate.item_id);
  std::vector<std::string> new_ids;
  for (const auto& id : ids)
    if (store.first_missing_candidate_dir({id}))
      if (std::find(new_ids.begin(), new_ids.end(), id) == new_ids.end()) new_ids.push_back(id);

  auto staged = [&]() -> std::expected<void, std::string> {
    std::vector<CandidateImageRefs> refs;
    std::set<std::string> wanted;
    for (const auto& c : work.candidates) {
      if (c.image_names.empty()) continue;
      refs.push_back({c.candidate.item_id, c.image_names});
      wanted.insert(c.image_names.begin(), c.image_names.end());
    }
    std::vector<LoadedCacheImage> images;
    std::set<std::string> found;
    for (const auto& entry : ctx.cache_images) {
      if (!wanted.contains(entry.name)) continue;
      auto bytes = read_file_bytes(entry.path);
      if (!bytes)
        return std::unexpected("读取 OCR 页缓存图片失败：" + errno_text(bytes.error().value()));
      images.push_back({entry.source_path, entry.name, std::move(*bytes)});
      found.insert(entry.name);
    }
    if (found.size() != wanted.size()) {
      std::string list = "[";
      for (const auto& name : wanted) {
        if (found.contains(name)) continue;
        if (list.size() > 1) list += ", ";
        list += debug_quoted(name, is_control, BadUtf8::keep);
      }
      list += "]";
      return std::unexpected(fmt::format("OCR 页缓存缺少候选引用的图片 {}，需重新 OCR", list));
    }
    const std::string raw = compact_text_object(work.text);
    for (const auto& c : work.candidates) {
      const std::string& id = c.candidate.item_id;
      if (auto w = store.write_candidate_artifact(id, "ocr_raw.json", raw); !w) return w;
      if (auto w = store.write_candidate_artifact(id, "seam-key.txt", c.seam_key); !w) return w;
      if (auto w = store.write_candidate_artifact(
              id, fmt::format("windows/{}.json", c.window_index), c.window_json);
          !w)
        return w;
    }
    auto failures = stage_candidate_images(store, refs, images);
    if (!failures.empty()) {
      std::string list = "[";
      for (const auto& f : failures) {
        if (list.size() > 1) list += ", ";
        list += "(" + debug_quoted(f.item_id, is_control, BadUtf8::keep) + ", " +
                debug_quoted(f.image_name, is_control, BadUtf8::keep) + ")";
      }
      return std::unexpected("候选图片暂存失败：" + list + "]");
    }
    for (const auto& c : work.candidates)
      if (auto s = store.save_candidate(c.candidate); !s) return s;
    return {};
  }();
  if (!staged) {
    for (const auto& id : new_ids)
      if (auto d = store.delete_candidate(id); !d)
        log_warn(kStageLogTarget, "[ocr::pipeline] 页组暂存失败后的候选清理失败：" + d.error(),
                 {{"item_id", id}});
    return std::unexpected(ocr_failed_coded_error("E-CMD-OCR-STAGE", staged.error()));
  }
  std::vector<CandidateQuestion> copies;
  for (const auto& c : work.candidates) copies.push_back(c.candidate);
  store.emit_staged_events(std::move(copies));
  return ids;
}

std::expected<void, std::string> clean_interrupted_page_group_candidates(
    const ImportGateLock& gate, const fs::path& library_root, std::string_view job_id,
    const std::vector<std::uint32_t>& page_indices) {
  std::optional<PoisonMutex<std::monostate>::Guard> held;
  if (gate) {
    auto g = gate->lock();
    if (!g)
      return std::unexpected("获取导入互斥锁失败：" +
                             fmt_app_error(lock_poisoned_error(std::move(g.error()))));
    held.emplace(std::move(*g));
  }
  const fs::path pending = library_root / ".pending-import";
  std::error_code ec;
  fs::directory_iterator it(pending, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected("读取 OCR 页组暂存目录失败：" + ec.message());
  }
  std::vector<std::string> prefixes;
  for (auto page : page_indices) prefixes.push_back(fmt::format("ocr-{}-p{}-q", job_id, page));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("读取 OCR 页组暂存条目失败：" + ec.message());
    // Never followed: a link to a folder elsewhere is not ours to empty.
    auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected("读取 OCR 页组暂存条目失败：" + ec.message());
    if (type != fs::file_type::directory) continue;
    const std::string name = path_text(it->path().filename());
    bool ours = std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string& p) { return name.starts_with(p); });
    if (!ours) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return std::unexpected("清理中断 OCR 页组候选失败：" + ec.message());
  }
  if (ec) return std::unexpected("读取 OCR 页组暂存条目失败：" + ec.message());
  return {};
}

OcrSeamKeys page_group_seam_keys(const OcrPageGroupWork& work) {
  OcrSeamKeys keys;
  for (auto page : work.claim.page_indices) keys.try_emplace(page);
  for (const auto& c : work.candidates) {
    if (!c.candidate.ocr) continue;
    auto it = keys.find(c.candidate.ocr->page_index);
    if (it != keys.end()) it->second.push_back(c.seam_key);
  }
  return keys;
}

std::expected<void, AppError> checkpoint_page_group_completed(const fs::path& library_root,
                                                              const OcrPageGroupWork& work) {
  auto db = open_ocr_jobs_db(library_root);
  if (!db) return std::unexpected(ocr_failed_app_error(std::move(db.error())));
  const OcrSeamKeys keys = page_group_seam_keys(work);
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto r =
          finish_ocr_page(*db, work.claim, *now, "completed", std::nullopt, std::nullopt, keys);
      !r)
    return std::unexpected(ocr_failed_app_error(std::move(r.error())));
  return {};
}

void checkpoint_page_group_failed(const OcrRunContext& ctx, const OcrPageGroupWork& work,
                                  std::string_view error_code, std::string_view error_message) {
  auto now = ocr_clock_now();
  if (!now) {
    log_warn(kStageLogTarget,
             "[ocr::pipeline] 写页组失败 checkpoint 跳过：" + fmt_app_error(now.error()));
    return;
  }
  auto db = open_ocr_jobs_db(ctx.library_root);
  if (!db) {
    log_warn(kStageLogTarget,
             "[ocr::pipeline] 打开 OCR job store 写失败 checkpoint 失败：" + db.error());
    return;
  }
  if (auto r = finish_ocr_page(*db, work.claim, *now, "failed", std::string(error_code),
                               std::string(error_message), std::nullopt);
      !r)
    log_warn(kStageLogTarget, "[ocr::pipeline] 写页组失败 checkpoint 失败：" + r.error());
}

std::expected<bool, AppError> fail_over_budget_pages(Connection& db, std::string_view job_id,
                                                     const std::vector<std::uint32_t>& pages,
                                                     std::string_view message) {
  auto now = ocr_clock_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto claim = claim_ocr_page(db, job_id, pages, *now);
  if (!claim) return std::unexpected(ocr_failed_app_error(std::move(claim.error())));
  if (!*claim) return false;
  if (auto r = finish_ocr_page(db, **claim, *now, "failed", std::string("E-CMD-OCR-AI-BUDGET"),
                               std::string(message), std::nullopt);
      !r)
    return std::unexpected(ocr_failed_app_error(std::move(r.error())));
  return true;
}

void drop_seen_seam_candidates(std::vector<StagedOcrCandidate>& candidates,
                               const std::set<std::string>& seen_keys) {
  if (seen_keys.empty()) return;
  std::erase_if(candidates, [&](const StagedOcrCandidate& c) {
    return !c.seam_key.empty() && seen_keys.contains(c.seam_key);
  });
}

}  // namespace kovrin::app
