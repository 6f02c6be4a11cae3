/*
 * Drives the binding entry points with real folders: a fixture makes a fresh library root and a
 * set of two staged pictures, small helpers build candidates and read results back, and the tests
 * then look at three places: the TeX text, the META list and the files under the root. The first
 * tests run the whole binding over a list of candidates, the later ones its building blocks,
 * attaching one picture and choosing a carrier. Staging goes through the default writer, except in
 * the test that passes a writer failing for one name.
 */
#include "app/import_images/image_binding.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/import_extract/candidate_notes.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// Names of the form "import-", 64 characters and an extension. The letters differ so that kPng1
// sorts before kPng2 and a mix-up shows in a failed comparison.
const std::string kSha1 = std::string(64, 'a');
const std::string kSha2 = std::string(64, 'b');
const std::string kPng1 = "import-" + kSha1 + ".png";
const std::string kPng2 = "import-" + kSha2 + ".png";

// Closes the META block after `meta`, so `meta` has to be whole "%% key: value" lines, each ending
// in a newline; without the newline "%%END-META" would land on the same line.
CandidateQuestion candidate(std::string id, std::string body, std::string meta = "") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "%%KOVRIN-META v=0.1\n%% id: Q1\n" + meta + "%%END-META\n" + body;
  return c;
}

// An absent list, a scalar and an empty list all come back as {}, so a test expecting {} cannot
// tell them apart.
std::vector<std::string> media_of(const CandidateQuestion& c) {
  const ParsedMeta m = parse_meta_block(c.tex);
  const auto it = m.fields.find("media");
  if (it == m.fields.end() || !it->second.is_list()) return {};
  return std::get<std::vector<std::string>>(it->second.value);
}

