#include "app/media_store/question_folder.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/index/storage.hpp"
#include "app/media_store/media_ingest.hpp"
#include "app/media_store/media_resolve.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/lint.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStem = "如图\\includegraphics[width=3cm]{圆.png}，求面积。";

std::string question_text(std::string_view id) {
  return "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) +
         "\n%% type: 解答题\n%% subject: 数学\n" + "%%END-META\n\\begin{question}\n" +
         std::string(kStem) + "\n\\end{question}\n";
}

// A library whose question q-old-1 lives where an older library or another tool leaves it,
// questions/q-old-1/source.kvq, indexed there.
class QuestionOutsideItems : public ::testing::Test {
 protected:
  void SetUp() override {
    index("q-old-1", "questions/q-old-1/source.kvq");
    // A picture the paper can read: the save also names one it cannot.
    testing::write_file(picture, testing::read_file(fs::path(KOVRIN_SOURCE_DIR) /
                                                    "src/testdata/pictures/rgba8.png"));
  }
  void index(std::string_view id, const std::string& rel) { index_in(lib, id, rel); }
  void index_in(const fs::path& lib, std::string_view id, const std::string& rel) {
    const std::string content = question_text(id);
    testing::write_file(lib / rel, content);
    auto idx = open_library_index(lib);
    ASSERT_TRUE(idx) << idx.error().message;
    std::vector<std::string> texts;
    push_if_question_source(content, texts);
    auto r = reindex_file(*idx, lib / rel, rel, content, texts);
    ASSERT_TRUE(r) << r.error().message;
  }
  // What the save's lint says of the question's pictures, as it reads them from disk.
  std::vector<std::string> picture_findings() {
    const fs::path source = lib / "questions/q-old-1/source.kvq";
    SeenIds seen;
    auto out = lint_question_source(source.string(), testing::read_file(source), seen, true, false);
    std::vector<std::string> found;
    for (const auto& issue : out.issues)
      if (issue.rule == "V-ASSET-EXIST") found.push_back(issue.message);
    return found;
  }
  testing::TempDir dir;
  fs::path lib = dir.path() / "lib";
  fs::path picture = dir.path() / "pictures" / "圆.png";
};

// 添加媒体 puts the picture beside the source, where the save's lint (and the paper) look, and
// the screens find it there.
TEST_F(QuestionOutsideItems, AddedMediaGoBesideTheSource) {
  ASSERT_EQ(picture_findings().size(), 1u);  // not added yet: the save names it
  auto in = ingest_media_file(lib, "q-old-1", picture, "圆.png");
  ASSERT_TRUE(in) << media_ingest_error_display(in.error());
  EXPECT_EQ(in->written_path, lib / "questions/q-old-1/assets/圆.png");
  EXPECT_TRUE(fs::is_regular_file(lib / "questions/q-old-1/assets/圆.png"));
  EXPECT_FALSE(fs::exists(lib / "items"));
  EXPECT_EQ(picture_findings(), std::vector<std::string>{});
  EXPECT_EQ(resolve_media_path(lib, "q-old-1", "圆.png"), lib / "questions/q-old-1/assets/圆.png");
}

TEST_F(QuestionOutsideItems, TheFolderIsTheSourcesOrItemsForAnUnknownQuestion) {
  EXPECT_EQ(question_media_folder(lib, "q-old-1"), lib / "questions/q-old-1");
  EXPECT_EQ(question_media_folder(lib, "q-new"), lib / "items/q-new.q");
  // A library without an index gets none made, and every question its folder under items/.
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(question_media_folder(bare, "q-old-1"), bare / "items/q-old-1.q");
  EXPECT_FALSE(fs::exists(bare / ".index"));
  auto in = ingest_media_file(lib, "q-new", picture, "圆.png");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->written_path, lib / "items/q-new.q/assets/圆.png");
}

// A question folder that a link leads out of the library takes no media, and serves none.
TEST_F(QuestionOutsideItems, AFolderLeadingOutOfTheLibraryIsRefused) {
  const fs::path outside = dir.path() / "outside";
  testing::write_file(outside / "q-link" / "assets" / "圆.png", "png");
  fs::create_directories(lib / "linked");
  fs::create_directory_symlink(outside / "q-link", lib / "linked" / "q-link");
  index("q-link", "linked/q-link/source.kvq");
  auto folder = question_media_folder(lib, "q-link");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "题目 q-link 的题源 linked/q-link/source.kvq 不在题库内");
  auto in = ingest_media_file(lib, "q-link", picture, "新.png");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, MediaIngestError::Kind::Write);
  EXPECT_FALSE(fs::exists(outside / "q-link" / "assets" / "新.png"));
  EXPECT_EQ(resolve_media_path(lib, "q-link", "圆.png"),
            std::unexpected(MediaResolveError::NotFound));
}

