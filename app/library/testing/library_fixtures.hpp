// Test helpers for the library module: a temporary folder, file writing, command failures,
// running a program, and stand-ins for the descriptor and folder-file operations.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/library/library_file_ops.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

using kovrin::testing::read_file;
using kovrin::testing::TempDir;
using kovrin::testing::write_file;

// Splits at line feeds only (a carriage return stays); no empty last line after a final "\n".
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The command failure inside `e` (which must hold one).
inline const AppError::Command& as_command(const AppError& e) {
  return std::get<AppError::Command>(e.value);
}

struct CommandResult {
  int status = -1;     // exit status, -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell; output of both streams is captured.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Stand-in descriptor file: one "key: value" line per field ("~" for an absent value).
inline std::string fake_descriptor_text(const LibraryMeta& m) {
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("~"); };
  return "schema: " + m.schema + "\nid: " + m.id + "\nname: " + m.name + "\nsubject: " + m.subject +
         "\nstage: " + m.stage + "\ncreatedAt: " + m.created_at + "\nuuid: " + opt(m.uuid) +
         "\nlegacyId: " + opt(m.legacy_id) + "\n";
}

inline void write_fake_descriptor(const std::filesystem::path& root, const LibraryMeta& m) {
  write_file(root / ".kovrinlib", fake_descriptor_text(m));
}

inline LibraryMeta sample_meta(std::string schema) {
  return LibraryMeta{.schema = std::move(schema),
                     .id = "lib_math_ssfqgl",
                     .name = "高一数学",
                     .subject = "数学",
                     .stage = "高中",
                     .created_at = "2025-03-01T08:05:09Z",
                     .uuid = "0f4e5a1c-7b2d-4c3e-9a8b-112233445566",
                     .legacy_id = std::nullopt};
}

// The descriptor and folder operations over the stand-in files above. Folder trees are kept
// in memory per root (folders.json on disk only marks their presence); `written_trees`
// records every tree handed to write_folders_json and `serialized_trees` every tree handed
// to serialize_folder_tree.
struct FakeLibraryFiles {
  std::map<std::filesystem::path, FolderTree> trees;
  std::map<std::filesystem::path, FolderTree> written_trees;
  std::vector<FolderTree> serialized_trees;

  LibraryFileOps ops() {
    LibraryFileOps o;
    o.read_library =
        [](const std::filesystem::path& root) -> std::expected<LibraryMeta, LibraryError> {
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec))
        return std::unexpected("目录不存在：" + root.string());
      std::ifstream in(root / ".kovrinlib");
      if (!in) return std::unexpected("不是题库目录（缺 .kovrinlib）：" + root.string());
      std::map<std::string, std::string> kv;
      std::string line;
      while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos) kv[line.substr(0, colon)] = line.substr(colon + 2);
      }
      if (!kv.count("schema"))
        return std::unexpected(".kovrinlib 解析失败：missing field `schema`");
      auto opt = [&](const std::string& k) -> std::optional<std::string> {
        if (!kv.count(k) || kv[k] == "~") return std::nullopt;
        return kv[k];
      };
      return LibraryMeta{kv["schema"], kv["id"],        kv["name"],  kv["subject"],
                         kv["stage"],  kv["createdAt"], opt("uuid"), opt("legacyId")};
    };
    o.write_library_meta = [](const std::filesystem::path& root,
                              const LibraryMeta& meta) -> std::expected<void, LibraryError> {
      LibraryMeta copy = meta;
      copy.schema = "0.2";
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec))
        return std::unexpected("写 .kovrinlib 失败：No such file or directory");
      write_fake_descriptor(root, copy);
      return {};
    };
    o.read_folders_json =
        [this](const std::filesystem::path& root) -> std::expected<FolderTree, LibraryError> {
      std::error_code ec;
      if (!std::filesystem::exists(root / "folders.json", ec)) return FolderTree{};
      auto it = trees.find(root);
      if (it == trees.end()) return std::unexpected("folders.json 解析失败：expected value");
      return it->second;
    };
    o.write_folders_json = [this](const std::filesystem::path& root,
                                  FolderTree& tree) -> std::expected<void, LibraryError> {
      tree.modification_time = "2025-03-01T08:05:09Z";
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec))
        return std::unexpected("写 folders.json 失败：No such file or directory");
      write_file(root / "folders.json", "{}\n");
      trees[root] = tree;
      written_trees[root] = tree;
      return {};
    };
    o.serialize_folder_tree =
        [this](const FolderTree& tree) -> std::expected<std::string, LibraryError> {
      serialized_trees.push_back(tree);
      std::string out = "tree " + tree.schema + " " + tree.modification_time;
      for (const FolderNode& f : tree.folders) {
        out += "\n" + f.id + ":";
        for (const std::string& q : f.items) out += " " + q;
      }
      return out;
    };
    return o;
  }
};

}  // namespace kovrin::app::testing
