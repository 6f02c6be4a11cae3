// Recognition of one document (a PDF or a single image) by the configured OCR service: the
// MinerU batch flow (upload address, upload, polling, result archive) or the Mathpix flow
// (pages rasterised, one request per page). The call blocks for as long as the service takes.
//
//   auto r = kovrin::app::recognize_document(config, {.path = "/tmp/scan.pdf"}, key);
//   if (r) use(r->text, r->pages, r->images);   // else an OcrError: PROVIDER, TIMEOUT, FAILED
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ocr/ocr_error.hpp"
#include "app/ocr/ocr_result.hpp"
#include "app/ocr_recognize/mineru_archive.hpp"
#include "app/ocr_recognize/ocr_http.hpp"
#include "app/ocr_settings/ocr_presets.hpp"

namespace kovrin::app {

inline constexpr std::string_view kMineruDefaultBaseUrl = "https://mineru.net";
inline constexpr std::string_view kMathpixDefaultBaseUrl = "https://api.mathpix.com";

struct OcrDocumentInput {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> page_range{};  // 1-based, inclusive
  std::string path{};
};

// Test seams of a recognition call: shorter pauses and limits, agent options, the temporary
// folder's id.
struct OcrRecognizeHooks {
  std::chrono::milliseconds poll_pause{5000};
  std::chrono::milliseconds poll_limit{300'000};
  OcrHttpAgentOptions agent{};
  std::optional<std::string> temp_id{};
};

// Recognises the document with the service of `config`; `api_key` as resolved (may be empty).
// A failure's message never holds the key, even where the service quoted it back.
std::expected<OcrDocumentResult, OcrError> recognize_document(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks = {});

// One text per page of the source: items beyond `page_count` fail with FAILED "MinerU
// content_list page_idx … 超出原 PDF 页数 …"; a later item of an index replaces an earlier one.
std::expected<std::vector<OcrPageText>, OcrError> collect_page_texts(
    const std::vector<MineruPageText>& items, std::uint64_t page_count);

// The Mathpix flow (recognize_document dispatches here for that format).
std::expected<OcrDocumentResult, OcrError> recognize_with_mathpix(
    const OcrProviderConfig& config, const OcrDocumentInput& input,
    const std::optional<std::string>& api_key, const OcrRecognizeHooks& hooks = {});

}  // namespace kovrin::app
