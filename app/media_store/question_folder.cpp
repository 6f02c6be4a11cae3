#include "app/media_store/question_folder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

bool resolves_inside_library(const fs::path& library, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(library, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto f = real.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == real.end() || *r != *f) return false;
  return true;
}

std::expected<fs::path, std::string> question_media_folder(const fs::path& library,
                                                           std::string_view question_id) {
  const fs::path fallback = question_dir(library, question_id);
  std::error_code ec;
  if (!fs::exists(library / ".index" / "lib.db", ec)) return fallback;
  auto index = open_library_index_for_reading(library);
  if (!index) return fallback;
  auto source = src_file_of_qid(*index, question_id);
  if (!source || !*source) return fallback;
  const auto refused = [&] {
    return std::unexpected(fmt::format("题目 {} 的题源 {} 不在题库内", question_id, **source));
  };
  auto joined = join_relative_safely(library, **source);
  if (!joined) return refused();
  const fs::path folder = joined->parent_path();
  if (!resolves_inside_library(library, folder)) return refused();
  return folder;
}

}  // namespace kovrin::app
