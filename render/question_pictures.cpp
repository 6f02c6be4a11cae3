#include "render/question_pictures.hpp"

#include <system_error>
#include <utility>

#include "base/digest.hpp"
#include "base/file_door.hpp"
#include "render/world.hpp"
#include "src/picture_lookup.hpp"

namespace kovrin::render {

namespace fs = std::filesystem;

namespace {

bool is_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The extension the engine reads a picture by, from its first bytes: the engine decodes by
// the name, so a PNG named ".jpg" (as cameras and editors leave them) would not be drawn.
std::string_view drawable_extension(const fs::path& file) {
  // A picture is found through a link as the screens find it; a database is never read.
  const std::string bytes = read_file(file, {.links = Links::follow}, 8).value_or(std::string());
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("%PDF-")) return "pdf";
  return {};
}

}  // namespace

QuestionPictures::QuestionPictures(fs::path folder, std::string question_id)
    : folder_(std::move(folder)), question_id_(std::move(question_id)) {
  std::error_code ec;
  canonical_folder_ = fs::canonical(folder_, ec);
  if (ec) canonical_folder_.clear();
}

PictureResolver QuestionPictures::resolver(bool from_main) {
  return [this, from_main](std::string_view reference) { return place(reference, from_main); };
}

std::expected<std::string, std::string> QuestionPictures::place(std::string_view reference,
                                                                bool from_main) {
  auto found = find_question_picture(folder_, reference);
  if (!found)
    return std::unexpected(found.error() == PictureLookupFault::unsafe ? "outside" : "missing");
  std::error_code ec;
  const fs::path file = fs::canonical(*found, ec);
  // A link that leads out of the question's folder is refused, as the world refuses it.
  if (ec || canonical_folder_.empty() || !is_inside(canonical_folder_, file))
    return std::unexpected("outside");
  if (!fs::is_regular_file(file, ec) || ec) return std::unexpected("missing");
  const std::string_view ext = drawable_extension(file);
  if (ext.empty()) return std::unexpected("format");
  std::string name = "img-" + sha256_hex(file.native()).substr(0, 16) + "." + std::string(ext);
  files_.insert_or_assign(name, file);
  if (!from_main) return "assets/" + name;
  return question_assets_virtual_dir(question_id_) + name;
}

}  // namespace kovrin::render