// A server's kept index answers as an index opened for each question would, sees what is
// indexed after it was opened, and follows a rebuild that made the index file anew.
TEST_F(QuestionOutsideItems, AKeptIndexFindsTheFoldersAnOpenedOneFinds) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "q-link");
  fs::create_directories(lib / "linked");
  fs::create_directory_symlink(outside / "q-link", lib / "linked" / "q-link");
  index("q-link", "linked/q-link/source.kvq");
  QuestionFolderIndex kept(lib);
  for (std::string_view id : {"q-old-1", "q-new", "q-link"})
    EXPECT_EQ(kept.folder(id), question_media_folder(lib, id)) << id;
  EXPECT_EQ(kept.folder("q-old-1"), lib / "questions/q-old-1");
  EXPECT_EQ(kept.folder("q-new"), lib / "items/q-new.q");
  EXPECT_EQ(kept.folder("q-link"),
            std::unexpected("题目 q-link 的题源 linked/q-link/source.kvq 不在题库内"));

  index("q-late", "others/q-late/source.kvq");
  EXPECT_EQ(kept.folder("q-late"), lib / "others/q-late");

  for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"}) fs::remove(lib / ".index" / name);
  index("q-old-1", "moved/q-old-1/source.kvq");
  EXPECT_EQ(kept.folder("q-old-1"), lib / "moved/q-old-1");
  EXPECT_EQ(kept.folder("q-late"), lib / "items/q-late.q");

  // A library without an index gets none made by a kept one either.
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  QuestionFolderIndex none(bare);
  EXPECT_EQ(none.folder("q-old-1"), bare / "items/q-old-1.q");
  EXPECT_FALSE(fs::exists(bare / ".index"));
}

// The desktop's command reads the question's folder from the index its search state holds,
// when that is this library's index and free; otherwise from the library's own index file.
TEST_F(QuestionOutsideItems, TheCommandTakesTheFolderFromTheIndexTheSearchStateHolds) {
  auto in = ingest_media_file(lib, "q-old-1", picture, "圆.png");
  ASSERT_TRUE(in) << media_ingest_error_display(in.error());
  const std::string found = (lib / "questions/q-old-1/assets/圆.png").string();
  const json::Value not_found = json::Value("E-MEDIA-NOT-FOUND");
  auto answer = [&](SearchState* search) -> json::Value {
    auto r = resolve_media(lib.string(), "q-old-1", "圆.png", search);
    if (r) return *r;
    return json::Value(std::get<AppError::Command>(r.error().value).code);
  };
  auto hold = [](SearchState& state, const fs::path& root) {
    auto idx = open_library_index(root);
    ASSERT_TRUE(idx) << idx.error().message;
    auto held = state.lock();
    ASSERT_TRUE(held);
    **held = std::move(*idx);
  };
  // Another library's index, where the question lies elsewhere: not this library's answer.
  const fs::path other = dir.path() / "other";
  index_in(other, "q-old-1", "elsewhere/q-old-1/source.kvq");
  SearchState of_other;
  hold(of_other, other);
  EXPECT_EQ(answer(&of_other), json::Value(found));

  SearchState search;
  hold(search, lib);
  EXPECT_EQ(answer(&search), json::Value(found));
  // With the file gone from the folder, only the held index still knows where the question is.
  for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"}) fs::remove(lib / ".index" / name);
  EXPECT_EQ(answer(nullptr), not_found);
  EXPECT_EQ(answer(&of_other), not_found);
  EXPECT_EQ(answer(&search), json::Value(found));
  // The state's index under the same library named another way.
  const fs::path dotted = lib / "." / "questions" / "..";
  auto r = resolve_media(dotted.string(), "q-old-1", "圆.png", &search);
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::path(r->as_string()), dotted / "questions/q-old-1/assets/圆.png");

  // A holder that keeps the state (a rebuild) is not waited for: the answer comes from the
  // library's files meanwhile.
  std::latch taken(1), done(1);
  std::thread holder([&] {
    auto held = search.lock();
    taken.count_down();
    done.wait();
  });
  taken.wait();
  EXPECT_EQ(answer(&search), not_found);
  done.count_down();
  holder.join();
  EXPECT_EQ(answer(&search), json::Value(found));
}

}  // namespace
}  // namespace kovrin::app
