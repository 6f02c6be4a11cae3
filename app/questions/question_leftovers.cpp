#include "app/questions/question_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "app/questions/question_lock.hpp"
#include "base/leftovers.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the temporary files of gone writers directly in `folder`; gives how many.
std::size_t remove_dead_temps(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = temp_name_owner(it->path().filename().native());
    if (!owner) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = modified_at(it->path());
    if (written && writer_is_gone(*owner, *written) && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Clears the dead temporaries of one question folder and its assets; gives whether that removed
// the folder.
bool clear_dead_folder(const fs::path& folder) {
  std::size_t removed = remove_dead_temps(folder);
  const fs::path assets = folder / kQuestionAssetsFolder;
  if (is_real_folder(assets) && remove_dead_temps(assets) > 0) {
    ++removed;
    ::rmdir(assets.c_str());  // only when nothing else is in it
  }
  // Only when nothing else is in it: a source renamed into place, or anything of the user's,
  // keeps the folder.
  return removed > 0 && ::rmdir(folder.c_str()) == 0;
}

}  // namespace

std::size_t clear_dead_writes_in(const fs::path& folder) {
  return is_real_folder(folder) ? remove_dead_temps(folder) : 0;
}

std::size_t clear_dead_question_writes(const fs::path& root) {
  std::size_t folders = 0;
  std::error_code ec;
  const fs::path items = questions_dir(root);
  if (!is_real_folder(items)) return 0;
  for (fs::directory_iterator it(items, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& folder = it->path();
    if (!question_folder_id(folder.filename().native()) || !is_real_folder(folder)) continue;
    if (clear_dead_folder(folder)) ++folders;
  }
  return folders;
}

bool clear_dead_question_folder(const fs::path& root, std::string_view qid) {
  const fs::path folder = question_dir(root, qid);
  if (!is_real_folder(questions_dir(root)) || !is_real_folder(folder)) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0;
  }
  if (auto held = lock_question_files(root, {question_source_rel(qid)}); held)
    return !clear_dead_folder(folder);
  return true;
}

}  // namespace kovrin::app
