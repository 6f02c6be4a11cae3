// The typesetting world of a render: the main source, the question sources, the two folders
// files may come from, and the fonts. Renders see only virtual paths:
//
//   /kovrin-spike/main.typ                              the main source
//   /kovrin-spike/questions/<key>/body.typ              a question's source (key: hex of its id)
//   /kovrin-spike/questions/<key>/assets/<rest>         a file of that question's assets folder
//   /assets/<rest>                                      a file of the shared assets root
//
// Anything else is not found. Files are read here, not by the engine: a file is served only
// when its canonical path lies inside its folder, so links leading out are refused. The date
// every render sees is 2026-01-01.
//
//   auto world = world_with_questions(main, questions, assets_root, template_dir);
//   if (!world) return fail(world.error());           // a plain text
//   auto files = world_shadow_files(*world);           // what the engine is handed
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_book.hpp"
#include "render/worker_pool.hpp"

namespace kovrin::render {

inline constexpr std::string_view kMainVirtualPath = "/kovrin-spike/main.typ";
// The date every render sees.
inline constexpr std::string_view kRenderToday = "2026-01-01";

// One question handed to a render: its id, its Typst markup (compiled as its body.typ), the
// folder of its media, when it has one, and the pictures placed under names of their own
// (QuestionPictures): a name in its assets/ -> the file, served before the folder's files.
struct TypstQuestion {
  std::string id;
  std::string typst;
  std::optional<std::filesystem::path> assets_dir;
  std::map<std::string, std::filesystem::path> pictures{};
};

// Accepts 1 to 64 bytes of '-', '0'-'9' and 'a'-'z'; else
// "非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：" and the id quoted.
std::expected<void, std::string> check_typst_question_id(std::string_view id);
// "/kovrin-spike/questions/<hex of id>/body.typ", or the id error.
std::expected<std::string, std::string> question_virtual_path(std::string_view id);
// "/kovrin-spike/questions/<hex of id>/assets/", unchecked: the folder a question's placed
// pictures are named in from the main source.
std::string question_assets_virtual_dir(std::string_view id);
// The one line `#include "<question_virtual_path>"`, or the id error.
std::expected<std::string, std::string> question_include_directive(std::string_view id);
// The record with the id checked and no assets folder.
std::expected<TypstQuestion, std::string> new_typst_question(std::string id, std::string typst);
TypstQuestion with_assets_dir(TypstQuestion q, std::filesystem::path dir);

// The canonical absolute form of `path`, which must be a folder. Errors:
// "读取{label} {path} 失败: {error}" and "{label}不是目录: {canonical path}".
std::expected<std::filesystem::path, std::string> canonical_dir(const std::filesystem::path& path,
                                                                std::string_view label);

struct RenderWorld {
  std::filesystem::path assets_root;   // canonical
  std::filesystem::path template_dir;  // canonical; only the fonts come from it
  std::shared_ptr<const FontSet> fonts;
  std::string main;
  // Virtual path of each question's body.typ -> its markup, in path order.
  std::map<std::string, std::string> question_sources;
  // Question key -> its assets folder (canonical when it resolved, else as passed).
  std::map<std::string, std::filesystem::path> question_assets;
  // Question key -> its placed pictures (name in its assets/ -> file).
  std::map<std::string, std::map<std::string, std::filesystem::path>> question_pictures;
};

// A world of the main source alone.
std::expected<RenderWorld, std::string> world_from_main(std::string main,
                                                        const std::filesystem::path& assets_root,
                                                        const std::filesystem::path& template_dir);
// A world with question sources. Question errors (bad or repeated id: "题目 ID 重复：" + id) come
// before folder errors, folder errors before font errors.
std::expected<RenderWorld, std::string> world_with_questions(
    std::string main, std::vector<TypstQuestion> questions,
    const std::filesystem::path& assets_root, const std::filesystem::path& template_dir);

// The file on disk that answers `virtual_path`, by the rules above; none when not found.
std::optional<std::filesystem::path> resolve_world_file(const RenderWorld& world,
                                                        std::string_view virtual_path);

// Everything the engine is handed for a compile: the main and question sources, each
// question's placed pictures, every other file of its assets folder, and the files of the
// shared root that a source names by their literal "/assets/…" path. Files outside their folder
// (links leading out) are left out.
std::vector<ShadowFile> world_shadow_files(const RenderWorld& world);

}  // namespace kovrin::render
