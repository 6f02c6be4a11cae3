/*
 * Takes imported text from raw input to candidates saved under the library root, and builds the
 * JSON replies that report them. Named texts and files on disk go one input at a time through
 * snapshot, text staging, duplicate marks and save; an input that fails becomes a row of the reply
 * and the loop goes on. Candidates are changed in place, so a mark or flag must be set before the
 * save to reach the disk. Pasted text runs as one unit inside the import gate, without a snapshot,
 * and a failed save does not fail it.
 */
#include "app/import_pipeline/staging_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/import_images/image_binding.hpp"
#include "app/import_images/image_refs.hpp"
#include "app/import_images/image_staging.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kovrin_local_lib::import";
constexpr std::string_view kParseCode = "E-CMD-IMPORT-PARSE";

// The order of the fields matters as well as their names: an input may also come as an array,
// which is read by position, so ["b.txt","y"] gives file_name "b.txt" and content "y".
constexpr json::FieldDesc kTextInputFields[] = {
    json::field<&ImportTextInput::file_name>("fileName"),
    json::field<&ImportTextInput::content>("content"),
};
constexpr auto kTextInputJson = json::record<ImportTextInput>("ImportTextInput", kTextInputFields);
constexpr auto kTextInputList = json::list_of(kTextInputJson);

// The extension of the last path component: after its last dot, when that dot is not the
// name's first character and the name is not "..".
std::string extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {};
  // "Notes.TXT" has its last dot at 5 and gives "txt"; "a." gives an empty extension, which
  // accepted_extension refuses.
  return ascii_lower(file_name.substr(dot + 1));
}

// Compares exactly, so it relies on extension_of having lowered the case.
bool accepted_extension(std::string_view ext) {
  return ext == "txt" || ext == "md" || ext == "tex" || ext == "kvq";
}

// A snapshot that cannot be written is only logged: the import of that input goes on without it.
void write_snapshot(const fs::path& root, std::string_view snapshot_id, std::string_view name,
                    std::string_view bytes) {
  if (auto snap = write_import_snapshot(root, snapshot_id, name, bytes); !snap) {
    log_warn(kTarget, fmt::format("[import stage] 快照 {} 失败：{}", name, snap.error()));
  }
}

AppError parse_error(std::string detail) { return known_code_error(kParseCode, std::move(detail)); }

// A file's failure is shown as its text, in the failed event and in the reply's row.
void record_failure(const fs::path& root, ImportStageReply& reply, std::string file,
                    const AppError& error) {
  // The text is built once, so the event and the reply's row cannot differ. The event has to come
  // first, because the next line moves the text away.
  std::string text = coded_error_text(error);
  emit_import_event(root, "import.failed", "unknown", 0, text);
  reply.failures.push_back({std::move(file), std::move(text)});
}

// One file of import_stage_files, up to its saved candidates.
std::expected<std::vector<CandidateQuestion>, AppError> stage_one_file(
    const fs::path& root, std::string_view snapshot_id, const std::string& path,
    const std::optional<ImportAiChoice>& ai, SearchState& search, const StagingSteps& steps,
    const std::function<void(std::string_view, std::string_view)>& progress) {
  const fs::path file(path);
  const std::string file_name = file.filename().string();
  // The name is checked before the disk is touched, so a refused extension gives this error even
  // when the file does not exist, and no progress event is sent for it.
  if (!accepted_extension(extension_of(file_name))) {
    return std::unexpected(
        parse_error(fmt::format("仅支持 .txt/.md/.tex/.kvq 文本文件，收到：{}", path)));
  }
  const std::string display = file_name.empty() ? std::string("import.txt") : file_name;
  progress("extracting", "progress");
  auto bytes = read_file_bytes(file, Links::follow);
  if (!bytes) {
    return std::unexpected(
        parse_error(fmt::format("读 {} 失败：{}", path, bytes.error().message())));
  }
  // The content checks look only at the first bytes and catch a document renamed to an accepted
  // extension. A file that holds just "%PD" is shorter than the mark and passes as text.
  if (bytes->starts_with("%PDF-")) {
    return std::unexpected(parse_error(fmt::format(
        "文件内容与扩展名不符（检测到 PDF 文档头）：{}；本题库导入不支持 PDF，请上传对应文本或 "
        "Word 文档",
        path)));
  }
  // Word and Excel documents of the .docx/.xlsx kind are zip archives, which begin with these four
  // bytes; "PK" alone is not enough to be refused.
  if (bytes->starts_with(std::string_view("PK\x03\x04", 4))) {
    return std::unexpected(parse_error(
        fmt::format("文件内容与扩展名不符（检测到 Office 压缩文档头）：{}；请改走 .docx/.xlsx "
                    "对应导入入口",
                    path)));
  }
  // Written before the encoding check, so a file in another encoding fails but still leaves its
  // raw bytes in the snapshot, while the inputs refused above leave nothing.
  write_snapshot(root, snapshot_id, display, *bytes);
  if (auto bad = describe_invalid_utf8(*bytes)) {
    return std::unexpected(parse_error(fmt::format("{} 含非 UTF-8 字节：{}", path, *bad)));
  }
  // Relative picture references are looked up beside the text file. A bare name such as "a.md" has
  // no parent path, so the current directory stands in for it.
  const fs::path base = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Reads the references from the bytes as they were written, before the next step rewrites them
  // to Markdown. The set is kept until the candidates exist and can be bound to it.
  const StagedImageSet images = stage_referenced_images(*bytes, base);
  const std::string text = normalize_image_refs_to_markdown(*bytes);
  auto staged = stage_text_candidates(
      root, display, text, std::nullopt, ai,
      [&](std::string_view stage) { progress(stage, "progress"); }, steps.pipeline);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto bound = bind_source_images_to_candidates(images, root, staged->candidates); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  progress("deduplicating", "progress");
  if (auto marked = mark_candidate_duplicates(root, search, staged->candidates); !marked) {
    return std::unexpected(displayed_error(marked.error()));
  }
  // All three conditions are needed: an AI choice may be given and the text still be staged
  // directly, without AI, and the step itself may be unset.
  if (ai && staged->ai_structured && steps.embedding_gate) {
    steps.embedding_gate(root, search, staged->candidates, *ai);
  }
  progress("staging", "progress");
  // A failed save turns the whole file into a failure, so none of its candidates gets into the
  // reply. run_import_structure treats the same event more mildly.
  if (auto saved = save_candidates_in_order(root, staged->candidates); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The move is needed: a member of a local object is not moved implicitly on return, so the list
  // would be copied.
  return std::move(staged->candidates);
}

}  // namespace

