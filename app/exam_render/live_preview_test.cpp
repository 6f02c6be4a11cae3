/*
 * Runs the preview and clear tasks against a temporary library with the real renderer and checks
 * files, counts and error texts. The fixture gives each test its own library, recording scope and
 * session state, so retired ids and stamps do not leak between tests. Most checks render a session
 * more than once and compare what the later request reused, rewrote or removed.
 */
#include "app/exam_render/live_preview.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {
namespace fs = std::filesystem;
using render_testing::failure;
using render_testing::RenderLibrary;

struct RecordingScope final : AssetScope {
  std::vector<fs::path> allowed;
  std::expected<void, std::string> allow_directory(const fs::path& dir) override {
    allowed.push_back(dir);
    return {};
  }
  std::vector<fs::path> files;
  std::expected<void, std::string> allow_file(const fs::path& file) override {
    files.push_back(file);
    return {};
  }
};

// Reads the size from the PNG header: after the 8-byte signature and the chunk's 4-byte length and
// 4-byte type, the width starts at byte 16 and the height at 20, both big-endian. The bytes 00 00
// 04 A7 give 4 * 256 + 167 = 1191. The casts to unsigned char keep a byte like A7 from turning
// negative where char is signed.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(png[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(png[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(png[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(png[at + 3]));
  };
  return {be(16), be(20)};
}

class LivePreview : public ::testing::Test {
 protected:
  // The plans below refer to these ids by number, so plan() can take at most 12 items.
  void SetUp() override {
    for (int i = 0; i < 12; ++i)
      lib_.add_question("q-" + std::to_string(i), "第 " + std::to_string(i) + " 题：求 $x^2$。");
  }
  ExamPlanWire plan(int items) {
    render_testing::GroupSpec g{"一、解答题", {}};
    for (int i = 0; i < items; ++i) g.items.push_back({"q-" + std::to_string(i), 5});
    auto p = lib_.plan("exam-1", {g});
    // The wide gap after each item spreads a few short questions over several pages, which the
    // tests on reuse and pruning need.
    for (auto& it : p.groups[0].items) it.spacing_after_mm = 100;
    return p;
  }
  std::expected<ExamPreviewResult, AppError> preview(const std::string& session,
                                                     const ExamPlanWire& p) {
    return exam_live_preview_task(scope_, lib_.root().string(), session, p, std::nullopt, state_);
  }
  fs::path dir(const std::string& session) {
    // The tasks answer canonical paths, so the expected ones must be canonical too; the temporary
    // folder may be reached through a link.
    return fs::canonical(lib_.root()) / ".index/preview" / session;
  }
  // Modification times by file name; an equal map before and after a request shows that no file
  // was added, removed or rewritten.
  std::map<std::string, fs::file_time_type> times(const std::string& session) {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::directory_iterator(dir(session)))
      out[e.path().filename().string()] = fs::last_write_time(e.path());
    return out;
  }
  testing::TempDir dir_;
  // Built from dir_, so it must be declared after it; members are constructed in that order and
  // destroyed in reverse.
  RenderLibrary lib_{dir_.path() / "lib"};
  RecordingScope scope_;
  PreviewRenderState state_;
};

