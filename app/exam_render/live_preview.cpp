/*
 * Renders an edited exam into page images kept on disk per session, and clears such sessions
 * again. A preview request checks the library root, opens the preview folder to the web view, then
 * takes the state lock and runs preview_locked, which validates, picks the session, renders,
 * writes changed pages, prunes leftovers and returns the paths. A session's page fingerprints must
 * agree with its files: when a page file is missing or a write or prune fails they are cleared, so
 * the next render starts from nothing. Evicted and cleared keys are retired, and a later preview
 * under such a key is refused.
 */
#include "app/exam_render/live_preview.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_typst.hpp"
#include "app/exam_render/exam_pipeline.hpp"
#include "app/index/lib_db.hpp"
#include "app/library/descriptor.hpp"
#include "app/safe_fs/checked_removal.hpp"
#include "app/safe_fs/symlink_check.hpp"
#include "base/atomic_file.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "render/preview.hpp"
#include "src/exam_plan.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

AppError not_library_root(const std::string& root) {
  return command_error(
      "E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot",
      fmt::format("路径不是已登记的题库根目录（缺 .kovrinlib 标记），拒绝扫描：{}", root));
}

// The id becomes a folder name below the preview folder, so the allowed set has no dot, slash or
// backslash that could form another path. Upper case is refused too. The length is counted in
// bytes, from 1 to 96.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > kPreviewSessionIdMax) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<void, AppError> check_session_id(std::string_view id) {
  if (valid_session_id(id)) return {};
  return std::unexpected(exam_error(
      "E-CMD-PARSE", fmt::format("preview session id {} 非法：允许 [a-z0-9-]，长度 1..={}",
                                 quote_plan_value(id), kPreviewSessionIdMax)));
}

// The state's lock; a holder that failed inside it leaves the state as it was, and the next
// request goes on with it.
PoisonMutex<PreviewRenderData>::Guard lock_preview(PreviewRenderState& state) {
  auto held = state.data.lock();
  if (held) return std::move(*held);
  // The error of a poisoned lock carries the guard, so the lock is held on this path as well.
  return std::move(held.error().guard);
}

// The number on the paper of the first item of `qid`: the builder numbers the items across
// the groups and stops at the first that fails, which for a question placed twice is its first.
std::uint64_t paper_number_of(const ExamPlan& plan, std::string_view qid) {
  std::uint64_t n = 0;
  for (const auto& g : plan.groups) {
    for (const auto& it : g.items) {
      ++n;
      if (it.qid == qid) return n;
    }
  }
  return 0;
}

// What the translator could not set: its kind, payload and picture.
void add_translate_failure(json::Value& context, const render::TranslateError& e) {
  context.set("kind", std::string(render::translate_error_kind_name(e.kind)));
  context.set("payload", e.payload);
  context.set("picture", e.reference.empty() ? json::Value(nullptr) : json::Value(e.reference));
}

// A preview that failed on one question, or on the paper's own texts, told with what it could
// not set, for the sentence the interface shows: the question by its id and its number on the
// paper, what failed ("translate", "answers" or "id"; "header" for the paper's texts) and the
// translator's kind, payload and picture. The error keeps the renderer's text as its detail.
AppError placed_preview_failure(AppError error, const render::RenderError& why,
                                const ExamPlan& plan) {
  auto* command = std::get_if<AppError::Command>(&error.value);
  if (command == nullptr) return error;
  using R = render::RenderError;
  const auto question = [&](const std::string& qid, std::string_view problem) {
    return json::Value(json::Object{
        {"qid", qid}, {"number", paper_number_of(plan, qid)}, {"problem", std::string(problem)}});
  };
  json::Value context;
  if (const auto* t = std::get_if<R::QuestionTranslationFailed>(&why.value)) {
    context = question(t->question_id, "translate");
    add_translate_failure(context, t->error);
  } else if (const auto* a = std::get_if<R::AnswerProjectionFailed>(&why.value)) {
    context = question(a->question_id, "answers");
  } else if (const auto* i = std::get_if<R::InvalidPreviewId>(&why.value)) {
    context = question(i->question_id, "id");
  } else if (const auto* h = std::get_if<R::HeaderFieldTranslationFailed>(&why.value)) {
    context = json::Object{{"problem", "header"}};
    add_translate_failure(context, h->error);
  } else {
    return error;
  }
  command->context = std::move(context);
  return error;
}

