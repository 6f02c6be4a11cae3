// The folder tree of a library, the content of `folders.json`: named folders, each holding
// question ids and sub-folders.
//
//   kovrin::app::FolderTree tree{.schema = "0.2"};
//   tree.folders.push_back({.id = kovrin::new_question_id(false), .name = "函数"});
//
// Plain data; nothing here reads or writes the file.
#pragma once

#include <string>
#include <vector>

namespace kovrin::app {

struct FolderNode {
  std::string id{};
  std::string name{};
  std::string description{};
  std::vector<std::string> tags{};
  std::vector<std::string> items{};  // question ids, in the order they were added
  std::vector<FolderNode> children{};

  friend bool operator==(const FolderNode&, const FolderNode&) = default;
};

struct FolderTree {
  std::string schema = "0.2";
  std::string modification_time;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<FolderNode> folders;

  friend bool operator==(const FolderTree&, const FolderTree&) = default;
};

}  // namespace kovrin::app
