#include "app/media_store/media_integrity.hpp"

#include <sys/stat.h>

#include <set>

#include "app/media_store/media_resolve.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_not_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The name without its last extension; a name whose only "." leads keeps it.
std::string file_stem(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

}  // namespace

std::vector<StoreIntegrityIssue> check_media_integrity(const fs::path& library) {
  using Kind = StoreIntegrityIssue::Kind;
  const fs::path items = questions_dir(library);
  const fs::path media = library / "shared" / "media";
  std::vector<StoreIntegrityIssue> issues;
  std::set<std::string> referenced;
  if (is_dir(items)) {
    for (const fs::path& pointer : list_question_mediarefs(items)) {
      auto parsed = read_mediaref_pointer(pointer, library);
      if (!parsed) {
        issues.push_back({Kind::Invalid, pointer, {}, parsed.error()});
        continue;
      }
      fs::path expected = media / media_object_rel_path(*parsed);
      if (!is_file_not_dir(expected)) {
        issues.push_back({Kind::Broken, pointer, expected, {}});
        continue;
      }
      referenced.insert(parsed->hash);
    }
  }
  if (is_dir(media)) {
    for (const fs::path& object : list_shared_media_files(media)) {
      std::string stem = file_stem(object.filename().native());
      if (stem.empty() || !is_valid_utf8(stem)) continue;
      if (!referenced.contains(stem)) issues.push_back({Kind::Orphan, object, {}, stem});
    }
  }
  return issues;
}

}  // namespace kovrin::app
