// Finding the external programs of the renderers (xelatex, pdfcrop, pdftoppm, pdftocairo,
// Ghostscript) by name: the folders of the usual per-user and program-folder installations
// first, then the folders of PATH.
//
//   fs::path xelatex = find_executable_on_path({"xelatex"});
//   if (!xelatex.is_absolute()) return fail(no_xelatex_error());
//
// On Linux PATH is split at ":" and only absolute entries count; a candidate is folder/name
// and must be a file with a run bit. The Windows installation folders (MiKTeX under the local
// application data, Ghostscript under the program folders) are looked at too and normally
// find nothing here. Answers are remembered per list of names for the life of the process.
// Nothing here fails: a tool that is not found comes back as its first name, unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// The existing installation folders, in search order, without duplicates; computed once.
const std::vector<std::filesystem::path>& tex_tool_dirs();

// The full path of the first of `names` found (each name in every folder before the next name),
// or the first name as a bare relative path. Cached under the names joined with "|".
std::filesystem::path find_executable_on_path(const std::vector<std::string>& names);

// The pieces behind the two functions above, with the environment handed in.
struct ToolDirsEnv {
  std::optional<std::string> home, userprofile, localappdata, program_files, program_files_x86;
};
std::vector<std::filesystem::path> compute_tex_tool_dirs(const ToolDirsEnv& env);
// The absolute entries of a PATH value, in order.
std::vector<std::filesystem::path> split_path_value(std::string_view value);
// The uncached search over `dirs`.
std::filesystem::path search_executable(const std::vector<std::string>& names,
                                        const std::vector<std::filesystem::path>& dirs);

}  // namespace kovrin::app
