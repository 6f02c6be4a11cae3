/*
 * Builds the callback that turns each stage name reported for one batch file into a batch progress
 * event.
 */
#include "app/import_pipeline/batch_progress.hpp"

#include <optional>
#include <utility>

#include "app/import_store/import_events.hpp"

namespace kovrin::app {

std::function<void(std::string_view)> relay_batch_file_progress(std::shared_ptr<AppHandle> app,
                                                                std::string batch_id,
                                                                std::uint32_t total_files,
                                                                std::uint32_t file_index,
                                                                std::string file_path) {
  // The callback can outlive this call, so it holds its own strings and a share of the app handle.
  return [app = std::move(app), batch_id = std::move(batch_id), total_files, file_index,
          file_path = std::move(file_path)](std::string_view stage) {
    // With a null handle the stage is dropped silently.
    if (!app) return;
    // The stage arrives as a view, so it is copied into a string here.
    emit_batch_progress(*app, batch_id, total_files, file_index, file_path, "processing",
                        std::optional<std::string>(std::string(stage)));
  };
}

}  // namespace kovrin::app