TEST_F(LivePreview, RepeatsAreCacheHitsAndShrinkingPrunes) {
  auto first = preview("s-1", plan(12));
  ASSERT_TRUE(first) << fmt_app_error(first.error());
  ASSERT_GE(first->page_count, 3u);
  EXPECT_EQ(first->cache_hits, 0u);
  EXPECT_EQ(first->refreshed_pages, first->page_count);
  // Only the preview folder goes to the asset scope.
  EXPECT_EQ(scope_.allowed, (std::vector<fs::path>{fs::canonical(lib_.root()) / ".index/preview"}));
  ASSERT_EQ(first->page_paths.size(), first->page_count);
  EXPECT_EQ(first->page_paths[0], (dir("s-1") / "page-0.png").string());
  EXPECT_EQ(png_size(testing::read_file(first->page_paths[0])), std::make_pair(1191u, 1684u));

  const auto before = times("s-1");
  auto again = preview("s-1", plan(12));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cache_hits, again->page_count);
  EXPECT_EQ(again->refreshed_pages, 0u);
  // The counts alone would not show a needless write; the unchanged times do.
  EXPECT_EQ(times("s-1"), before);

  // Strays past the end go, other names stay.
  for (const char* stray : {"page-9.png", "page-+7.png", "page-x.png", "notes.txt"})
    testing::write_file(dir("s-1") / stray, "x");
  auto shrunk = preview("s-1", plan(4));
  ASSERT_TRUE(shrunk);
  ASSERT_LT(shrunk->page_count, first->page_count);
  std::set<std::string> names;
  for (const auto& [n, t] : times("s-1")) names.insert(n);
  // page-9.png and page-+7.png are read as 9 and 7, both past the shorter paper's end, and must be
  // gone. page-x.png has no number and notes.txt no page name, so both stay.
  std::set<std::string> expected{"page-x.png", "notes.txt"};
  for (std::uint64_t i = 0; i < shrunk->page_count; ++i)
    expected.insert("page-" + std::to_string(i) + ".png");
  EXPECT_EQ(names, expected);
}

TEST(PreviewResultJson, KeysInOrder) {
  ExamPreviewResult r{{"/l/.index/preview/s/page-0.png"}, 1, 1, 0, 9};
  EXPECT_EQ(serialize_exam_preview_result(r),
            R"({"pagePaths":["/l/.index/preview/s/page-0.png"],"pageCount":1,"refreshedPages":1,)"
            R"("cacheHits":0,"durationMs":9})");
}

// One missing file drops the fingerprints of the whole session, so the result has no hits at all,
// although the other pages were still on disk.
TEST_F(LivePreview, ADeletedPageForcesAFullRender) {
  ASSERT_TRUE(preview("s-1", plan(8)));
  fs::remove(dir("s-1") / "page-1.png");
  auto r = preview("s-1", plan(8));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cache_hits, 0u);
  EXPECT_EQ(r->refreshed_pages, r->page_count);
  EXPECT_TRUE(fs::exists(dir("s-1") / "page-1.png"));
}

TEST_F(LivePreview, ANinthSessionEvictsAndRetiresTheOldest) {
  // Fills all 8 places, with s-0 the oldest so far.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(preview("s-" + std::to_string(i), plan(1)));
  ASSERT_TRUE(preview("s-0", plan(1)));  // s-1 is now the least recently used
  ASSERT_TRUE(preview("s-8", plan(1)));
  EXPECT_FALSE(fs::exists(dir("s-1")));
  EXPECT_TRUE(fs::exists(dir("s-0")));
  // The evicted id is refused and not quietly rebuilt, even though its editor did not ask for the
  // clearing.
  auto back = preview("s-1", plan(1));
  ASSERT_FALSE(back);
  EXPECT_EQ(failure(back.error()), "E-CMD-PREVIEW 预览 session 已清理，拒绝重建: s-1");
}

