/*
 * Runs the staging functions against real files in a scratch folder and compares staged names,
 * stored bytes and messages. The fixture builds the tree before each test and deletes it
 * afterwards; pictures come from ImageMagick's convert, links and padding from shell commands, so
 * these tools must be installed. The refusal test calls stage_image_file directly, which lets it
 * send references holding a line break or a NUL; the others go through whole texts.
 */
#include "app/import_images/image_staging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// ASSERT leaves this helper, not the calling test, which goes on with the failure recorded.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch tree: root/doc is the document folder, root/outside.png lies beside it.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovrin-stage-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // folder's real name is read back from it.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    doc_ = root_ / "doc";
    fs::create_directories(doc_ / "media");
  }
  void TearDown() override { fs::remove_all(root_); }

  // convert picks the format by the extension of `p`; `spec` is the fill, and another colour gives
  // other bytes and thus another staged name.
  void image(const fs::path& p, const char* spec = "xc:red") {
    run("convert -size 4x4 " + std::string(spec) + " '" + p.string() + "'");
  }
  std::string failure(const StagedImageSet& s, const std::string& ref) {
    auto it = s.failures.find(ref);
    return it == s.failures.end() ? "" : it->second;
  }

  fs::path root_, doc_;
};

TEST_F(Staging, StagesByContentWithRealSignatures) {
  image(doc_ / "a.png");
  image(doc_ / "media" / "pic 2.jpeg");
  image(doc_ / "Photo.PNG", "xc:green");
  image(doc_ / "p.gif");
  fs::copy_file(doc_ / "a.png", doc_ / "b.png");
  const StagedImageSet s = stage_referenced_images(
      "![](a.png) ![](b.png) ![](a.png) \\includegraphics{media\\pic 2.jpeg} ![](Photo.PNG) "
      "![](p.gif)",
      doc_);
  // Six references give four pictures: the second a.png is a repeat and p.gif fails on its format.
  ASSERT_EQ(s.images.size(), 4u) << (s.failures.empty() ? "" : s.failures.begin()->second);
  const std::string png = "import-" + sha256_hex(slurp(doc_ / "a.png")) + ".png";
  EXPECT_EQ(s.images[0], (StagedImage{"a.png", png}));
  EXPECT_EQ(s.images[1], (StagedImage{"b.png", png}));
  // The text spells this one with a backslash; the separator is already turned when
  // stage_image_file records the reference.
  EXPECT_EQ(s.images[2],
            (StagedImage{"media/pic 2.jpeg",
                         "import-" + sha256_hex(slurp(doc_ / "media/pic 2.jpeg")) + ".jpeg"}));
  EXPECT_TRUE(s.images[3].staged_name.ends_with(".png"));
  // Three stored contents for four pictures, as a.png and b.png are byte for byte the same.
  EXPECT_EQ(s.contents.size(), 3u);
  EXPECT_EQ(s.contents.at(png), slurp(doc_ / "a.png"));
  EXPECT_EQ(failure(s, "p.gif"), "图片格式尚不支持本地 PDF 编译，请转换为 PNG、JPEG 或 PDF 后重试");
  // The staged name is the name `sha256sum` gives the file.
  run("test \"$(sha256sum '" + (doc_ / "a.png").string() +
      "' | cut -c1-64)\" = " + png.substr(7, 64));
}

TEST_F(Staging, RefusesUnsafeReferencesWithTheirMessages) {
  image(root_ / "outside.png");
  run("ln -s ../outside.png '" + (doc_ / "link.png").string() + "'");
  image(doc_ / "real.jpg", "xc:blue");
  fs::copy_file(doc_ / "real.jpg", doc_ / "fake.png");
  // Seven bytes, one short of the eight-byte PNG signature, so the prefix test must fail.
  run("printf '\\211PNG\\r\\n\\032' > '" + (doc_ / "short.png").string() + "'");
  image(doc_ / "pic.png");
  image(doc_ / "pic.jpg");
  image(doc_ / "only.jpeg");
  image(root_ / "rooted.png");
  fs::create_directories(doc_ / "dir.png");
  fs::create_directories(doc_ / ".ssh");
  image(doc_ / ".ssh" / "k.png");
  std::set<std::string> seen;
  std::uint64_t total = 0;
  StagedImageSet s;
  const std::string remote = "仅自动导入文档相对路径图片，不自动下载远程图片";
  // The table relies on the order of checks: ../missing.png is reported missing rather than
  // outside, because existence is tested before containment. The explicit length 6 keeps the NUL
  // in the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x.test/a.png", remote},
      {"data:image/png;base64,AAAA", remote},
      {"C:\\pics\\a.png", remote},
      {"/etc/passwd.png", remote},
      {(root_ / "rooted.png").string(), remote},
      {std::string("a\0.png", 6), remote},
      {"a\r.png", remote},
      {"a\n.png", remote},
      {"../outside.png", "图片路径超出原始文档目录"},
      {"link.png", "图片路径超出原始文档目录"},
      {"../missing.png", "缺少原始图片文件"},
      {"fake.png", "图片内容与扩展名不匹配"},
      {"short.png", "图片内容与扩展名不匹配"},
      {"pic", "未带扩展名的图片引用对应多个本地文件，请写明 .png/.jpg/.pdf 后重试"},
      {"nothing", "缺少原始图片文件"},
      {"dir.png", "引用不是图片文件"},
      {".ssh/k.png", "图片引用指向敏感文件位置"},
  };
  for (const auto& [ref, want] : cases) {
    stage_image_file(s, doc_, ref, seen, total);
    EXPECT_EQ(failure(s, ref), want) << ref;
  }
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(total, 0u);
  // only.jpeg is the single file the tried suffixes hit, while "pic" above matched two.
  stage_image_file(s, doc_, "only", seen, total);
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_TRUE(s.images[0].staged_name.ends_with(".jpeg"));
  // A second sight of a failed reference adds nothing.
  const std::size_t failures = s.failures.size();
  stage_image_file(s, doc_, "fake.png", seen, total);
  EXPECT_EQ(s.failures.size(), failures);
}

