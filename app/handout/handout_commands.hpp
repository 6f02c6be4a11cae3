// The handout commands that do not render: composing (saving) a handout plan, loading a stored
// plan for the editor, and copying a rendered handout PDF out of the library's build folder.
//
//   auto saved = kovrin::app::compose_handout(library, std::move(plan));
//   if (!saved) return reply_error(saved.error());   // E-CMD-PARSE, E-CMD-MISSING-QID, …
//   reply(serialize_handout_compose_result(*saved));
//
// Every failure is the step's exam error (E-CMD-IO, E-CMD-PARSE, E-CMD-MISSING-QID). The commands
// run on the caller's thread and take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/handout/handout_records.hpp"

namespace kovrin::app {

// What composing a handout replies. Written compactly as `documentId`, `documentPath`
// ("handouts/<id>.json"), `documentKind` ("handout"), `updatedAt`.
struct HandoutComposeResult {
  std::string document_id;
  std::string document_path;
  std::string document_kind;
  std::int64_t updated_at = 0;
};
std::string serialize_handout_compose_result(const HandoutComposeResult& result);

// The id of a new handout: "handout-", the title's slug ("document" when it has no ASCII letter
// or digit), "-", the save time in base 36 (its last 6 digits when longer); the slug is cut so
// that the id has at most 64 characters.
std::string generate_handout_id(std::string_view title, std::uint64_t now);

// Saves `plan` as its handout's record. A plan with `documentId` replaces that record (its
// `createdAt` is kept); a plan without one gets a generated id, and the new record never
// replaces an existing one: on a clash the stamp of the next second is tried. Every question
// the plan names must be in the library index (the first missing one in block order fails
// with E-CMD-MISSING-QID "qid <id> 在题库中不存在"; nothing is written then).
std::expected<HandoutComposeResult, AppError> compose_handout(
    const std::filesystem::path& library_root, HandoutPlanWire plan);

// The stored plan (without its timestamps); serialize_handout_plan gives the reply.
std::expected<HandoutPlanWire, AppError> load_handout(const std::filesystem::path& library_root,
                                                      std::string_view document_id);

// Copies a rendered handout PDF: both names must end in ".pdf" (exactly), the source must
// resolve to a file named "handout-….pdf" inside `<library>/.index/build`, and the destination
// is replaced whole or not at all.
std::expected<void, AppError> copy_handout_pdf(const std::filesystem::path& library_root,
                                               const std::filesystem::path& source_path,
                                               const std::filesystem::path& destination_path);

}  // namespace kovrin::app