// Walks the bytes one sequence at a time and stops at the first that does not fit. For
// "a\xe4\xb8x" the lead at index 1 wants three bytes, one continuation fits and "x" does not, so
// the answer is 2 bytes from index 1. Without the "x" the input ends there and the sequence is
// called incomplete.
std::optional<std::string> describe_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Plain char may be signed, and then a byte such as 0xE4 would be negative and pass the b < 0x80
  // test as ASCII.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for a byte that can start no sequence: a stray continuation byte, 0xC0, 0xC1, or
    // anything above 0xF4.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // Only the second byte needs a narrower range. The raised lower bounds (0xE0, 0xF0) shut out
      // overlong forms; the lowered upper bounds shut out surrogates (0xED) and values above
      // U+10FFFF (0xF4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t good = 0;  // continuation bytes that fit
    while (good + 1 < len && i + 1 + good < n) {
      const unsigned char c = at(i + 1 + good);
      const bool fits = good == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (good + 1 == len) {
      i += len;
      continue;
    }
    // Every byte up to the end fitted, so the input was cut short; otherwise a byte that does not
    // fit stopped the count, and the lead plus the good bytes are reported.
    if (i + 1 + good == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good + 1, i);
  }
  return std::nullopt;
}

// The extern declaration in the header gives this constant external linkage; constexpr alone would
// keep it local to this translation unit.
constexpr json::TypeDesc kImportTextInputDesc = kTextInputJson.desc;

std::expected<std::vector<ImportTextInput>, std::string> read_import_text_inputs(
    const json::Value& value) {
  auto read = json::from_args(value, kTextInputList);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::string candidate_list_text(const std::vector<CandidateQuestion>& candidates) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const CandidateQuestion& c : candidates) serialize_candidate_question(w, c);
  w.end_array();
  return out;
}

