#include "app/media_store/media_resolve.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/media_store/question_folder.hpp"
#include "app/safe_fs/path_guard.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/mediaref.hpp"
#include "src/question_files.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kFallbackExtensions = {"png", "jpg", "jpeg",
                                                                 "gif", "svg", "webp"};

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text after the last "." of the final component; none for "x", ".png" and "..".
std::string_view extension_of(const std::string& name) {
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return is_valid_utf8(ext) ? ext : std::string_view();
}

bool has_media_kind(const fs::path& p) {
  const std::string name = p.filename().native();
  std::string_view ext = extension_of(name);
  return !ext.empty() && media_kind_for_extension(ext) != MediaKind::Other;
}

enum class Step { Found, Next, Broken };

// One candidate: a real media file, or its pointer's target in the shared store.
Step try_candidate(const fs::path& library, const fs::path& candidate, fs::path& out) {
  if (is_file(candidate) && has_media_kind(candidate)) {
    out = candidate;
    return Step::Found;
  }
  const fs::path pointer = mediaref_sidecar_path(candidate);
  if (!is_file(pointer)) return Step::Next;
  auto sidecar = read_mediaref_pointer(pointer, library);
  if (!sidecar) return Step::Broken;
  fs::path target = library / "shared" / "media" / media_object_rel_path(*sidecar);
  if (!is_file(target) || !has_media_kind(target)) return Step::Broken;
  out = std::move(target);
  return Step::Found;
}

}  // namespace

std::expected<MediaRefSidecar, std::string> read_mediaref_pointer(const fs::path& pointer,
                                                                  const fs::path& library) {
  const fs::path libraries[] = {library};
  auto bytes = read_file(pointer, {.links = Links::follow, .libraries = libraries});
  if (!bytes) return std::unexpected("读文件失败：" + bytes.error().message);
  if (!is_valid_utf8(*bytes))
    return std::unexpected("读文件失败：" +
                           std::make_error_code(std::errc::illegal_byte_sequence).message());
  auto parsed = parse_mediaref(*bytes);
  if (!parsed) return std::unexpected(mediaref_error_message(parsed.error()));
  return std::move(*parsed);
}

std::string_view media_resolve_error_code(MediaResolveError e) noexcept {
  switch (e) {
    case MediaResolveError::InvalidName:
      return "E-MEDIA-INVALID-NAME";
    case MediaResolveError::NotFound:
      return "E-MEDIA-NOT-FOUND";
    case MediaResolveError::BrokenMediaref:
      return "E-MEDIA-BROKEN-MEDIAREF";
  }
  return {};
}

std::string_view media_resolve_error_key(MediaResolveError e) noexcept {
  switch (e) {
    case MediaResolveError::InvalidName:
      return "errors.media.e_media_invalid_name";
    case MediaResolveError::NotFound:
      return "errors.media.e_media_not_found";
    case MediaResolveError::BrokenMediaref:
      return "errors.media.e_media_broken_mediaref";
  }
  return {};
}

std::expected<fs::path, MediaResolveError> resolve_media_path(const fs::path& library,
                                                              std::string_view question_id,
                                                              std::string_view file_name) {
  return resolve_media_path(library, question_id, file_name, [&](std::string_view id) {
    return question_media_folder(library, id);
  });
}

std::expected<fs::path, MediaResolveError> resolve_media_path(
    const fs::path& library, std::string_view question_id, std::string_view file_name,
    const QuestionFolderFinder& folder_of) {
  if (!is_valid_media_question_id(question_id))
    return std::unexpected(MediaResolveError::InvalidName);
  // The folder of the question's source, as the paper finds its pictures.
  auto folder = folder_of(question_id);
  if (!folder) return std::unexpected(MediaResolveError::NotFound);
  const fs::path question = std::move(*folder);
  auto direct = join_relative_safely(question, file_name);
  if (!direct) return std::unexpected(MediaResolveError::InvalidName);
  auto in_assets = join_relative_safely(question / kQuestionAssetsFolder, file_name);
  if (!in_assets) return std::unexpected(MediaResolveError::InvalidName);

  auto checked = [&](fs::path found) -> std::expected<fs::path, MediaResolveError> {
    // Only what really lies inside the library is handed out.
    if (!resolves_inside_library(library, found))
      return std::unexpected(MediaResolveError::NotFound);
    return found;
  };

  const std::array<const fs::path*, 2> candidates = {&*in_assets, &*direct};
  for (const fs::path* c : candidates) {
    fs::path found;
    switch (try_candidate(library, *c, found)) {
      case Step::Found:
        return checked(std::move(found));
      case Step::Broken:
        return std::unexpected(MediaResolveError::BrokenMediaref);
      case Step::Next:
        break;
    }
  }
  // The extension views the file name, so the name must outlive it.
  const std::string name = fs::path(std::string(file_name)).filename().native();
  std::string_view ext = extension_of(name);
  if (!ext.empty() && media_kind_for_extension(ext) != MediaKind::Other)
    return std::unexpected(MediaResolveError::NotFound);
  for (const fs::path* c : candidates) {
    for (std::string_view fallback : kFallbackExtensions) {
      fs::path p = c->native() + "." + std::string(fallback);
      if (is_file(p)) return checked(std::move(p));
    }
  }
  return std::unexpected(MediaResolveError::NotFound);
}

std::expected<json::Value, AppError> resolve_media(const std::string& library,
                                                   const std::string& question_id,
                                                   const std::string& filename,
                                                   SearchState* search) {
  const fs::path root(library);
  auto folder_of = [&](std::string_view id) -> std::expected<fs::path, std::string> {
    if (search) {
      std::optional<std::optional<std::string>> source;
      // Only the lookup runs under the lock; a holder that builds the index for long (a
      // rebuild) is not waited for.
      if (auto held = search->try_lock(); held && *held) {
        std::optional<LibIndex>& index = ***held;
        if (index && (index->root == root || index_is_of_library(*index, root))) {
          if (auto found = src_file_of_qid(*index, id)) source = std::move(*found);
        }
      }
      if (source) return question_media_folder_of_source(root, id, *source);
    }
    return question_media_folder(root, id);
  };
  auto p = resolve_media_path(root, question_id, filename, folder_of);
  if (!p) {
    std::string_view code = media_resolve_error_code(p.error());
    return std::unexpected(
        command_error(code, media_resolve_error_key(p.error()), std::string(code)));
  }
  return json::Value(path_text(*p));
}

}  // namespace kovrin::app
