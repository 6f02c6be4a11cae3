#include "app/import_word/word_import.hpp"

#include <fmt/format.h>

#include <iterator>
#include <system_error>

#include "app/import_docs/docx_package.hpp"
#include "app/import_docs/docx_text.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_images/image_binding.hpp"
#include "app/import_images/image_refs.hpp"
#include "app/import_images/image_staging.hpp"
#include "app/import_images/word_image_binding.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/import_store/import_events.hpp"
#include "app/import_verify/embedding_gate.hpp"
#include "app/import_word/picture_batch.hpp"
#include "base/file_door.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCode = kWordParseCode;

std::string source_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return !name.empty() && is_valid_utf8(name) ? name : std::string("import.docx");
}

AppError word_error(std::string detail) { return known_code_error(kCode, std::move(detail)); }

std::expected<std::string, AppError> read_checked_file(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(word_error(fmt::format("读 {} 元数据失败：{}", path, ec.message())));
  if (size > kMaxWordDocumentBytes)
    return std::unexpected(
        word_error(fmt::format("docx 文件体量超上限（{} MiB > 上限 {} MiB），出于安全考虑拒绝解析",
                               whole_mib(size), whole_mib(kMaxWordDocumentBytes))));
  // A file the teacher picked: a link is followed to it, a database is never read.
  auto read = read_file(path, {.links = Links::follow}, kMaxWordDocumentBytes + 1);
  if (!read)
    return std::unexpected(word_error(fmt::format("读 {} 失败：{}", path, read.error().message)));
  std::string bytes = std::move(*read);
  if (auto ok = sniff_ooxml_container(bytes, kCode, ".docx"); !ok)
    return std::unexpected(ok.error());
  return bytes;
}

constexpr std::string_view kTarget = "kovrin_local_lib::import";
constexpr std::string_view kSkippedPicture =
    "Word 内嵌图片的文件名含路径分隔符、换行或为 ..，不能保存，已跳过";

struct Extracted {
  std::string text;
  fs::path snapshot_dir;
  std::vector<std::string> skipped;  // pictures whose names cannot be file names
};

// The text of the package, with every picture of word/media/ copied into the snapshot folder;
// a picture whose name cannot be a file name is left out with a warning.
std::expected<Extracted, AppError> extract_and_snapshot(const fs::path& root,
                                                        std::string_view snapshot_id,
                                                        std::string_view bytes) {
  auto archive = open_docx_guarded(bytes);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const auto xml = read_docx_part_text(*archive, "word/document.xml");
  if (!xml)
    return std::unexpected(
        word_error("缺 word/document.xml（可能是加密或损坏文件），建议在 Word 中另存为后重试"));
  const auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
  Extracted out;
  out.text = extract_docx_text(*xml, rels ? parse_docx_relationships(*rels) : DocxRelationships{});
  PictureSnapshot snapshot(root, snapshot_id);
  std::optional<AppError> failure;
  std::string last;
  for (const std::string& name : list_docx_media(*archive)) {
    if (!is_safe_picture_name(name)) {
      log_warn(kTarget,
               fmt::format("[import word] 跳过 Word 内嵌图片 {:?}：{}", name, kSkippedPicture));
      out.skipped.push_back(name);
      continue;
    }
    const auto picture = read_docx_entry_bytes(*archive, "word/media/" + name);
    if (!picture) {
      failure = word_error(fmt::format("读取 Word 内嵌图片 {} 失败，原文件未改动", name));
      break;
    }
    if (auto written = snapshot.add(name, *picture); !written) {
      failure =
          word_error(fmt::format("保存 Word 内嵌图片 {} 快照失败：{}", name, written.error()));
      break;
    }
    last = name;
  }
  // The pictures before a failing one stay in the snapshot folder.
  if (auto done = snapshot.finish(); !done && !failure)
    failure = word_error(fmt::format("保存 Word 内嵌图片 {} 快照失败：{}", last, done.error()));
  if (failure) return std::unexpected(std::move(*failure));
  out.snapshot_dir = snapshot.dir();
  return out;
}

}  // namespace

