/*
 * Runs the binding of Word pictures against a temporary library root and compares what it leaves
 * behind: the candidate's text, its media list, its note, its error and the staged file on disk.
 * The tests up to the staging failures go through the whole binding, with links and spans written
 * by hand. The last three call the steps for attaching one picture and for keeping an unplaced one
 * directly, where partial results and joined messages are easier to see.
 */
#include "app/import_images/word_image_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// The two names differ in letter and extension, so finding one in a text can't be a match of the
// other.
const std::string kA = "import-" + std::string(64, 'a') + ".png";
const std::string kB = "import-" + std::string(64, 'b') + ".jpeg";

// The META block starts without a media field, so whatever media_of reports later was added by the
// code under test. The body stands on lines of its own, which lets a test look for text right
// before \end{question}.
CandidateQuestion candidate(std::string id, std::string body) {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "%%KOVRIN-META v=0.1\n%% id: Q1\n%%END-META\n\\begin{question}\n" + body +
          "\n\\end{question}\n";
  return c;
}

// A missing media field and one that is not a list both give an empty vector, so an empty result
// proves only that no list is there.
std::vector<std::string> media_of(const CandidateQuestion& c) {
  const ParsedMeta m = parse_meta_block(c.tex);
  const auto it = m.fields.find("media");
  if (it == m.fields.end() || !it->second.is_list()) return {};
  return std::get<std::vector<std::string>>(it->second.value);
}

// An absent note and an empty one look alike here; tests that need the note to be absent check the
// optional itself.
std::string note_of(const CandidateQuestion& c) { return c.note.value_or(""); }

class WordBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lookup takes two steps: the document's name leads to the staged name, and the staged name to
    // the bytes. So image1.png gives kA, and kA gives PNG-A.
    set_.images = {{"image1.png", kA}, {"image2.jpeg", kB}};
    set_.contents = {{kA, "PNG-A"}, {kB, "JPEG-B"}};
  }
  fs::path asset(const std::string& id, const std::string& name) const {
    return dir_.path() / ".pending-import" / id / "assets" / name;
  }
  bool staged(const std::string& id, const std::string& name) const {
    return fs::exists(asset(id, name));
  }
  std::expected<void, AppError> bind(std::vector<CandidateQuestion>& cs,
                                     const std::vector<CandidateWindowLink>& links,
                                     const std::vector<ImageRefSpan>& spans) {
    // No writer is passed, so the default one puts real files below dir_, and staged() can look
    // for them.
    return bind_word_images_to_candidates(dir_.path(), set_, cs, links, spans);
  }
  kovrin::testing::TempDir dir_;
  StagedImageSet set_;
};

