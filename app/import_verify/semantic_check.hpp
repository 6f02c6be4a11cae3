// The AI semantic check of a staged candidate (the second review layer) and the bodies of the
// three inbox edits: the check on demand, a new question text, and the OCR page region.
//
//   auto flags = kovrin::app::check_semantic(root, candidate, provider, "deepseek-chat", key);
//   // [{code: "STEM_INCOMPLETE", reason: "…", severity: "warn"}] or [] — never an error
//   auto c = kovrin::app::update_pending_candidate(root, "q-1", new_tex);
//
// The edit bodies take the library root already resolved by the command and run while the
// command holds ImportGate; they reply with the saved candidate, or fail with the application
// error the command answers: the candidate store's text as the "E-CMD-IO" error (its texts
// carry no code), a refusal of the region with E-CMD-OCR-REGION in the detail of that error,
// where the interface reads it. The check's prompt holds literal JSON, so it is built by
// concatenation. Blocking (the model call).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"
#include "app/import/candidate_records.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

// A finding of the check; the same three fields as a review flag, so it is stored unchanged.
using SemanticFlag = Flag;

// The user message of the check for a candidate source (inserted unchanged).
std::string semantic_check_prompt(std::string_view tex);

// The findings of a reply: the JSON array that extract_json_from_reply finds, each element an
// object (or a three-element array) with text `code`, `reason` and `severity`; only the four
// codes kept, in the model's order. Anything else gives no finding.
std::vector<SemanticFlag> read_semantic_reply(std::string_view reply);

// Asks the model (purpose extract, 2048 tokens, JSON mode off). A failed call is logged as
// "[check_semantic] Layer2 语义检查失败，降级为无 flag：<error>" with the item id and gives [].
std::vector<SemanticFlag> check_semantic(const std::filesystem::path& library_root,
                                         const CandidateQuestion& candidate,
                                         const Provider& provider, std::string_view model,
                                         const std::optional<std::string>& api_key,
                                         CredentialStore& store = system_credential_store());

// import_check_semantic: loads the candidate, checks it, replaces its semantic flags by the
// new findings, renews `updated_at`, saves it. Fails only with the load's or save's error.
std::expected<CandidateQuestion, AppError> check_semantic_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key,
    CredentialStore& store = system_credential_store());

// import_update_pending: the new text with `type`, `subject` and `answer` read again from its
// META block (a missing key clears the field; a list under "answer" becomes "[a, b]", under
// "type" or "subject" none) and a fresh lint; nothing else changes.
std::expected<CandidateQuestion, AppError> update_pending_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, std::string_view tex);

// A region inside the page: finite numbers, x and y at least 0, width and height at least
// 0.01, x + width and y + height at most 1.
bool is_valid_ocr_region(const OcrRegion& region);

// import_update_ocr_region: the E-CMD-OCR-REGION refusal "OCR 区域坐标非法" before anything is
// read, "只有 OCR 候选可以保存识别区域" for a candidate that is not "ocr" (detail_coded_error).
std::expected<CandidateQuestion, AppError> update_ocr_region_candidate(
    const std::filesystem::path& library_root, std::string_view item_id, const OcrRegion& region);

}  // namespace kovrin::app
