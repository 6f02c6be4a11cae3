#include "app/import_review/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/import_review/import_batch_commands.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
constexpr Runs kMain = Runs::main_thread;
constexpr const json::TypeDesc* kText = contract_type<S>;
constexpr const json::TypeDesc* kTexts = contract_type<std::vector<S>>;

// An unfinished OCR import batch; times are Unix seconds.
constexpr json::FieldDesc kImportBatchFields[] = {
    shape_field("batchId", kText),
    shape_field("sourceType", kText),
    shape_field("totalFiles", contract_type<std::uint32_t>),
    shape_field("status", kText),
    shape_field("createdAt", contract_type<std::int64_t>),
    shape_field("updatedAt", contract_type<std::int64_t>),
    shape_field("dismissedAt", contract_type<std::optional<std::int64_t>>),
};
constexpr json::TypeDesc kImportBatch = shape("ImportBatch", kImportBatchFields);
constexpr json::TypeDesc kImportBatches{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportBatch};

// Which files of a batch could be imported again, and why the others cannot.
constexpr json::FieldDesc kImportBatchSkippedFileFields[] = {
    shape_field("path", kText),
    shape_field("reason", kText),
};
constexpr json::TypeDesc kImportBatchSkippedFile =
    shape("ImportBatchSkippedFile", kImportBatchSkippedFileFields);
constexpr json::TypeDesc kImportBatchSkippedFiles{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = &kImportBatchSkippedFile};
constexpr json::FieldDesc kImportBatchRecoveryFields[] = {
    shape_field("batchId", kText),
    shape_field("requiresExplicitStart", contract_type<bool>),
    shape_field("recoverablePaths", kTexts),
    shape_field("skippedFiles", &kImportBatchSkippedFiles),
};
constexpr json::TypeDesc kImportBatchRecovery =
    shape("ImportBatchRecoveryPreview", kImportBatchRecoveryFields);

}  // namespace

// Small reads and one update of the batch database, answered in the call. Their failures
// (E-CMD-OCR-FAILED, E-CMD-OCR-RECOVERY) are OCR codes outside the shared code table, as for the
// other OCR rows.
void register_import_batch_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>>(
      "import_batch_list_unfinished", kMain,
      [](S lib) {
        return written_reply(import_batch_list_unfinished(lib), import_batch_list_text);
      },
      Returns{&kImportBatches}));
  r.add(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_dismiss", kMain, [](S lib, S id) { return import_batch_dismiss(lib, id); },
      ReturnsNull{}));
  r.add(command<Arg<"libPath", S>, Arg<"batchId", S>>(
      "import_batch_recovery_preview", kMain,
      [](S lib, S id) { return import_batch_recovery_preview(lib, id); },
      Returns{&kImportBatchRecovery}));
}

}  // namespace kovrin::app