TEST_F(WordBinding, Preconditions) {
  std::vector<CandidateQuestion> none;
  auto r = bind(none, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(coded_error_text(r.error()),
            "E-CMD-IMPORT-ASSET: 未生成可承载 Word 附件的候选，原附件未删除");
  std::vector<CandidateQuestion> three = {candidate("c1", "a"), candidate("c2", "b"),
                                          candidate("c3", "c")};
  // Copied before the call to show that a refused call leaves the candidates' text as it was.
  const auto before = three[0].tex;
  r = bind(three, {{{}, 0}, {{}, 1}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(coded_error_text(r.error()),
            "E-CMD-IMPORT-ASSET: Word 候选数 3 与来源窗口关联数 2 不一致，拒绝猜测图片归属");
  EXPECT_EQ(three[0].tex, before);
}

TEST_F(WordBinding, PlaceholderInTheTextIsRewrittenAndStaged) {
  // Only one picture is kept, because image2.jpeg without an anchor would land on a carrier and
  // set the error that this test expects to be absent.
  set_.images = {{"image1.png", kA}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "看图 [图片: image1.png] 作答")};
  ASSERT_TRUE(bind(cs, {{{}, 0}}, {{0, "image1.png"}}));
  EXPECT_NE(cs[0].tex.find("看图 \\includegraphics{assets/" + kA + "} 作答"), std::string::npos)
      << cs[0].tex;
  EXPECT_EQ(media_of(cs[0]), std::vector<std::string>{kA});
  EXPECT_EQ(kovrin::testing::read_file(asset("c1", kA)), "PNG-A");
  EXPECT_FALSE(cs[0].error);
  EXPECT_FALSE(cs[0].note);
}

TEST_F(WordBinding, UnmentionedPictureOfAOneCandidateWindowGoesBeforeTheEnd) {
  set_.images = {{"image1.png", kA}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "第一题"), candidate("c2", "第二题")};
  // Window numbers are matched with the links, not used as positions among the candidates: window
  // 3 means c2 here, although there are only two candidates.
  ASSERT_TRUE(bind(cs, {{{}, 1}, {{}, 3}}, {{3, "image1.png"}}));
  EXPECT_NE(cs[1].tex.find("第二题\n\n\\includegraphics{assets/" + kA + "}\n\\end{question}"),
            std::string::npos)
      << cs[1].tex;
  EXPECT_EQ(media_of(cs[1]), std::vector<std::string>{kA});
  EXPECT_TRUE(staged("c2", kA));
  EXPECT_FALSE(staged("c1", kA));
  EXPECT_FALSE(cs[0].error);
  EXPECT_FALSE(cs[1].error);
}

// Each row: the picture's anchors, the candidates' windows, where it lands and the message.
TEST_F(WordBinding, PicturesThatCannotBePlacedGoToACarrier) {
  struct Case {
    const char* name;
    std::vector<ImageRefSpan> spans;
    std::vector<std::size_t> windows;  // of candidates c0, c1, c2
    std::size_t carrier;
    std::string message;
  };
  // The carrier is the first candidate of an anchored window if there is one, else the first of
  // all. In the first row the picture is seen in windows 2 and 5: c1, the first candidate of
  // window 2, carries it, not c0 of window 5. In the last row nothing came from window 7, so c0
  // does.
  const std::vector<Case> cases = {
      {"two windows",
       {{2, "image1.png"}, {5, "image1.png"}},
       {5, 2, 2},
       1,
       "Word 图片 " + kA + " 出现在多个源窗口，拒绝猜测归属"},
      {"outside every window",
       {{std::nullopt, "image1.png"}},
       {0, 1, 2},
       0,
       "Word 图片 " + kA + " 的源锚点不属于实际 Mimo 窗口"},
      {"no anchor", {}, {0, 1, 2}, 0, "Word 图片 " + kA + " 没有可验证的 OOXML 源窗口锚点"},
      {"window of two candidates",
       {{1, "image1.png"}},
       {0, 1, 1},
       1,
       "Word 图片 " + kA + " 的源窗口产出 2 个候选，拒绝猜测归属"},
      {"window of no candidate",
       {{7, "image1.png"}},
       {0, 1, 2},
       0,
       "Word 图片 " + kA + " 的源窗口产出 0 个候选，拒绝猜测归属"},
  };
  set_.images = {{"image1.png", kA}};
  for (const auto& c : cases) {
    std::vector<CandidateQuestion> cs = {candidate("c0", "x"), candidate("c1", "y"),
                                         candidate("c2", "z")};
    std::vector<CandidateWindowLink> links;
    for (const auto w : c.windows) links.push_back({{}, w});
    ASSERT_TRUE(bind(cs, links, c.spans)) << c.name;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      // Even the carrier's body stays free of the picture; only its media list names it, so a
      // reader of the question is not shown a guess.
      EXPECT_EQ(cs[i].tex.find("\\includegraphics"), std::string::npos) << c.name;
      if (i == c.carrier) {
        EXPECT_EQ(note_of(cs[i]), c.message) << c.name;
        ASSERT_TRUE(cs[i].error) << c.name;
        EXPECT_EQ(cs[i].error->code, "E-CMD-IMPORT-ASSET");
        EXPECT_EQ(media_of(cs[i]), std::vector<std::string>{kA}) << c.name;
      } else {
        EXPECT_FALSE(cs[i].error) << c.name << " " << i;
        EXPECT_TRUE(media_of(cs[i]).empty()) << c.name;
      }
    }
  }
}

