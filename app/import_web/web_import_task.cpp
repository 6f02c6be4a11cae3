#include "app/import_web/web_import_task.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_web/web_fetch.hpp"
#include "app/import_web/web_images.hpp"
#include "app/import_web/web_url.hpp"
#include "base/log.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::import::web";

// `text` with every copy of `from` written as `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::expected<std::vector<CandidateQuestion>, AppError> run_web_import(
    const WebImportArgs& args, SearchState& search, AppHandle& app, WebExtractionHost& views,
    const StagingSteps& steps, CredentialStore& credentials, const EmbedBatchFn& embed) {
  const std::filesystem::path root = resolve_library_root(args.lib_path);
  auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count) {
    emit_import_progress(app, "web", stage, status, count, ImportIntent::ImportReview);
  };
  // The failed event shows the failure's text; the reply is the error.
  auto fail = [&](AppError error) -> std::expected<std::vector<CandidateQuestion>, AppError> {
    emit_import_event(root, "import.failed", "web", 0, coded_error_text(error));
    progress("staging", "failed", 0);
    return std::unexpected(std::move(error));
  };
  // A step that reports its failure as text: the event shows it as it is.
  auto fail_text =
      [&](std::string text) -> std::expected<std::vector<CandidateQuestion>, AppError> {
    emit_import_event(root, "import.failed", "web", 0, text);
    progress("staging", "failed", 0);
    return std::unexpected(app_error_from_message(std::move(text)));
  };
  progress("collecting", "started", 0);
  progress("extracting", "progress", 0);

  auto url = parse_web_import_url(args.url);
  if (!url) return fail(std::move(url.error()));
  // The fetch may use the user information; nothing that is kept or shown does.
  const std::string shown_url = strip_url_userinfo(url->href);
  auto hide_userinfo = [&](AppError error) {
    if (auto* c = std::get_if<AppError::Command>(&error.value))
      c->detail = replace_all(std::move(c->detail), url->href, shown_url);
    return error;
  };

  std::expected<WebPage, AppError> page = std::unexpected(plain_io_error(std::string()));
  try {
    page = fetch_web_page(url->href);
  } catch (const std::exception& e) {
    page = std::unexpected(web_fetch_failure(fmt::format("网页抓取任务失败：{}", e.what())));
  }
  if (!page) return fail(hide_userinfo(std::move(page.error())));

  auto payload = extract_web_page(views, page->text, strip_url_userinfo(page->final_url));
  if (!payload) return fail(std::move(payload.error()));

  const std::string snapshot_id = new_question_id(false);
  try {
    download_web_images(root, snapshot_id, payload->images);
  } catch (const std::exception& e) {
    log_warn(kLogTarget,
             fmt::format("[import web] 图片下载任务失败，保留正文占位符：{}", e.what()));
  }

  auto staged = stage_text_candidates(
      root, strip_url_userinfo(args.url), payload->text, std::string("web"), args.ai,
      [&](std::string_view stage) { progress(stage, "progress", 0); }, steps.pipeline);
  if (!staged) return fail(std::move(staged.error()));

  // The duplicate gate marks and saves the candidates under the index lock; it lets the lock
  // go around its settings, key and embedding requests and gives it back when it returns.
  std::optional<EmbeddingChoice> embedding;
  if (args.ai) embedding = EmbeddingChoice{args.ai->provider, args.ai->api_key};
  std::expected<void, std::string> gated;
  {
    auto held = lock_state(search);
    if (!held) {
      progress("staging", "failed", 0);
      return std::unexpected(std::move(held.error()));
    }
    gated = dedup_candidates_by_embedding(
        root, search, std::move(*held), staged->candidates, staged->ai_structured, embedding,
        [&](std::string_view stage) { progress(stage, "progress", 0); },
        [&](LibIndex* index, std::vector<CandidateQuestion>& candidates) {
          annotate_candidate_duplicates(root, index, candidates);
        },
        credentials, embed);
  }
  if (!gated) return fail_text(std::move(gated.error()));
  emit_staged_events(root, staged->candidates);
  progress("staging", "completed", staged->candidates.size());
  return std::move(staged->candidates);
}

}  // namespace kovrin::app
