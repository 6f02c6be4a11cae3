#include "app/ocr_recognize/ocr_recognize.hpp"

namespace kovrin::app {

std::expected<OcrDocumentResult, OcrError> recognize_with_mathpix(const OcrProviderConfig&,
                                                                  const OcrDocumentInput&,
                                                                  const std::optional<std::string>&,
                                                                  const OcrRecognizeHooks&) {
  return std::unexpected(OcrError{OcrErrorKind::Unimplemented, "Mathpix"});
}

}  // namespace kovrin::app