TEST_F(WordBinding, PictureTwoCandidatesReferenceStaysOnBothForReview) {
  set_.images = {{"image1.png", kA}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "![](image1.png)"),
                                       candidate("c2", "[图片: image1.png]")};
  // The picture appears in two windows, yet the note is not the one about several windows:
  // explicit references in the texts are weighed first. The two spellings of a reference count
  // alike.
  ASSERT_TRUE(bind(cs, {{{}, 0}, {{}, 1}}, {{0, "image1.png"}, {1, "image1.png"}}));
  for (const auto& c : cs) {
    EXPECT_TRUE(staged(c.item_id, kA));
    EXPECT_EQ(note_of(c), "图片 " + kA + " 被 AI 明确关联到多个候选，保留人工审核以避免错误复用");
  }
}

TEST_F(WordBinding, DeclaredAndMissingPictures) {
  std::vector<CandidateQuestion> cs = {candidate("c1", "[图片: image1.png]")};
  // image2.jpeg has neither a span nor a mention in the text, so the declaration alone attaches
  // it. ghost.png is in no image entry and leaves just a note.
  ASSERT_TRUE(bind(cs, {{{"image2.jpeg", "ghost.png"}, 0}}, {{0, "image1.png"}}));
  EXPECT_EQ(media_of(cs[0]), (std::vector<std::string>{kA, kB}));
  EXPECT_TRUE(staged("c1", kB));
  // Declared only: staged and listed, not placed in the body.
  const std::string body = cs[0].tex.substr(cs[0].tex.find("%%END-META"));
  // The search starts at %%END-META because the media list above it names kB as well.
  EXPECT_NE(body.find(kA), std::string::npos);
  EXPECT_EQ(body.find(kB), std::string::npos) << cs[0].tex;
  EXPECT_EQ(note_of(cs[0]), "AI 明确声明的图片 ghost.png 未能在 Word 附件中找到实际文件");
}

TEST_F(WordBinding, StagingFailuresLandOnTheWindowsFirstCandidate) {
  set_.images = {};
  set_.failures = {{"broken.png", "图片不可读"}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "a"), candidate("c2", "b"),
                                       candidate("c3", "c")};
  // c2 and c3 both come from window 4; the message goes to the earlier one and is not repeated on
  // the other.
  ASSERT_TRUE(bind(cs, {{{}, 0}, {{}, 4}, {{}, 4}}, {{4, "broken.png"}}));
  EXPECT_FALSE(cs[0].note);
  EXPECT_EQ(note_of(cs[1]), "图片 broken.png：图片不可读");
  EXPECT_FALSE(cs[2].note);

  std::vector<CandidateQuestion> ds = {candidate("d1", "a"), candidate("d2", "[图片: nope.png]")};
  // The failed picture has no window to lead to a candidate, so an asset error already present
  // decides, ahead of the first position. The second message is added to the note on a new line.
  ASSERT_TRUE(bind(ds, {{{}, 0}, {{}, 1}}, {{std::nullopt, "broken.png"}}));
  // d2 already carries an asset error (its unknown picture), so it carries this one too.
  EXPECT_FALSE(ds[0].note);
  EXPECT_EQ(note_of(ds[1]),
            "图片 nope.png 未能在 Word 附件中找到实际文件\n图片 broken.png：图片不可读");
}

