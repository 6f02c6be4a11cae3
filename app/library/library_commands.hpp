// The interface's library commands: create a library, list and read descriptors, change a
// descriptor's name, subject and stage. The program keeps no list of libraries; the interface
// passes the paths it remembers.
//
//   auto reply = kovrin::app::create_library("/data", " 数学 ", "数学", "高中", false);
//   // {"meta":{…"name":"数学"…},"path":"/data/数学.library"}
//
// Handlers take the decoded arguments and give the JSON reply or the application error. They
// keep no state and take no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/library/library.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct CreateLibraryResult {
  LibraryMeta meta;
  std::string path;  // the new library root as text
};

// The directory name for a library of the (trimmed) name: `"*/:<>?\|` and control characters
// become "_", leading and trailing "." and " " go, an empty result becomes "题库", a reserved
// device name before the first "." gets "_" appended to the whole name, and ".library" is
// appended unless the name already ends with it.
std::string library_dir_name(std::string_view trimmed_name);

// Creates location/<library_dir_name(name)> (or takes an existing empty one, or with `force`
// any existing directory without a marker) and writes its descriptor: schema "0.2", a new id
// and uuid, the trimmed texts, the current time. The marker is created exclusively and never
// through a link. Fails at the first failed check: E-LIB-DIR-NOT-EMPTY (known_code_error)
// "位置下已存在同名非空文件夹（…），继续会把其中内容并入新题库", else the "E-CMD-IO" error of its
// message ("题库名称不能为空", "位置不存在：…", "该目录已经是一个题库（含 .kovrinlib）：…", …); a
// directory made by this call is removed again when a later step fails.
std::expected<CreateLibraryResult, AppError> create_library_at(const std::string& location,
                                                               std::string_view name,
                                                               std::string_view subject,
                                                               std::string_view stage, bool force);

// Reads the descriptor, replaces each given field whose trimmed text is not empty, and writes
// the descriptor back atomically (also when nothing changed). Fails with the "E-CMD-IO" error
// of the reader's message, "序列化失败：…" or "写 .kovrinlib 失败：…".
std::expected<LibraryMeta, AppError> update_library_meta_at(
    const std::filesystem::path& path, const std::optional<std::string>& name,
    const std::optional<std::string>& subject, const std::optional<std::string>& stage);

// Command `create_library`: the new descriptor and folder (replied by
// respond_create_library_result).
std::expected<CreateLibraryResult, AppError> create_library(const std::string& location,
                                                            const std::string& name,
                                                            const std::string& subject,
                                                            const std::string& stage, bool force);

// Command `list_libraries`: one {"path", "meta", "error"} object per path, in order (meta
// null with the reader's message on failure, error null on success). Never fails.
std::expected<json::Value, AppError> list_libraries(const std::vector<std::string>& paths);

// Command `read_library`: the descriptor of `path` (old descriptors upgraded on read).
std::expected<json::Value, AppError> read_library(const std::string& path);

// Command `update_library_meta`: the descriptor as written. Absent fields stay unchanged.
std::expected<json::Value, AppError> update_library_meta(const std::string& path,
                                                         const std::optional<std::string>& name,
                                                         const std::optional<std::string>& subject,
                                                         const std::optional<std::string>& stage);

}  // namespace kovrin::app