// A file that cannot be opened reads as "", which differs from the non-empty bytes the tests
// stage, so a missing file fails the comparison as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own root, so files staged by one test cannot satisfy the checks of another.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovrin-bind-XXXXXX").string();
    // mkdtemp replaces the X's inside `tmpl` itself, so the path may be copied into root_ only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    set_.images = {{"fig1.png", kPng1}, {"left.png", kPng2}};
    set_.contents = {{kPng1, "PNG-ONE"}, {kPng2, "PNG-TWO"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  // The path the default writer stages to: <root>/.pending-import/<item id>/assets/<name>.
  fs::path asset(const std::string& id, const std::string& name) {
    return root_ / ".pending-import" / id / "assets" / name;
  }
  fs::path root_;
  StagedImageSet set_;
};

// Both candidates name fig1.png, so both get their own copy. The \includegraphics form keeps its
// options, the Markdown form is turned into \includegraphics, and the reference to gone.png, whose
// staging failed, stays in the text as written.
TEST_F(Binding, RewritesDeclaresAndStages) {
  std::vector<CandidateQuestion> cs = {
      candidate("c1", "题一 \\includegraphics[width=3cm]{fig1.png}\n"),
      candidate("c2", "题二 ![图](fig1.png) [图片: gone.png]\n"),
  };
  set_.failures = {{"gone.png", "缺少原始图片文件"}};
  ASSERT_TRUE(bind_source_images_to_candidates(set_, root_, cs));
  EXPECT_NE(cs[0].tex.find("\\includegraphics[width=3cm]{assets/" + kPng1 + "}"),
            std::string::npos);
  EXPECT_NE(cs[1].tex.find("题二 \\includegraphics{assets/" + kPng1 + "} [图片: gone.png]"),
            std::string::npos)
      << cs[1].tex;
  for (const char* id : {"c1", "c2"}) EXPECT_EQ(slurp(asset(id, kPng1)), "PNG-ONE") << id;
  EXPECT_EQ(media_of(cs[0]), std::vector<std::string>{kPng1});
  EXPECT_FALSE(cs[0].error);
  ASSERT_TRUE(cs[1].error);
  EXPECT_EQ(cs[1].error->code, "E-CMD-IMPORT-ASSET");
  // c2 already needs review, so it carries the unbound left.png as well.
  EXPECT_EQ(media_of(cs[1]), (std::vector<std::string>{kPng1, kPng2}));
  EXPECT_EQ(slurp(asset("c2", kPng2)), "PNG-TWO");
  ASSERT_TRUE(cs[1].note);
  std::set<std::string> parts;
  // Splits the note into lines. On the last line `cut` is npos, so substr takes the remainder and
  // `rest` becomes empty, which ends the loop.
  for (std::string_view rest = *cs[1].note; !rest.empty();) {
    const std::size_t cut = rest.find_first_of("\n");
    parts.emplace(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? "" : rest.substr(cut + 1);
  }
  // The second line repeats the first message and adds the unbound one after "；": inside one
  // binding run the messages of a candidate accumulate, and the note receives the accumulated
  // text.
  EXPECT_EQ(parts,
            (std::set<std::string>{"图片 gone.png：缺少原始图片文件",
                                   "图片 gone.png：缺少原始图片文件；原文图片尚未绑定到生成题目：" +
                                       kPng2 + "；请恢复明确引用后重新整理，原附件已保留。"}));
}

// One bad reference must not stop the ones after it. "p.png" fits both x/p.png and y/p.png and is
// left alone, while "y/p.png" matches one staged path exactly.
TEST_F(Binding, AmbiguousNameAndFailedWriteKeepLaterReferences) {
  set_.images = {{"x/p.png", kPng1}, {"y/p.png", kPng2}, {"fig1.png", kPng1}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "![](p.png) ![](y/p.png) ![](fig1.png)\n")};
  CandidateAssetWriter failing =
      [&](const fs::path& root, std::string_view id, std::string_view name,
          std::string_view bytes) -> std::expected<fs::path, std::string> {
    // Refuses one picture and passes the rest to the real writer. The text is still pointed at
    // kPng2 although its file was not written, and the message below has no unbound part, so the
    // picture counts as claimed.
    if (name == kPng2) return std::unexpected("只读目录");
    return default_candidate_asset_writer()(root, id, name, bytes);
  };
  ASSERT_TRUE(bind_source_images_to_candidates(set_, root_, cs, failing));
  EXPECT_NE(cs[0].tex.find("![](p.png) \\includegraphics{assets/" + kPng2 +
                           "} \\includegraphics{assets/" + kPng1 + "}"),
            std::string::npos)
      << cs[0].tex;
  EXPECT_EQ(slurp(asset("c1", kPng1)), "PNG-ONE");
  ASSERT_TRUE(cs[0].error);
  EXPECT_EQ(cs[0].error->message, "图片 p.png 对应多张同名文件，请保留原始相对路径；暂存附件 " +
                                      kPng2 + " 失败：只读目录");
}

TEST_F(Binding, NoCandidates) {
  std::vector<CandidateQuestion> none;
  EXPECT_EQ(coded_error_text(bind_source_images_to_candidates(set_, root_, none).error()),
            "E-CMD-IMPORT-ASSET: 未生成可承载附件的候选，原附件未删除");
  EXPECT_TRUE(bind_source_images_to_candidates(StagedImageSet{}, root_, none));
}

// The body names p.png and META declares a.png, which is found by file name under its staged path
// assets/a.png. The result lists the body's picture first, then the declared one.
TEST_F(Binding, MetaDeclarationAndNoteCleanUp) {
  set_.images = {{"assets/a.png", kPng1}, {"p.png", kPng2}};
  std::vector<CandidateQuestion> cs = {candidate("c1", "题 ![](p.png)\n", "%% media: [a.png]\n")};
  // The second line is an earlier complaint about p.png. Binding that picture makes it untrue, so
  // it has to go, while the unrelated first line stays.
  cs[0].note = "置信度 < 0.7，请仔细校对\n图片 p.png 未能在 OCR 识别结果中找到实际文件";
  ASSERT_TRUE(bind_source_images_to_candidates(set_, root_, cs));
  EXPECT_EQ(media_of(cs[0]), (std::vector<std::string>{kPng2, kPng1}));
  EXPECT_EQ(cs[0].note, "置信度 < 0.7，请仔细校对");
  EXPECT_FALSE(cs[0].error);
}

// Pictures no candidate claims gather on the carrier, each staged name once, in ascending byte
// order whatever the order they were staged in, joined by "、" in one review message.
TEST_F(Binding, UnboundPicturesAreListedOnTheCarrierOnceEachInByteOrder) {
  // The character after "import-" settles the order: '0' < '5' < '9' < 'f' in bytes. The
  // extensions differ but come too late in the name to matter.
  const std::string n0 = "import-" + std::string(64, '0') + ".png";
  const std::string n5 = "import-" + std::string(64, '5') + ".jpeg";
  const std::string n9 = "import-" + std::string(64, '9') + ".png";
  const std::string nf = "import-" + std::string(64, 'f') + ".jpg";
  // Staged as f, 0, f, 9, 5. The f picture comes from two source names, 9 is claimed by c1, and so
  // the carrier should list 0, 5, f.
  set_.images = {{"z.png", nf}, {"b.png", n0}, {"again.jpg", nf}, {"used.png", n9}, {"m.jpeg", n5}};
  set_.contents = {{n0, "ZERO"}, {n5, "FIVE"}, {n9, "NINE"}, {nf, "EFF"}};
  std::vector<CandidateQuestion> cs = {candidate("c0", "题一\n"),
                                       candidate("c1", "题二 ![](used.png)\n")};
  cs[0].note = "置信度 < 0.7，请仔细校对";
  // Binding rewrites the META block, so just the part from the body onwards can be compared
  // afterwards.
  const std::string body = cs[0].tex.substr(cs[0].tex.find("题一"));
  ASSERT_TRUE(bind_source_images_to_candidates(set_, root_, cs));

  const std::string message = "原文图片尚未绑定到生成题目：" + n0 + "、" + n5 + "、" + nf +
                              "；请恢复明确引用后重新整理，原附件已保留。";
  EXPECT_EQ(cs[0].note, "置信度 < 0.7，请仔细校对\n" + message);
  EXPECT_EQ(
      cs[0].error,
      (InboxError{
          .code = "E-CMD-IMPORT-ASSET", .message = message, .retryable = false, .attempts = 1}));
  EXPECT_EQ(media_of(cs[0]), (std::vector<std::string>{n0, n5, nf}));
  EXPECT_EQ(slurp(asset("c0", n0)), "ZERO");
  EXPECT_EQ(slurp(asset("c0", n5)), "FIVE");
  EXPECT_EQ(slurp(asset("c0", nf)), "EFF");
  EXPECT_TRUE(cs[0].tex.ends_with(body));  // no reference is put into the carrier's text
  // The META change alters the text, so the stored lint must be that of the final text.
  EXPECT_EQ(cs[0].lint, lint_snippet(cs[0].tex));
  // The claimed picture stays with its candidate and is not listed.
  EXPECT_EQ(media_of(cs[1]), std::vector<std::string>{n9});
  EXPECT_FALSE(cs[1].error);
  EXPECT_FALSE(fs::exists(asset("c0", n9)));
}

constexpr std::string_view kQuestion = "\\begin{question}\n题\n\\end{question}\n";

// Attaching twice replaces the file's bytes, but leaves one META entry and one reference. The
// changed contents between the calls prove that the second call does write.
TEST_F(Binding, AttachWritesDeclaresAndInsertsOnce) {
  CandidateQuestion c = candidate("c1", std::string(kQuestion));
  ASSERT_TRUE(attach_file_to_candidate(root_, set_, c, set_.images[0], true));
  set_.contents[kPng1] = "PNG-NEW";
  ASSERT_TRUE(attach_file_to_candidate(root_, set_, c, set_.images[0], true));
  EXPECT_EQ(slurp(asset("c1", kPng1)), "PNG-NEW");  // written again
  EXPECT_EQ(media_of(c), std::vector<std::string>{kPng1});
  EXPECT_TRUE(c.tex.ends_with("\\begin{question}\n题\n\n\\includegraphics{assets/" + kPng1 +
                              "}\n\\end{question}\n"))
      << c.tex;

  // Without insert_reference, or with the name already in the body, the body stays.
  for (const bool insert : {false, true}) {
    const std::string body = insert
                                 ? "\\begin{question}\n\\begin{figure}\\includegraphics{assets/" +
                                       kPng2 + "}\\end{figure}\n\\end{question}\n"
                                 : std::string(kQuestion);
    // The block already lists old.png; the new name goes behind it and does not replace it.
    CandidateQuestion d = candidate("c2", body, "%% media: [old.png]\n");
    ASSERT_TRUE(attach_file_to_candidate(root_, set_, d, set_.images[1], insert));
    EXPECT_TRUE(d.tex.ends_with(body)) << d.tex;
    EXPECT_EQ(media_of(d), (std::vector<std::string>{"old.png", kPng2}));
    EXPECT_EQ(slurp(asset("c2", kPng2)), "PNG-TWO");
  }
}

// The cases follow the order of the steps: check the name, look up the bytes, write the file,
// update META, insert the reference. Each case gets one step further before it fails, except that
// the name check and the write come up through different kinds of bad input.
TEST_F(Binding, AttachFailuresInStepOrder) {
  // `meta_end` is empty where the META block must stay unclosed. `file_written` and `listed` say
  // which earlier steps have left their mark when the error comes back.
  struct Case {
    std::string id, body, name, meta_end;
    bool insert;
    std::string want;
    bool file_written, listed;
  };
  const std::string bad = "x/" + kPng1;
  const std::string unknown = "import-" + std::string(64, 'c') + ".png";
  const std::vector<Case> cases = {
      {"c1", std::string(kQuestion), bad, "%%END-META\n", true,
       "附件名 " + bad + " 非法：E-MEDIA-INVALID-NAME", false, false},
      {"c1", std::string(kQuestion), "..", "%%END-META\n", false,
       "附件名 .. 非法：E-MEDIA-INVALID-NAME", false, false},
      {"c1", std::string(kQuestion), unknown, "%%END-META\n", true,
       "附件 " + unknown + " 没有可用原始字节", false, false},
      {"C1", std::string(kQuestion), kPng1, "%%END-META\n", true,
       "暂存附件 " + kPng1 + " 失败：非法 id（仅允许小写字母/数字/连字符）：C1", false, false},
      {"c1", std::string(kQuestion), kPng1, "", true, "写入附件 META 失败：候选 META 块不完整",
       true, false},
      {"c1", "题\n", kPng1, "%%END-META\n", true, "候选缺少 question 环境，不能安全补入 Word 图片",
       true, true},
  };
  for (const Case& k : cases) {
    CandidateQuestion c;
    c.item_id = k.id;
    // Built by hand because candidate() would close the META block in every case.
    c.tex = "%%KOVRIN-META v=0.1\n%% id: Q1\n" + k.meta_end + k.body;
    const std::string before = c.tex;
    const auto r = attach_file_to_candidate(root_, set_, c, {"fig1.png", k.name}, k.insert);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error(), k.want);
    EXPECT_EQ(fs::exists(asset(k.id, k.name)), k.file_written) << k.want;
    EXPECT_EQ(media_of(c), k.listed ? std::vector<std::string>{k.name} : std::vector<std::string>{})
        << k.want;
    // In the last case the name is already listed when the missing question environment is
    // noticed, so there the text has changed and may not be compared with `before`.
    if (!k.listed) {
      EXPECT_EQ(c.tex, before) << k.want;
    }
    // The last two cases share the id c1 and the name kPng1; a file left by one would satisfy the
    // other's existence check.
    fs::remove_all(root_ / ".pending-import");
  }

  // A folder that cannot be made: the store's own message follows the staged name.
  fs::create_directories(root_ / ".pending-import" / "c1");
  // A plain file named "assets" occupies the folder's place, so the directory cannot be created.
  // Just the beginning of the message is compared, as what follows the prefix is not pinned down
  // here.
  std::ofstream(root_ / ".pending-import" / "c1" / "assets") << "a file, not a folder";
  CandidateQuestion c = candidate("c1", std::string(kQuestion));
  const auto r = attach_file_to_candidate(root_, set_, c, set_.images[0], true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("暂存附件 " + kPng1 + " 失败：建候选图片暂存目录 "))
      << r.error();
  EXPECT_TRUE(media_of(c).empty());
}

