#include "app/render/tool_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;

void make_tool(const fs::path& p, bool runnable = true) {
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), runnable ? 0755 : 0644);
}

TEST(SplitPathValue, KeepsAbsoluteEntriesInOrder) {
  EXPECT_EQ(split_path_value("/usr/bin::bin:./x:/opt/t/bin:"),
            (std::vector<fs::path>{"/usr/bin", "/opt/t/bin"}));
  EXPECT_TRUE(split_path_value("").empty());
  EXPECT_TRUE(split_path_value("C:\\tools;D:\\x").empty());
}

TEST(SearchExecutable, EveryFolderForANameBeforeTheNextName) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  make_tool(a / "gs");
  make_tool(b / "gswin32c");
  make_tool(a / "gswin64c", false);       // no run bit
  fs::create_directories(a / "xelatex");  // a folder is not a program
  EXPECT_EQ(search_executable({"gswin64c", "gswin32c", "gs"}, {a, b}), b / "gswin32c");
  EXPECT_EQ(search_executable({"xelatex"}, {a, b}), fs::path("xelatex"));
  make_tool(b / "xelatex");
  EXPECT_EQ(search_executable({"xelatex"}, {a, b}), b / "xelatex");
}

TEST(ComputeTexToolDirs, WindowsFoldersAreListedOnlyWhenTheyExist) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home", pf = dir.path() / "pf";
  fs::create_directories(home / "AppData/Rivav/Programs/MiKTeX/miktex/bin");
  fs::create_directories(pf / "gs/gs10/bin");
  fs::create_directories(pf / "gs/gs9");  // no bin
  testing::write_file(pf / "gs/file", "");
  auto dirs =
      compute_tex_tool_dirs({home.string(), std::nullopt, std::nullopt, pf.string(), pf.string()});
  EXPECT_EQ(dirs, (std::vector<fs::path>{home / "AppData/Rivav/Programs/MiKTeX/miktex/bin",
                                         pf / "gs/gs10/bin"}));
  EXPECT_TRUE(compute_tex_tool_dirs({}).empty());
}

TEST(FindExecutableOnPath, FindsShAndRemembersAMissingTool) {
  const fs::path sh = find_executable_on_path({"sh"});
  EXPECT_TRUE(sh.is_absolute()) << sh;
  EXPECT_EQ(find_executable_on_path({"kovrin-no-such-tool-x1", "sh"}), sh);

  // A tool missing at the first look stays missing for the life of the process, even once it
  // appears on PATH; a name not asked for before is looked up afresh and found there.
  testing::TempDir dir;
  const std::string late = "kovrin-late-tool-" + std::to_string(::getpid());
  EXPECT_EQ(find_executable_on_path({late}), fs::path(late));
  make_tool(dir.path() / late);
  make_tool(dir.path() / (late + "-new"));
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  const fs::path again = find_executable_on_path({late});
  const fs::path fresh = find_executable_on_path({late + "-new"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(again, fs::path(late));
  EXPECT_EQ(fresh, dir.path() / (late + "-new"));
}

}  // namespace
}  // namespace kovrin::app
