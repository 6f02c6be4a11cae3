// The progress callback of one file of an OCR import batch: every stage the runner reports
// reaches the interface as `import://batch-progress` with the batch, the file and the status
// "processing".
//
//   auto relay = kovrin::app::relay_batch_file_progress(app, batch_id, 3, 0, "/scans/a.pdf");
//   run_ocr_pipeline(input, search, gate, relay);   // relay("recognizing"), …
//
// The relay owns copies of what it captured; sending never fails toward the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/event_auth/event_auth.hpp"

namespace kovrin::app {

std::function<void(std::string_view)> relay_batch_file_progress(std::shared_ptr<AppHandle> app,
                                                                std::string batch_id,
                                                                std::uint32_t total_files,
                                                                std::uint32_t file_index,
                                                                std::string file_path);

}  // namespace kovrin::app
