// Importing a question pack (.kvpack, written by export_library_zip of this or another
// library): the archive is read under size limits, extracted into a private temporary folder,
// its manifest checked, every listed question written (a question the library already holds
// under the same id with the same body is skipped, one whose id the library uses for another
// question gets a fresh id), attachments and shared media objects copied and recorded in
// media.db, and the pack's folders merged into folders.json by name.
//
//   auto r = kovrin::app::import_pack_archive(root, "/home/t/math.kvpack", index);
//   if (!r) fail(r.error());    // E-CMD-IO, detail "E-CMD-IMPORT-PACK: 包内 entry 数 50001 …"
//   show(serialize_pack_import_result(*r));   // {"imported":[…],"skipped_duplicate":[…],…}
//
// A shared media object enters the store only when its bytes hash to the content address its
// name gives and it has the size its pointer records, and only through a flushed temporary
// file renamed into place; an object already in the store is reused only when it is sound in
// the same way (a damaged one is replaced by the pack's verified copy).
//
// The temporary folder is made with mkdtemp (mode 0700) and removed on every way out; entry
// files are created with O_NOFOLLOW | O_EXCL, so nothing planted in the shared temporary
// folder is ever written through.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/import_docs/zip_guard.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/library/folders.hpp"

namespace kovrin::app {

struct PackImportResult {
  std::vector<std::string> imported;           // library ids written under the pack's id
  std::vector<std::string> skipped_duplicate;  // pack ids whose body the library holds already
  std::vector<std::pair<std::string, std::string>> reassigned;  // (pack id, library id)
  std::vector<std::pair<std::string, std::string>> failed;      // (pack id, failure text)

  friend bool operator==(const PackImportResult&, const PackImportResult&) = default;
};

// The limits of a pack; every one refuses only values above it.
inline constexpr ZipLimits kPackZipLimits{
    .max_entries = 50'000,
    .max_entry_declared = 500 * kMiB,
    .max_ratio = 100,
    .max_total_declared = 2048 * kMiB,
    .max_entry_real = 500 * kMiB,
    .max_total_real = 2048 * kMiB,
};

// True when `rel` is exactly "<first two hash characters>/<hash>" or that followed by "." and
// an extension of ASCII letters and digits, the hash being lower-case hexadecimal.
bool is_shared_media_rel(std::string_view rel);

// Imports the pack at `pack_path` into the library at `root`, whose open index is `index`.
// Fails, before any question is written, with the "E-CMD-IO" error whose detail begins with
// the pack code (detail_coded_error of E-CMD-IMPORT-PACK); problems of single questions and of
// the folder merge are listed in `failed` as texts beginning with that code.
std::expected<PackImportResult, AppError> import_pack_archive(
    const std::filesystem::path& root, const std::filesystem::path& pack_path, LibIndex& index,
    const ZipLimits& limits = kPackZipLimits);

// Merges `pack_folders` into `library_folders` by name at each level, appending the ids that
// `id_map` maps the pack folders' items to; folders without a match are created with a fresh
// id and empty description and tags.
void merge_pack_folders(const std::vector<FolderNode>& pack_folders,
                        std::vector<FolderNode>& library_folders,
                        const std::map<std::string, std::string>& id_map);

// {"imported":[…],"skipped_duplicate":[…],"reassigned":[[pack,lib],…],"failed":[[id,text],…]}
std::string serialize_pack_import_result(const PackImportResult& result);

// Command `import_pack`: holds SearchState throughout, brings the library's index up to date,
// imports the pack, re-synchronises the index's folder membership and makes the index the
// current one. Failures are import_pack_archive's, the index rebuild's (the same pack error), or
// E-CMD-LOCK for a poisoned state.
std::expected<PackImportResult, AppError> import_pack(SearchState& state,
                                                      const std::string& lib_path,
                                                      const std::string& pack_path);

}  // namespace kovrin::app
