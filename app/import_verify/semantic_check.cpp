/*
 * Asks a model to point out problems in a staged question, and applies edits to candidates in the
 * store. The check builds a prompt, sends it through the AI gateway, and turns the reply into
 * flags; a failed call or unusable reply becomes an empty list rather than an error. The functions
 * that change a candidate share one pattern: load by id, modify the copy in memory, save it whole,
 * and return it. A load or save error is passed on unchanged, and nothing is written before the
 * save.
 */
#include "app/import_verify/semantic_check.hpp"

#include <cmath>

#include "app/ai_usage/ai_gateway.hpp"
#include "app/ai_usage/json_reply.hpp"
#include "app/import_extract/candidate_notes.hpp"
#include "app/import_extract/line_cleaning.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_store/import_events.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::import";
// The interface reads this code in the detail of an "E-CMD-IO" error.
constexpr std::string_view kRegionCode = "E-CMD-OCR-REGION";

// Matching is exact and case-sensitive, so "stem_incomplete" is dropped. Keep this list in step
// with the codes named in semantic_check_prompt: a code added only there would be asked for and
// then discarded.
constexpr std::string_view kCodes[] = {"STEM_INCOMPLETE", "ANSWER_INCOHERENT", "SUSPECTED_MISREAD",
                                       "TYPE_UNCERTAIN"};

// Reads one finding in either accepted shape. An array is positional (code, reason, severity) and
// must have exactly three strings; an object may carry extra keys, which are ignored. Neither the
// code nor the severity value is judged here.
std::optional<SemanticFlag> read_flag(const json::Value& element) {
  if (element.is_array()) {
    const auto& a = element.as_array();
    // The size test comes first so that the short-circuit protects the three index accesses.
    if (a.size() != 3 || !a[0].is_string() || !a[1].is_string() || !a[2].is_string())
      return std::nullopt;
    return SemanticFlag{a[0].as_string(), a[1].as_string(), a[2].as_string()};
  }
  if (!element.is_object()) return std::nullopt;
  const json::Value* code = element.find("code");
  const json::Value* reason = element.find("reason");
  const json::Value* severity = element.find("severity");
  if (!code || !reason || !severity || !code->is_string() || !reason->is_string() ||
      !severity->is_string())
    return std::nullopt;
  return SemanticFlag{code->as_string(), reason->as_string(), severity->as_string()};
}

// A missing key gives nullopt, which clears the candidate's field. With `lists` set, a list value
// is rendered as text; otherwise a list gives no value.
std::optional<std::string> field_text(const ParsedMeta& meta, std::string_view key, bool lists) {
  auto it = meta.fields.find(std::string(key));
  if (it == meta.fields.end()) return std::nullopt;
  if (lists) return meta_value_text(it->second);
  return meta_scalar_text(it->second);
}

}  // namespace

std::string semantic_check_prompt(std::string_view tex) {
  std::string out =
      "你是一位题目质检专家。下面是一道已结构化的候选题目（含 META 头 + 正文）。\n"
      "请检查是否存在以下 4 类语义问题之一，**只标记，不要改写或修正原文**：\n"
      "\n"
      "- STEM_INCOMPLETE：题干语义残缺（缺条件 / 缺问句）\n"
      "- ANSWER_INCOHERENT：答案与题干不连贯（答非所问）\n"
      "- SUSPECTED_MISREAD：疑似 OCR / AI 误读（如 `x2` 应为 `x²`、`∫` 丢失等符号错位）\n"
      "- TYPE_UNCERTAIN：题型判断存疑\n"
      "\n"
      "候选题目：\n";
  out += tex;
  out +=
      "\n"
      "\n"
      "输出 JSON 数组，每个问题一条：\n"
      "[{\"code\": \"<上述 4 个之一>\", \"reason\": \"<中文理由，一句话>\", \"severity\": "
      "\"warn|info\"}]\n"
      "\n"
      "没有发现任何问题时输出空数组 `[]`。只输出 JSON 数组，不要输出其他内容。";
  return out;
}