TEST_F(WordBinding, AttachingTwiceAndExistingReferences) {
  CandidateQuestion c =
      candidate("c1", "\\begin{figure}\\includegraphics{assets/" + kB + "}\\end{figure}");
  // Passing true puts the picture into the body. The repeat must change nothing, and kB, which the
  // body already shows but META does not list, must gain only its media entry.
  ASSERT_TRUE(attach_file_to_candidate(dir_.path(), set_, c, set_.images[0], true));
  ASSERT_TRUE(attach_file_to_candidate(dir_.path(), set_, c, set_.images[0], true));
  ASSERT_TRUE(attach_file_to_candidate(dir_.path(), set_, c, set_.images[1], true));
  EXPECT_EQ(media_of(c), (std::vector<std::string>{kA, kB}));
  const auto line = "\\includegraphics{assets/" + kA + "}";
  const auto first = c.tex.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(c.tex.find(line, first + 1), std::string::npos);
  // With the assets/ prefix the search counts references in the body only, since the media list
  // holds bare names.
  const auto b = "assets/" + kB;
  EXPECT_EQ(c.tex.find(b, c.tex.find(b) + 1), std::string::npos) << c.tex;
}

TEST_F(WordBinding, AttachFailures) {
  // Without a question environment the body can't take the picture, but the file and the media
  // entry are kept, so the error does not mean that nothing was done.
  CandidateQuestion no_env;
  no_env.item_id = "n1";
  no_env.tex = "%%KOVRIN-META v=0.1\n%%END-META\n题目";
  auto r = attach_file_to_candidate(dir_.path(), set_, no_env, set_.images[0], true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "候选缺少 question 环境，不能安全补入 Word 图片");
  EXPECT_TRUE(staged("n1", kA));
  EXPECT_EQ(media_of(no_env), std::vector<std::string>{kA});

  // The block has no %%END-META. The bytes are on disk before META is written, so the staged file
  // is there despite the error.
  CandidateQuestion open_meta;
  open_meta.item_id = "o1";
  open_meta.tex = "%%KOVRIN-META v=0.1\n%% id: Q\n\\begin{question}x\\end{question}";
  r = attach_file_to_candidate(dir_.path(), set_, open_meta, set_.images[0], false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入附件 META 失败：候选 META 块不完整");
  EXPECT_TRUE(staged("o1", kA));

  // The image entry stays while its bytes are gone, which separates a known name from available
  // content.
  StagedImageSet empty = set_;
  empty.contents.clear();
  CandidateQuestion c = candidate("c1", "x");
  r = attach_file_to_candidate(dir_.path(), empty, c, set_.images[0], false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "附件 " + kA + " 没有可用原始字节");

  // There are no bytes for a/b.png either, yet the error speaks of the name: it is checked first.
  // A slash would lead out of the assets folder's flat layout.
  r = attach_file_to_candidate(dir_.path(), set_, c, {"x", "a/b.png"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("附件名 a/b.png 非法：")) << r.error();
}

TEST_F(WordBinding, UnboundPicturesGatherOnOneCarrier) {
  std::vector<CandidateQuestion> cs = {candidate("c1", "a"), candidate("c2", "b")};
  // The numbers in braces are positions among the candidates. 7 and 9 lie beyond the two given,
  // and the next call names none, so both pictures gather on the first candidate.
  keep_unbound_attachment(dir_.path(), set_, cs, set_.images[0], {7, 9}, "原因一");
  keep_unbound_attachment(dir_.path(), set_, cs, set_.images[1], {}, "原因二");
  EXPECT_EQ(note_of(cs[0]), "原因一\n原因二");
  EXPECT_EQ(media_of(cs[0]), (std::vector<std::string>{kA, kB}));
  EXPECT_FALSE(cs[1].note);

  StagedImageSet empty = set_;
  empty.contents.clear();
  // Position 1 is valid and wins over cs[0], which already carries an asset error. As the bytes
  // are missing too, the attach failure is joined to the reason, and note and error message hold
  // the same text.
  keep_unbound_attachment(dir_.path(), empty, cs, set_.images[0], {1}, "原因三");
  EXPECT_EQ(note_of(cs[1]), "原因三；附件 " + kA + " 没有可用原始字节");
  EXPECT_EQ(cs[1].error->message, "原因三；附件 " + kA + " 没有可用原始字节");
}

}  // namespace
}  // namespace kovrin::app
