/*
 * Maps a question id to the folder its media belong in and refuses a source that leaves the
 * library. The lookups differ in where the index handle comes from: opened for one call, passed
 * in, or leased from readers that are kept. With a handle they end in
 * question_media_folder_of_source; without one they fall back to question_dir. The folder returned
 * is the joined path, not the link-resolved one used for the check.
 */
#include "app/media_store/question_folder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/index/index_readers.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// An error while probing counts as no index: with an error code, exists returns false instead of
// throwing.
bool has_index(const fs::path& library) {
  std::error_code ec;
  return fs::exists(library / ".index" / "lib.db", ec);
}

}  // namespace

bool resolves_inside_library(const fs::path& library, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(library, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto f = real.begin();
  // Whole components are compared, so a library /data/lib does not hold /data/lib2/x, which a
  // string prefix test would accept. The library itself passes; one of its parents runs out of
  // components first and fails.
  for (; r != root.end(); ++r, ++f)
    if (f == real.end() || *r != *f) return false;
  return true;
}

std::expected<fs::path, std::string> question_media_folder_of_source(
    const fs::path& library, std::string_view question_id,
    const std::optional<std::string>& source) {
  if (!source) return question_dir(library, question_id);
  const auto refused = [&] {
    return std::unexpected(fmt::format("题目 {} 的题源 {} 不在题库内", question_id, *source));
  };
  auto joined = join_relative_safely(library, *source);
  if (!joined) return refused();
  const fs::path folder = joined->parent_path();
  // The joined path can still pass through a link, so its folder is checked again with links
  // resolved.
  if (!resolves_inside_library(library, folder)) return refused();
  return folder;
}

std::expected<fs::path, std::string> question_media_folder(const fs::path& library,
                                                           std::string_view question_id,
                                                           LibIndex& index) {
  auto source = src_file_of_qid(index, question_id);
  // A failed lookup and an unknown question both become an empty optional here.
  return question_media_folder_of_source(library, question_id,
                                         source ? *source : std::optional<std::string>());
}

std::expected<fs::path, std::string> question_media_folder(const fs::path& library,
                                                           std::string_view question_id) {
  if (!has_index(library)) return question_dir(library, question_id);
  auto index = open_library_index_for_reading(library);
  if (!index) return question_dir(library, question_id);
  return question_media_folder(library, question_id, *index);
}

QuestionFolderIndex::QuestionFolderIndex(fs::path library)
    : library_(std::move(library)), readers_(std::make_unique<LibraryIndexReaders>(library_)) {}

// Defined here because unique_ptr must see the complete LibraryIndexReaders to delete it, and the
// header only declares that type.
QuestionFolderIndex::~QuestionFolderIndex() = default;

std::expected<fs::path, std::string> QuestionFolderIndex::folder(std::string_view question_id) {
  // The kept handles would make an index where there is none.
  if (!has_index(library_)) return question_dir(library_, question_id);
  auto lease = readers_->acquire();
  if (!lease) return question_media_folder(library_, question_id);
  return question_media_folder(library_, question_id, lease->index());
}

}  // namespace kovrin::app