TEST_F(Staging, MissingFolderFailsEveryReference) {
  // The folder is resolved anew for each reference, so both carry the folder's message, not the
  // one for a missing picture.
  const StagedImageSet s = stage_referenced_images("![](a.png) ![](b.png)", root_ / "none");
  EXPECT_EQ(s.failures.size(), 2u);
  for (const auto& [ref, why] : s.failures) EXPECT_EQ(why, "原始文档目录不存在") << ref;
}

// Pads a real PNG with zero bytes up to `size`; the signature stays true.
void png_of_size(const fs::path& p, std::uint64_t size) {
  run("convert -size 2x2 xc:red '" + p.string() + "' && truncate -s " + std::to_string(size) +
      " '" + p.string() + "'");
}

TEST_F(Staging, SizeLimits) {
  png_of_size(doc_ / "max.png", kMaxStagedImageBytes);
  png_of_size(doc_ / "over.png", kMaxStagedImageBytes + 1);
  StagedImageSet s = stage_referenced_images("![](max.png) ![](over.png)", doc_);
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].reference, "max.png");
  EXPECT_EQ(s.contents.begin()->second.size(), kMaxStagedImageBytes);
  EXPECT_EQ(failure(s, "over.png"), "单张图片超过 20 MiB");

  // Five pictures of 20 MiB make exactly 100 MiB; one more byte does not fit.
  std::string text;
  for (int i = 0; i < 5; ++i) {
    png_of_size(doc_ / ("p" + std::to_string(i) + ".png"), kMaxStagedImageBytes);
    text += "![](p" + std::to_string(i) + ".png) ";
  }
  // Here truncation shortens the file to 8 bytes, just the signature: it passes the content check
  // and gets as far as the run limit.
  png_of_size(doc_ / "tiny.png", 8);
  // A new call starts its total at zero, so max.png from before does not count.
  s = stage_referenced_images(text + "![](tiny.png)", doc_);
  EXPECT_EQ(s.images.size(), 5u);
  EXPECT_EQ(failure(s, "tiny.png"), "文档图片累计超过 100 MiB，请分批导入");
}

TEST_F(Staging, CommentsAndMetaMedia) {
  image(doc_ / "a.png");
  fs::create_directories(doc_ / "assets");
  image(doc_ / "assets" / "m.png");
  const StagedImageSet plain = stage_referenced_images("50% ![](a.png)", doc_);
  EXPECT_EQ(plain.images.size(), 1u);
  // The \begin makes the percent sign a comment, and a commented reference leaves neither a
  // picture nor a failure.
  const StagedImageSet latex = stage_referenced_images("\\begin{x}\n50% ![](a.png)", doc_);
  EXPECT_TRUE(latex.images.empty());
  EXPECT_TRUE(latex.failures.empty());

  // ../x.png is no valid media name and is dropped before staging, which is why no failure
  // appears.
  const std::string closed = "%%KOVRIN-META v=0.1\n%% media: [m.png, ../x.png]\n%%END-META\n题";
  const StagedImageSet meta = stage_referenced_images(closed, doc_);
  ASSERT_EQ(meta.images.size(), 1u);
  EXPECT_EQ(meta.images[0].reference, "assets/m.png");
  EXPECT_TRUE(meta.failures.empty());
  const StagedImageSet open =
      stage_referenced_images("%%KOVRIN-META v=0.1\n%% media: [m.png]\n题", doc_);
  EXPECT_TRUE(open.images.empty());
}

}  // namespace
}  // namespace kovrin::app