std::expected<std::vector<CandidateQuestion>, AppError> import_word_document(
    const fs::path& lib_path, const std::string& document_path,
    const std::optional<Provider>& provider, const std::optional<std::string>& model,
    const std::optional<std::string>& api_key, SearchState& search, AppHandle& app,
    const StagingSteps& steps, CredentialStore& credentials, const EmbedBatchFn& embed) {
  const fs::path root = resolve_library_root(lib_path);
  const std::string snapshot_id = new_question_id(false);
  auto bytes = read_checked_file(document_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string source_name = source_name_of(document_path);
  std::optional<ImportAiChoice> ai;
  if (provider && model) ai = ImportAiChoice{*provider, *model, api_key};

  auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
    emit_import_progress(app, "word", stage, status, count, ImportIntent::ImportReview);
  };
  // The failed event shows the failure's text; the reply is the error.
  auto fail = [&](AppError error) {
    emit_import_event(root, "import.failed", "word", 0, coded_error_text(error));
    progress("staging", "failed");
    return std::unexpected(std::move(error));
  };
  // A stage that reports its failure as text: the event shows it as it is.
  auto fail_text = [&](std::string text) {
    emit_import_event(root, "import.failed", "word", 0, text);
    progress("staging", "failed");
    return std::unexpected(app_error_from_message(std::move(text)));
  };
  progress("collecting", "started");
  progress("extracting", "progress");

  auto extracted = extract_and_snapshot(root, snapshot_id, *bytes);
  if (!extracted) return fail(std::move(extracted.error()));
  bytes->clear();
  bytes->shrink_to_fit();

  StagedImageSet images = stage_referenced_images(extracted->text, extracted->snapshot_dir);
  for (const std::string& name : extracted->skipped) {
    if (auto it = images.failures.find(name); it != images.failures.end())
      it->second = kSkippedPicture;
  }
  const std::string staged_text = normalize_image_refs_to_markdown(extracted->text);
  auto staged = stage_text_candidates(
      root, source_name, staged_text, std::string("word"), ai,
      [&](std::string_view stage) { progress(stage, "progress"); }, steps.pipeline);
  if (!staged) return fail(std::move(staged.error()));

  // The pictures go beside their candidates unflushed, all made durable at once below, before
  // the gate saves the first candidate that names them.
  bool wrote_assets = false;
  const CandidateAssetWriter write_asset = [&](const fs::path& library_root, std::string_view id,
                                               std::string_view name, std::string_view bytes) {
    wrote_assets = true;
    return write_candidate_asset_unflushed(library_root, id, name, bytes);
  };
  std::expected<void, AppError> bound;
  if (ai && is_mimo_window_model(ai->provider, ai->model) && staged->extra) {
    const std::string text = normalize_line_endings(staged_text);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const SplitWindow& w : split_into_ai_windows(text, ai->provider, ai->model))
      ranges.emplace_back(w.start, w.end);
    std::vector<CandidateWindowLink> links;
    for (const TextImportImageRefs& r : *staged->extra)
      links.push_back({.declared_images = r.image_names, .window = r.page});
    bound = bind_word_images_to_candidates(root, images, staged->candidates, links,
                                           collect_image_ref_spans(text, ranges), write_asset);
  } else {
    bound = bind_source_images_to_candidates(images, root, staged->candidates, write_asset);
  }
  if (!bound) return fail(std::move(bound.error()));
  if (wrote_assets) {
    if (auto flushed = flush_staged_pictures(root); !flushed)
      return fail(known_code_error("E-CMD-IMPORT-ASSET", std::string(trim_start(flushed.error()))));
  }

  std::optional<EmbeddingChoice> embedding;
  if (ai) embedding = EmbeddingChoice{ai->provider, ai->api_key};
  std::expected<void, std::string> gated;
  {
    auto held = lock_state(search);
    if (!held) {
      progress("staging", "failed");
      return std::unexpected(std::move(held.error()));
    }
    gated = dedup_candidates_by_embedding(
        root, search, std::move(*held), staged->candidates, staged->ai_structured, embedding,
        [&](std::string_view stage) { progress(stage, "progress"); },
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
