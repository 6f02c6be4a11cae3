/*
 * Runs the render_rich_block row through a real registry and checks which files the window may
 * load afterwards. A stub renderer supplies the picture bytes and a recording scope keeps the
 * granted paths, while the same arguments run twice to cover a fresh render and a cache hit.
 */
#include "app/rich_block/command_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/asset_scope/asset_scope.hpp"
#include "app/asset_scope/testing/recording_scope.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/exam/layout_template.hpp"
#include "app/rich_block/rich_block.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingResponder;

using test_support::RecordingScope;

// The answer is counted as soon as run returns, so the row has to reply before then. If the row is
// missing, the test is marked as failed and the responder comes back without an answer.
std::shared_ptr<RecordingResponder> run_row(json::Value args, const ManagedStates& states) {
  CommandRegistry registry;
  register_rich_block_commands(registry);
  auto rows = registry.entries();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [](const CommandEntry& e) { return e.name == "render_rich_block"; });
  auto r = std::make_shared<RecordingResponder>();
  if (row == rows.end()) {
    ADD_FAILURE() << "no row render_rich_block";
    return r;
  }
  row->run(CommandCall{"render_rich_block", std::move(args), r}, states);
  EXPECT_EQ(r->count(), 1u);
  return r;
}

// The picture lies in the cache folder the interface named: the window may load that one file,
// rendered or served from the cache, and nothing else of the folder.
TEST(RichBlockRow, TheWindowMayShowTheAnsweredPictureAlone) {
  kovrin::testing::TempDir dir;
  const fs::path lib = dir.path() / "lib";
  kovrin::testing::write_file(lib / ".kovrinlib", "{}");
  fs::create_directories(lib / ".templates/exam-zh/default");
  rich_block_testing::reset();
  rich_block_testing::set_fragment_renderer(
      [](std::string markup, const fs::path&,
         const fs::path&) -> render::RenderResult<std::string> { return "PNG:" + markup; });
  ManagedStates states;
  states.manage(std::make_shared<ExamZhFolder>());
  auto scope = std::make_shared<RecordingScope>();
  // Managed under AssetScope, the type the command asks for, while `scope` keeps the recording
  // type for the checks below.
  states.manage(std::shared_ptr<AssetScope>(scope));
  const json::Value args =
      json::Object{{"fragmentTex", "面积"},
                   {"templateDir", (lib / ".templates/exam-zh/default").string()},
                   {"cacheDir", (lib / ".index/rich").string()}};
  auto rendered = run_row(args, states);
  auto cached = run_row(args, states);
  // An empty function brings the real renderer back. This comes before the ASSERT lines because a
  // failed one leaves the test at once, and the stub would stay set for the whole process.
  rich_block_testing::set_fragment_renderer({});
  rich_block_testing::reset();
  ASSERT_TRUE(rendered->value());
  ASSERT_TRUE(cached->value());
  EXPECT_FALSE(rendered->value()->find("warm")->as_bool());
  EXPECT_TRUE(cached->value()->find("warm")->as_bool());
  const fs::path png(rendered->value()->find("pngPath")->as_string());
  EXPECT_TRUE(fs::is_regular_file(png));
  // The same path twice: the cached answer grants its file again.
  EXPECT_EQ(scope->files, (std::vector<fs::path>{png, png}));
  EXPECT_TRUE(scope->dirs.empty());
}

}  // namespace
}  // namespace kovrin::app