// Malformed and unknown findings are treated differently. One element of the wrong shape voids the
// whole reply, while a well-formed element with an unknown code is only removed. Three complete
// findings, one coded "stem_incomplete", leave two; if one lacked its severity instead, the result
// would be empty.
std::vector<SemanticFlag> read_semantic_reply(std::string_view reply) {
  auto parsed = json::parse(extract_json_from_reply(reply), json::RepeatedKey::refuse);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<SemanticFlag> flags;
  for (const json::Value& element : parsed->as_array()) {
    auto flag = read_flag(element);
    if (!flag) return {};
    flags.push_back(std::move(*flag));
  }
  std::erase_if(flags, [](const SemanticFlag& f) {
    return std::find(std::begin(kCodes), std::end(kCodes), f.code) == std::end(kCodes);
  });
  return flags;
}

std::vector<SemanticFlag> check_semantic(const std::filesystem::path& library_root,
                                         const CandidateQuestion& candidate,
                                         const Provider& provider, std::string_view model,
                                         const std::optional<std::string>& api_key,
                                         CredentialStore& store) {
  // JSON mode is off, so the array may arrive wrapped in prose or a code fence;
  // extract_json_from_reply looks for it when the reply is read.
  auto reply =
      call_ai_with_retry(library_root, std::nullopt, semantic_check_prompt(candidate.tex), provider,
                         std::string(model), api_key, 2048, AiPurpose::extract, false, store);
  // The caller gets the same empty list as for a reply without findings, so this warning is the
  // only trace that the check did not run.
  if (!reply) {
    log_warn(
        kTarget,
        "[check_semantic] Layer2 语义检查失败，降级为无 flag：" + ocr_error_text(reply.error()),
        {{"item_id", candidate.item_id}});
    return {};
  }
  return read_semantic_reply(reply->text);
}

std::expected<CandidateQuestion, AppError> check_semantic_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key, CredentialStore& store) {
  auto candidate = load_candidate(library_root, item_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  auto flags = check_semantic(library_root, *candidate, provider, model, api_key, store);
  // Strip before inserting: the reverse order would remove the new findings too, and without the
  // strip repeated checks would pile up. Flags from other sources stay and keep their place ahead
  // of the new ones.
  strip_semantic_check_flags(candidate->flags);
  candidate->flags.insert(candidate->flags.end(), flags.begin(), flags.end());
  // Runs after a failed model call as well, so a new time does not prove that the model answered.
  candidate->updated_at = now_iso8601_utc();
  if (auto saved = save_candidate(library_root, *candidate); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::move(*candidate);
}

// Flags are not touched, so findings about the old text stay until the check runs again, and
// `updated_at` keeps its value too.
std::expected<CandidateQuestion, AppError> update_pending_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, std::string_view tex) {
  auto candidate = load_candidate(library_root, item_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  const ParsedMeta meta = parse_meta_block(tex);
  candidate->tex = std::string(tex);
  candidate->type = field_text(meta, "type", false);
  candidate->subject = field_text(meta, "subject", false);
  candidate->answer = field_text(meta, "answer", true);
  candidate->lint = lint_snippet(tex);
  if (auto saved = save_candidate(library_root, *candidate); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::move(*candidate);
}

bool is_valid_ocr_region(const OcrRegion& r) {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height))
    return false;
  // Coordinates are fractions of the page, and the edges are inclusive: x 0.5 with width 0.5
  // reaches exactly 1 and passes, while x 0.6 with width 0.5 reaches 1.1 and fails. Sums are
  // compared without tolerance.
  return r.x >= 0 && r.y >= 0 && r.width >= 0.01 && r.height >= 0.01 && r.x + r.width <= 1 &&
         r.y + r.height <= 1;
}

std::expected<CandidateQuestion, AppError> update_ocr_region_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, const OcrRegion& region) {
  if (!is_valid_ocr_region(region))
    return std::unexpected(detail_coded_error(kRegionCode, "OCR 区域坐标非法"));
  auto candidate = load_candidate(library_root, item_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // This test needs the loaded record, so an id that cannot be loaded answers with the store's
  // error instead of this refusal.
  if (candidate->source_type != "ocr")
    return std::unexpected(detail_coded_error(kRegionCode, "只有 OCR 候选可以保存识别区域"));
  candidate->ocr_region = region;
  if (auto saved = save_candidate(library_root, *candidate); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::move(*candidate);
}

}  // namespace kovrin::app