std::string import_stage_reply_text(const ImportStageReply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("candidates");
  w.begin_array();
  for (const CandidateQuestion& c : reply.candidates) serialize_candidate_question(w, c);
  w.end_array();
  w.key("failures");
  w.begin_array();
  for (const FileFailure& f : reply.failures) {
    w.begin_object();
    w.key("file");
    w.string(f.file);
    w.key("error");
    w.string(f.error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

ImportStageReply run_import_stage_texts(const fs::path& lib_path,
                                        const std::vector<ImportTextInput>& files,
                                        std::optional<ImportIntent> intent_arg, SearchState& search,
                                        AppHandle& app) {
  const fs::path root = resolve_library_root(lib_path);
  const ImportIntent intent = intent_arg.value_or(ImportIntent::ImportReview);
  // One id for the whole call, so the snapshots of all its inputs go under the same id.
  const std::string snapshot_id = new_question_id(false);
  auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
    emit_import_progress(app, "text", stage, status, count, intent);
  };
  progress("collecting", "started");
  ImportStageReply reply;
  for (const ImportTextInput& input : files) {
    write_snapshot(root, snapshot_id, input.file_name, input.content);
    // Called on the spot, so that each step can leave early with its error and all of them end in
    // the one failure branch below.
    auto staged = [&]() -> std::expected<std::vector<CandidateQuestion>, AppError> {
      auto out = stage_text_candidates(
          root, input.file_name, input.content, std::nullopt, std::nullopt,
          [&](std::string_view stage) { progress(stage, "progress"); }, TextImportSteps{});
      if (!out) return std::unexpected(std::move(out.error()));
      progress("deduplicating", "progress");
      if (auto marked = mark_candidate_duplicates(root, search, out->candidates); !marked) {
        return std::unexpected(displayed_error(marked.error()));
      }
      progress("staging", "progress");
      if (auto saved = save_candidates_in_order(root, out->candidates); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      return std::move(out->candidates);
    }();
    if (!staged) {
      record_failure(root, reply, input.file_name, staged.error());
      continue;
    }
    for (CandidateQuestion& c : *staged) reply.candidates.push_back(std::move(c));
  }
  // Inputs that failed never reached reply.candidates, so the events count only what was saved.
  emit_staged_events(root, reply.candidates);
  progress("staging", "completed", reply.candidates.size());
  return reply;
}

std::expected<ImportStageReply, AppError> run_import_stage_files(
    const fs::path& lib_path, const std::vector<std::string>& paths,
    const std::optional<ImportAiChoice>& ai, SearchState& search, AppHandle& app,
    const StagingSteps& steps) {
  const fs::path root = resolve_library_root(lib_path);
  const std::string snapshot_id = new_question_id(false);
  auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
    emit_import_progress(app, "text", stage, status, count, ImportIntent::ImportReview);
  };
  progress("collecting", "started");
  ImportStageReply reply;
  for (const std::string& path : paths) {
    auto staged = stage_one_file(
        root, snapshot_id, path, ai, search, steps,
        [&](std::string_view stage, std::string_view status) { progress(stage, status); });
    if (!staged) {
      record_failure(root, reply, path, staged.error());
      continue;
    }
    for (CandidateQuestion& c : *staged) reply.candidates.push_back(std::move(c));
  }
  // One staged candidate is enough for success, with the failures listed beside it. An empty list
  // of paths is a success too, since nothing failed.
  if (reply.candidates.empty() && !reply.failures.empty()) {
    progress("staging", "failed");
    std::string joined;
    for (const FileFailure& f : reply.failures) {
      if (!joined.empty()) joined += "；";
      joined += f.file + "：" + f.error;
    }
    // The list begins with a path the caller gave, which is no error code even when it reads
    // like one.
    return std::unexpected(plain_io_error(std::move(joined)));
  }
  emit_staged_events(root, reply.candidates);
  progress("staging", "completed", reply.candidates.size());
  return reply;
}

std::expected<std::vector<CandidateQuestion>, AppError> run_import_structure(
    const fs::path& lib_path, std::string_view content, const ImportAiChoice& ai,
    const std::optional<fs::path>& template_dir, const std::optional<fs::path>& cache_dir,
    SearchState& search, ImportGate& gate, AppHandle& app, const StagingSteps& steps) {
  const fs::path root = resolve_library_root(lib_path);
  // The whole run is the callback, so the gate is held from the first event to the last, and an
  // error returned inside also releases it.
  return with_import_gate(gate, [&]() -> std::expected<std::vector<CandidateQuestion>, AppError> {
    auto progress = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
      emit_import_progress(app, "text-ai", stage, status, count, ImportIntent::ImportReview);
    };
    progress("collecting", "started");
    const FigureContext figures{template_dir.value_or(fs::path()), cache_dir.value_or(fs::path())};
    auto outcome = run_text_import_stages(
        root, content, "ai-text-input", ai, false, false, figures,
        [&](std::string_view stage) { progress(stage, "progress"); }, steps.pipeline);
    if (!outcome) {
      progress("staging", "failed");
      return std::unexpected(std::move(outcome.error()));
    }
    std::vector<CandidateQuestion>& candidates = outcome->candidates;
    progress("deduplicating", "progress");
    if (auto marked = mark_candidate_duplicates(root, search, candidates); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    // No check for AI structuring as in stage_one_file: here the AI choice is required, not
    // optional.
    if (steps.embedding_gate) steps.embedding_gate(root, search, candidates, ai);
    progress("staging", "progress", candidates.size());
    // A candidate that could not be written is logged there and still answered: the teacher
    // sees every question the text gave.
    save_candidates(root, "import_structure", candidates);
    progress("staging", "completed", candidates.size());
    // candidates is a reference into outcome, so without the move the list would be copied.
    return std::move(candidates);
  });
}

std::expected<std::vector<CandidateQuestion>, AppError> import_list_pending(
    const fs::path& lib_path) {
  auto listed = list_pending_candidates(resolve_library_root(lib_path));
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::move(*listed);
}

}  // namespace kovrin::app
