// Test helpers of the question store's tests and of the modules above it: a library made by the
// library commands, its questions written and indexed by the real scan, held by a search state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/index/build.hpp"
#include "app/index/search_state.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "app/questions/question_raws.hpp"
#include "app/questions/save_source.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// A valid question source with id `id` and the given extra META lines (each ending in "\n").
inline std::string question_source(std::string_view id, std::string_view body = "题干",
                                   std::string_view extra_meta = "") {
  std::string id_line = id.empty() ? "" : "%% id: " + std::string(id) + "\n";
  return "%%KOVRIN-META v=0.1\n" + id_line + "%% type: 解答题\n%% subject: 数学\n" +
         std::string(extra_meta) + "%%END-META\n\\begin{question}\n" + std::string(body) +
         "\n\\end{question}\n";
}

inline std::string item_path(std::string_view qid) {
  return "items/" + std::string(qid) + ".q/source.kvq";
}

class QuestionLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    root = made->path;
  }

  // Writes a question file; scan() indexes it.
  void put(std::string_view qid, const std::string& text) {
    kovrin::testing::write_file(root / item_path(qid), text);
  }

  // The real index build of a scan, its index held by the search state.
  void scan() {
    auto built = build_index(root);
    ASSERT_TRUE(built.has_value()) << built.error();
    **state.lock() = std::move(built->index);
  }

  LibIndex& index() { return ***state.lock(); }

  // The texts of question `qid`'s backups, oldest first.
  std::vector<std::string> backups(std::string_view qid) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(question_backup_dir(root, qid), ec))
      files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(kovrin::testing::read_file(f));
    return out;
  }

  // The names in a folder below the root (none for a missing one), so that a temporary file
  // left behind shows.
  std::vector<std::string> names_in(const std::filesystem::path& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / rel, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The live indexed sources of `qid` (none for a file the index holds as deleted).
  std::vector<std::string> live_raws(const std::string& qid) {
    auto raws = load_question_raws(index(), std::vector<std::string>{qid});
    EXPECT_TRUE(raws.has_value());
    std::vector<std::string> out;
    if (raws)
      for (const QuestionRaw& r : *raws) out.push_back(r.raw);
    return out;
  }

  bool exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root / rel, ec));
  }

  kovrin::testing::TempDir dir;
  std::filesystem::path root;
  SearchState state;
};

}  // namespace kovrin::app::testing