TEST_F(Binding, UnboundPicturesGatherOnOneCarrier) {
  auto three = [&] {
    std::vector<CandidateQuestion> cs;
    for (const char* id : {"c0", "c1", "c2"}) cs.push_back(candidate(id, std::string(kQuestion)));
    // One recognisable stale entry per candidate shows whose lint was computed again: the
    // carrier's is replaced, an untouched candidate keeps its single entry.
    for (CandidateQuestion& c : cs) c.lint = {{"stale", "error", 9, "旧的检查结果"}};
    return cs;
  };
  // Preferred indices all out of range and no marked candidate: the first one carries both.
  std::vector<CandidateQuestion> cs = three();
  // With three candidates the valid indices are 0 to 2, so 7 and 3 are both skipped. This call
  // marks c0, and the next one, with no preference, lands there too.
  keep_unbound_attachment(root_, set_, cs, set_.images[0], {7, 3}, "原因一");
  keep_unbound_attachment(root_, set_, cs, set_.images[1], {}, "原因二");
  EXPECT_EQ(media_of(cs[0]), (std::vector<std::string>{kPng1, kPng2}));
  EXPECT_TRUE(cs[0].tex.ends_with(kQuestion));  // the body is left alone
  EXPECT_EQ(cs[0].note, "原因一\n原因二");
  // The note collects both reasons, whereas the error holds the latest one alone.
  EXPECT_EQ(
      cs[0].error,
      (InboxError{
          .code = "E-CMD-IMPORT-ASSET", .message = "原因二", .retryable = false, .attempts = 1}));
  EXPECT_EQ(cs[0].lint, lint_snippet(cs[0].tex));
  EXPECT_EQ(slurp(asset("c0", kPng2)), "PNG-TWO");
  EXPECT_FALSE(cs[1].error);
  EXPECT_FALSE(cs[1].note);
  EXPECT_EQ(cs[1].lint.size(), 1u);

  // The first preferred index inside the list wins over a marked candidate; without one the
  // marked candidate carries.
  cs = three();
  cs[2].error = InboxError{
      .code = "E-CMD-IMPORT-ASSET", .message = "先前", .retryable = false, .attempts = 1};
  // Index 3 equals the list's size and is just outside, so the choice falls to the marked c2.
  keep_unbound_attachment(root_, set_, cs, set_.images[1], {3}, "原因");
  EXPECT_EQ(media_of(cs[2]), std::vector<std::string>{kPng2});
  // 9 is skipped and 1 is taken before 0: the order of `preferred` decides, not the lowest index,
  // and the mark on c2 no longer counts.
  keep_unbound_attachment(root_, set_, cs, set_.images[0], {9, 1, 0}, "原因");
  EXPECT_EQ(media_of(cs[1]), std::vector<std::string>{kPng1});
  EXPECT_TRUE(media_of(cs[0]).empty());
  EXPECT_EQ(cs[2].note, "原因");

  // A failed attachment still leaves the review note, with its message after "；".
  cs = three();
  const std::string unknown = "import-" + std::string(64, 'c') + ".png";
  keep_unbound_attachment(root_, set_, cs, {"lost.png", unknown}, {}, "图片未能绑定");
  EXPECT_EQ(cs[0].note, "图片未能绑定；附件 " + unknown + " 没有可用原始字节");
  EXPECT_EQ(cs[0].error->message, *cs[0].note);

  std::vector<CandidateQuestion> none;
  // A root that does not exist yet makes any write visible, since staging a file would have to
  // create it.
  keep_unbound_attachment(root_ / "other", set_, none, set_.images[0], {0}, "原因");
  EXPECT_FALSE(fs::exists(root_ / "other"));
}

}  // namespace
}  // namespace kovrin::app