// A missing or unreadable file gives false, not an error, so the result holds a value on both
// paths and the caller may dereference it unchecked. symlink_status looks at the link itself;
// status would report the type of its target.
std::expected<bool, std::string> is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return st.type() == fs::file_type::regular;
}

// Does the work of one preview; the caller must hold the state's lock, since sessions and
// retirement are changed here. Steps that can refuse a request for its input come first, so a bad
// id, plan or question neither creates a session nor evicts one.
std::expected<ExamPreviewResult, AppError> preview_locked(
    PreviewRenderData& data, const fs::path& c, const std::string& session_id,
    const ExamPlanWire& wire, const std::optional<fs::path>& template_dir) {
  if (auto ok = check_session_id(session_id); !ok) return std::unexpected(ok.error());
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const fs::path root = fs::canonical(c, ec);
  if (ec)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("读取题库根 {} 失败: {}", c.string(), ec.message())));
  // The key uses the canonical root, so two spellings of one library, such as with and without a
  // trailing slash, share their sessions and their retired ids.
  const PreviewSessionKey key{root, session_id};
  if (is_preview_session_retired(data.retirement, key))
    return std::unexpected(
        exam_error("E-CMD-PREVIEW", "预览 session 已清理，拒绝重建: " + session_id));
  auto plan = exam_plan_from_wire(wire);
  if (!plan) return std::unexpected(plan.error());
  auto index = open_library_index(root);
  if (!index)
    return std::unexpected(exam_error("E-CMD-IO", "打开预览索引失败: " + index.error().message));
  // Filled in paper order, one entry per item, so a question placed twice appears twice. The first
  // qid that cannot be resolved ends the request.
  std::vector<ResolvedQuestion> resolved;
  for (const auto& g : plan->groups) {
    for (const auto& it : g.items) {
      auto path = resolve_question_source(*index, root, it.qid, false);
      if (!path) return std::unexpected(path.error());
      resolved.push_back({it.qid, it.score, *path});
    }
  }
  auto material = exam_document_material(root, *plan, resolved);
  if (!material) return std::unexpected(material.error());

  // Stamps this request for the least-recently-used choice. It is taken after the input checks, so
  // a refused request does not count as use, while one whose render fails later does.
  const std::uint64_t tick = ++data.retirement.generation;
  auto found = data.sessions.find(key);
  if (found == data.sessions.end()) {
    // The limit covers the sessions of all libraries together, so the evicted one may belong to
    // another root; its folder is removed under the root from its own key. If that removal fails,
    // the old session stays live and unretired and the new one is not created.
    if (data.sessions.size() >= kPreviewSessionsMax) {
      auto oldest = data.sessions.begin();
      for (auto it = data.sessions.begin(); it != data.sessions.end(); ++it)
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      if (auto ok = remove_dir_tree_if_exists(oldest->first.first, oldest->second.dir); !ok)
        return std::unexpected(plain_io_error(std::move(ok.error())));
      // The key is copied because erase destroys the map node that oldest->first lives in, and the
      // retirement needs it afterwards.
      const PreviewSessionKey evicted = oldest->first;
      data.sessions.erase(oldest);
      retire_preview_session(data.retirement, evicted);
    }
    // A new session starts with no fingerprints, so its first render has nothing to reuse.
    found = data.sessions.emplace(key, PreviewSession{preview_session_dir(root, session_id), {}, 0})
                .first;
  }
  PreviewSession& session = found->second;
  session.last_used = tick;

  // The link check must come before create_directories, which would follow a link in the path and
  // create the folder elsewhere.
  if (auto ok = ensure_no_symlink_in_path(root, session.dir); !ok)
    return std::unexpected(preview_cache_dir_error(ok.error()));
  fs::create_directories(session.dir, ec);
  if (ec) return std::unexpected(preview_cache_dir_error(ec.message()));
  auto present = preview_pages_present(root, session.dir, session.page_hashes.size());
  if (!present) return std::unexpected(plain_io_error(std::move(present.error())));
  // Fingerprints without their files would let the renderer report a page as reused that is not on
  // disk. Dropping the whole list redraws the intact pages too.
  if (!*present) session.page_hashes.clear();
  // Every page file must also be a plain file of its own, not a link to one.
  for (std::size_t i = 0; i < session.page_hashes.size(); ++i) {
    if (!*is_regular_no_link(preview_page_png_path(session.dir, i))) {
      session.page_hashes.clear();
      break;
    }
  }

  // The renderer gets the session's own fingerprint list and brings it up to date; nothing below
  // stores new ones. From here on the list describes pages that are not yet written, which is why
  // the failure paths below clear it. Without a template folder the library root serves as one.
  auto pages = render::render_exam_preview_pages(*material, root, template_dir.value_or(root),
                                                 session.page_hashes, session_id);
  if (!pages)
    return std::unexpected(
        placed_preview_failure(preview_render_error(pages.error()), pages.error(), *plan));
  ExamPreviewResult result;
  result.page_count = pages->pages.size();
  for (const auto& p : pages->pages) result.cache_hits += p.reused ? 1 : 0;
  // With 12 pages of which 9 are reused, cacheHits is 9 and refreshedPages is 3.
  result.refreshed_pages = result.page_count - result.cache_hits;
  for (const auto& p : pages->pages) {
    // A page without image data has nothing to write; its file from an earlier request stays in
    // place.
    if (!p.png) continue;
    const fs::path file = preview_page_png_path(session.dir, p.index);
    auto checked = ensure_no_symlink_in_path(root, file);
    // Collects the reason from either step, the link check or the write; empty means the page was
    // written.
    std::string why;
    if (!checked) {
      why = checked.error();
    } else if (auto w = write_file_atomic(file, *p.png); !w) {
      why = w.error().message();
    }
    if (!why.empty()) {
      // Pages written earlier in this loop stay on disk, but the cleared list makes the next
      // request draw and write them afresh. The message counts pages from 1, the file names from
      // 0.
      session.page_hashes.clear();
      return std::unexpected(
          exam_error("E-CMD-IO", fmt::format("原子写预览页 {} 失败: {}", p.index + 1, why)));
    }
  }
  // Pruning follows the writes and uses the new count: when a paper shrinks from 5 pages to 3,
  // page-3.png and page-4.png go.
  if (auto ok = prune_stale_preview_pages(root, session.dir, result.page_count); !ok) {
    session.page_hashes.clear();
    return std::unexpected(exam_error("E-CMD-IO", "清理过期预览页失败: " + ok.error()));
  }
  // Lists reused pages as well as rewritten ones, in page order, so the caller can show the whole
  // paper from this one answer.
  for (std::uint64_t i = 0; i < result.page_count; ++i)
    result.page_paths.push_back(preview_page_png_path(session.dir, i).string());
  // The clock started inside preview_locked, so time spent waiting for the lock is not included.
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  return result;
}

}  // namespace