TEST_F(LivePreview, ClearRetiresAndIdsAreChecked) {
  ASSERT_TRUE(preview("s-1", plan(1)));
  // The trailing slash spells the root differently from the preview call; the clear still has to
  // find the same session, as both reduce the root to its canonical form.
  ASSERT_TRUE(clear_exam_preview_session_task(lib_.root().string() + "/", "s-1", state_));
  EXPECT_FALSE(fs::exists(dir("s-1")));
  EXPECT_EQ(failure(preview("s-1", plan(1)).error()),
            "E-CMD-PREVIEW 预览 session 已清理，拒绝重建: s-1");
  // Clearing a session that never rendered retires it all the same.
  ASSERT_TRUE(clear_exam_preview_session_task(lib_.root().string(), "never", state_));
  EXPECT_FALSE(preview("never", plan(1)));
  EXPECT_TRUE(preview("s-2", plan(1)));
  // One id per rule: an upper-case letter, an underscore, a dot, the empty id, and one character
  // over the limit of 96.
  for (const std::string& bad :
       std::vector<std::string>{"S-1", "a_b", "a.b", "", std::string(97, 'a')}) {
    auto r = preview(bad, plan(1));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(failure(r.error()).starts_with("E-CMD-PARSE preview session id "))
        << failure(r.error());
  }
  // Exactly 96 characters is the longest id accepted.
  EXPECT_TRUE(preview(std::string(96, 'a'), plan(1)));
  auto missing = plan(1);
  missing.groups[0].items[0].qid = "q-none";
  EXPECT_EQ(failure(preview("s-3", missing).error()),
            "E-CMD-MISSING-QID qid q-none 在题库中不存在(开启 allowMissing 可跳过)");
  // An unknown question is found before the session is set up, so the failed request leaves no
  // folder behind.
  EXPECT_FALSE(fs::exists(dir("s-3")));
  auto none = exam_live_preview_task(scope_, (dir_.path() / "nolib").string(), "s", plan(1),
                                     std::nullopt, state_);
  EXPECT_TRUE(failure(none.error()).starts_with("E-CMD-NOT-LIBRARY-ROOT "));
}

// A question of an older library (questions/<id>/, outside items/) whose picture was added
// and named bare: the preview draws it. One that nobody added fails the preview, which says
// which question (its number on the paper) and which picture, for the interface's sentence.
TEST_F(LivePreview, APictureNamedBareIsDrawnAndAMissingOneIsNamed) {
  lib_.add_question("q-pic", "如图\\includegraphics[width=3cm]{圆.png}，求面积。");
  const fs::path picture = lib_.root() / "questions" / "q-pic" / "assets" / "圆.png";
  fs::create_directories(picture.parent_path());
  ASSERT_EQ(
      render_testing::tool_output("convert", {"-size", "200x120", "xc:#ff0000", picture.string()}),
      "");
  // Keeps an ordinary question in front of the one with the picture, so that numbers on the paper
  // differ from positions among the picture questions.
  render_testing::GroupSpec g{"一、解答题", {{"q-0", 5}, {"q-pic", 5}}};
  auto drawn = preview("s-pic", lib_.plan("exam-1", {g}));
  ASSERT_TRUE(drawn) << failure(drawn.error());
  EXPECT_GE(drawn->page_count, 1u);

  lib_.add_question("q-miss", "如图\\includegraphics{缺.png}，求面积。");
  // The third item of the only group, hence the number 3 in the context below. The session is the
  // one that has just rendered well, so the failure comes from the new question alone.
  g.items.push_back({"q-miss", 5});
  auto refused = preview("s-pic", lib_.plan("exam-1", {g}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure(refused.error()),
            "E-CMD-PREVIEW 题目 q-miss 无法转换为 Typst：图形资源引用不合法：missing");
  const auto* command = std::get_if<AppError::Command>(&refused.error().value);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->context, json::Value(json::Object{{"qid", "q-miss"},
                                                       {"number", 3u},
                                                       {"problem", "translate"},
                                                       {"kind", "invalid_asset_reference"},
                                                       {"payload", "missing"},
                                                       {"picture", "缺.png"}}));

  // The paper's own texts: what failed, without a question.
  auto header = lib_.plan("exam-1", {{"一、解答题", {{"q-0", 5}}}});
  // The macro stands in the exam's name, so the failure belongs to the header and the context
  // carries neither qid nor number. No picture is involved, which the context tells as null and
  // not by leaving the key out.
  header.name = "集合 \\mid 测验";
  auto bad_name = preview("s-pic", header);
  ASSERT_FALSE(bad_name);
  const auto* named = std::get_if<AppError::Command>(&bad_name.error().value);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->context, json::Value(json::Object{{"problem", "header"},
                                                     {"kind", "unsupported_macro"},
                                                     {"payload", "mid"},
                                                     {"picture", nullptr}}));
}

}  // namespace
}  // namespace kovrin::app
