#include "app/ocr_pipeline/candidate_pictures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::app {
namespace {

TEST(OcrPictures, NamesTheInboxCannotTakeAreKeptFromTheCandidates) {
  const OcrPictures pictures = sort_ocr_pictures({{"images/fig.png", "fig.png"},
                                                  {"images/a\r\nb.png", "a\r\nb.png"},
                                                  {"images/c\nd.png", "c\nd.png"},
                                                  {"images/x.png", "x.png"}});
  EXPECT_EQ(pictures.usable,
            (std::vector<StagedImage>{{"images/fig.png", "fig.png"}, {"images/x.png", "x.png"}}));
  EXPECT_EQ(pictures.unusable, (std::vector<StagedImage>{{"images/a\r\nb.png", "a\r\nb.png"},
                                                         {"images/c\nd.png", "c\nd.png"}}));

  ParsedSplit split;
  split.question = "q";
  // By path, by file name, a usable one, and one the recognition never delivered.
  split.images = {"images/a\r\nb.png", "fig.png", "c\nd.png", "images/missing.png"};
  std::vector<std::string> notes;
  const ParsedSplit kept = without_unusable_pictures(split, pictures, notes);
  EXPECT_EQ(kept.images, (std::vector<std::string>{"fig.png", "images/missing.png"}));
  EXPECT_EQ(kept.question, "q");
  EXPECT_EQ(notes,
            (std::vector<std::string>{
                "图片 \"images/a\\r\\nb.png\" 的文件名含换行等不能用作文件名的字符，无法暂存，"
                "已丢弃（不会写入 assets），请人工核查原始文档",
                "图片 \"c\\nd.png\" 的文件名含换行等不能用作文件名的字符，无法暂存，"
                "已丢弃（不会写入 assets），请人工核查原始文档"}));

  // Without unusable pictures the split passes unchanged.
  notes.clear();
  const OcrPictures clean = sort_ocr_pictures({{"images/fig.png", "fig.png"}});
  EXPECT_EQ(without_unusable_pictures(split, clean, notes), split);
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace kovrin::app