// One state for the whole process, built on the first call. The task functions take the state as a
// parameter, so tests can pass their own.
PreviewRenderState& preview_render_state() {
  static PreviewRenderState state;
  return state;
}

fs::path preview_page_png_path(const fs::path& dir, std::size_t index) {
  return dir / preview_page_file_name(index);
}

std::expected<void, std::string> prune_stale_preview_pages(const fs::path& root,
                                                           const fs::path& dir,
                                                           std::uint64_t page_count) {
  if (auto ok = ensure_no_symlink_in_path(root, dir); !ok) return ok;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::string name = it->path().filename().string();
    if (!name.starts_with("page-") || !name.ends_with(".png")) continue;
    std::string_view digits(name);
    // 5 is the length of "page-" and 9 adds ".png": "page-12.png" has 11 characters, which leaves
    // the 2 digits "12". The prefix and suffix cannot overlap, so the size is at least 9 and the
    // subtraction cannot wrap.
    digits = digits.substr(5, digits.size() - 9);
    // from_chars does not accept a plus sign, so one is taken off first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t n = 0;
    const auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Text after the digits, or a number too large for 64 bits, means the name is not a page's,
    // and the file stays.
    if (err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
    if (n < page_count) continue;
    if (auto ok = ensure_no_symlink_in_path(root, it->path()); !ok) return ok;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return std::unexpected("删除文件失败：" + rm.message());
  }
  // A failed increment can also end the loop, so the error is looked at once more; otherwise a
  // half-read folder would pass as pruned.
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::string serialize_exam_preview_result(const ExamPreviewResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("pagePaths");
  w.begin_array();
  for (const auto& p : r.page_paths) w.string(p);
  w.end_array();
  w.key("pageCount");
  w.unsigned_integer(r.page_count);
  w.key("refreshedPages");
  w.unsigned_integer(r.refreshed_pages);
  w.key("cacheHits");
  w.unsigned_integer(r.cache_hits);
  w.key("durationMs");
  w.unsigned_integer(r.duration_ms);
  w.end_object();
  return out;
}

// Admits a request before the shared state is touched. The folder is added to the asset scope
// ahead of the lock and the session checks, so a request refused later has still added it.
std::expected<ExamPreviewResult, AppError> exam_live_preview_task(
    AssetScope& scope, const std::string& library_root, const std::string& session_id,
    const ExamPlanWire& plan, const std::optional<fs::path>& template_dir,
    PreviewRenderState& state) {
  if (!is_library_root(library_root)) return std::unexpected(not_library_root(library_root));
  std::error_code ec;
  const fs::path c = fs::canonical(fs::path(library_root), ec);
  if (ec) {
    return std::unexpected(
        command_error("E-CMD-IO", "errors.cmd.io",
                      fmt::format("规范化实时预览题库根 {} 失败: {}", library_root, ec.message())));
  }
  // The marker is checked again on the resolved path, because the steps from here on use that path
  // and not the one given.
  if (!is_library_root(c)) return std::unexpected(not_library_root(c.string()));
  // The pages are all the web view needs; the library root holds lib.db and the backups.
  if (auto ok = scope.allow_directory(c / ".index" / "preview"); !ok) {
    return std::unexpected(command_error("E-CMD-IO", "errors.cmd.io",
                                         "将实时预览题库加入 asset scope 失败: " + ok.error()));
  }
  auto held = lock_preview(state);
  auto r = preview_locked(*held, c, session_id, plan, template_dir);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Ends a session and bars its id, also when the id never rendered, so that a late preview request
// for a closed editor cannot bring the folder back.
std::expected<void, AppError> clear_exam_preview_session_task(const std::string& library_root,
                                                              const std::string& session_id,
                                                              PreviewRenderState& state) {
  if (!is_library_root(library_root)) return std::unexpected(not_library_root(library_root));
  auto held = lock_preview(state);
  PreviewRenderData& data = *held;
  if (auto ok = check_session_id(session_id); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(library_root), ec);
  if (ec) {
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("读取题库根 {} 失败: {}", library_root, ec.message())));
  }
  const PreviewSessionKey key{root, session_id};
  fs::path dir = preview_session_dir(root, session_id);
  if (auto it = data.sessions.find(key); it != data.sessions.end()) {
    dir = it->second.dir;
    data.sessions.erase(it);
  }
  // Retiring comes before the removal, the reverse of the eviction order: if the folder cannot be
  // deleted, the session is gone all the same and its id stays refused. The caller still gets the
  // error.
  retire_preview_session(data.retirement, key);
  if (auto ok = remove_dir_tree_if_exists(root, dir); !ok) {
    log_warn("kovrin_local_lib::exam::preview",
             fmt::format("清理预览 session {} 目录 {} 失败（已记墓，目录将残留且不再重建）: {}",
                         session_id, dir.string(), ok.error()));
    return std::unexpected(exam_error("E-CMD-IO", "清理预览 session 失败: " + ok.error()));
  }
  return {};
}

}  // namespace kovrin::app
