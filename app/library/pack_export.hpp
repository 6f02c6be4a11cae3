// Exporting questions of a library as a question pack: one zip file holding each question's
// items/<id>.q/source.kvq and assets, the shared media objects its media-reference sidecars
// point at (under shared_media/), the folder tree restricted to the exported questions
// (folders.json) and, always last, manifest.json.
//
//   auto r = kovrin::app::export_library_zip(library, std::nullopt, "/tmp/math.kvpack", ops);
//   if (!r) fail(r.error());   // "E-CMD-EXPORT: …", or the items listing's own message
//
// The library is only read. The pack is written to a temporary file beside the output path
// and moved into place only when complete, so the output path holds the old file or the
// whole new pack, never a part of one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/library/folders.hpp"
#include "app/library/library_error.hpp"
#include "app/library/library_file_ops.hpp"

namespace kovrin::app {

// The content of manifest.json.
struct PackManifest {
  std::string schema = "1";
  std::optional<std::string> source_library_uuid;
  std::string source_library_name;
  std::string exported_at;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string app_version;
  std::uint64_t question_count = 0;
  std::vector<std::string> question_ids;  // export order
};

// The reply of export_library.
struct ExportLibraryResult {
  std::uint64_t question_count = 0;
  std::string out_path;  // the output path exactly as given
};

// Exports the questions `question_ids` (in that order; ids that are empty or hold anything but
// ASCII letters, digits, "-" and "_" are dropped, repeats kept) or, when absent, every question
// directory of the library, into a pack at `out_path` (replaced only on success). Fails with a
// message beginning "E-CMD-EXPORT: " (for example "E-CMD-EXPORT: 没有可导出的题目"), or with
// the message of list_question_dirs; after a failure neither the pack nor its temporary file
// exists and `out_path` is as it was.
std::expected<ExportLibraryResult, LibraryError> export_library_zip(
    const std::filesystem::path& library,
    const std::optional<std::vector<std::string>>& question_ids,
    const std::filesystem::path& out_path, const LibraryFileOps& ops);

// Command `export_library` (arguments `library`, `questionIds`, `outPath`): export_library_zip,
// replied with serialize_export_library_result. Every failure is E-CMD-IO ("errors.cmd.io")
// with the export's whole message ("E-CMD-EXPORT: …") as its detail.
std::expected<ExportLibraryResult, AppError> export_library(
    const std::string& library, const std::optional<std::vector<std::string>>& question_ids,
    const std::string& out_path, const LibraryFileOps& ops);

// The ids of the library's question directories (directories, not links, under items/ whose
// name ends in ".q", without it), in byte order. An absent items/ gives none. Fails with
// "读 items 目录失败：<error>" or "读 items 目录条目失败：<error>".
std::expected<std::vector<std::string>, LibraryError> list_question_dirs(
    const std::filesystem::path& library);

// manifest.json: the seven keys in order, pretty layout, no final line feed.
std::expected<std::string, LibraryError> serialize_pack_manifest_pretty(const PackManifest& m);

// Removes from every folder's items (recursively) each id not in `keep`; folders themselves
// stay, also when emptied; the order and repeats of the remaining items stay.
void retain_folder_items(std::vector<FolderNode>& folders,
                         const std::unordered_set<std::string>& keep);

// The compact reply {"question_count":N,"out_path":"…"}.
std::string serialize_export_library_result(const ExportLibraryResult& r);

}  // namespace kovrin::app
