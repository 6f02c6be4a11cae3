/*
 * Runs the copies and the bundle export on real files in a temporary library and checks what lands
 * on disk. The copy tests read the result or the refusal back as one line of text. The bundle
 * tests then open the finished zip from outside, with command-line zip tools, libzip and zlib, so
 * that they do not rely on the writer's own account of it. The failure test looks for the
 * temporary names beside the destination, which carry the process id and can therefore be computed
 * here.
 */
#include "app/exam_render/build_copies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;
using render_testing::tool_output;

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dir_.path() / "my-lib";
    build_ = lib_ / ".index/build";
    testing::write_file(build_ / "e/exam-1.pdf", "%PDF-1.7 one");
    testing::write_file(build_ / "e/exam-1.tex", "\\documentclass{exam-zh}");
  }
  // Folds success and refusal into one string, so a table row can state either outcome and a
  // mismatch prints the whole error.
  std::string copy_pdf(const fs::path& src, const fs::path& dst) {
    auto r = copy_build_pdf(src.string(), dst.string(), lib_.string());
    return r ? "ok" : error_text(r);
  }
  testing::TempDir dir_;
  fs::path lib_, build_;
};

TEST_F(Copies, OnlyRenderedFilesOfTheBuildFolderLeave) {
  testing::write_file(build_ / "exam-x.PDF", "%PDF");
  testing::write_file(build_ / "sub/exam-x.pdf", "%PDF sub");
  // The folder name begins with "build", so a check on the bare text prefix of the path would
  // accept this file; the comparison has to respect component boundaries.
  testing::write_file(lib_ / ".index/build-old/exam-x.pdf", "%PDF");
  testing::write_file(build_ / "paper.pdf", "%PDF");
  testing::write_file(build_ / "advanced-3.pdf", "%PDF adv");
  testing::write_file(build_ / "advanced-3.tex", "x");
  testing::write_file(dir_.path() / "outside/exam-o.pdf", "%PDF");
  // The link has an accepted name and lies inside the build folder, but its target does not. It is
  // refused only if links are resolved before the location is checked.
  fs::create_symlink(dir_.path() / "outside/exam-o.pdf", build_ / "exam-link.pdf");
  const fs::path out = dir_.path() / "out.pdf";
  struct Case {
    fs::path src, dst;
    std::string result;
  };
  // Each refused row breaks one rule and keeps the others, so the message shows which check caught
  // it. The rows run in order and share `out`, which the check after the loop depends on.
  for (const auto& c : std::vector<Case>{
           {build_ / "exam-x.PDF", out, "[E_CMD_PARSE] PDF 源路径扩展名必须为 .pdf"},
           {build_ / "sub/exam-x.pdf", dir_.path() / "out",
            "[E_CMD_PARSE] PDF 导出路径扩展名必须为 .pdf"},
           {build_ / "sub/exam-x.pdf", out, "ok"},
           {lib_ / ".index/build-old/exam-x.pdf", out,
            "[E_CMD_PARSE] PDF 源路径必须位于题库渲染缓存目录"},
           {build_ / "exam-link.pdf", out, "[E_CMD_PARSE] PDF 源路径必须位于题库渲染缓存目录"},
           {build_ / "paper.pdf", out,
            "[E_CMD_PARSE] PDF 源文件名必须匹配 exam-*.pdf 或 advanced-*.pdf"},
           {build_ / "advanced-3.pdf", out, "ok"}}) {
    EXPECT_EQ(copy_pdf(c.src, c.dst), c.result) << c.src;
  }
  // Two rows succeed into `out`: first "%PDF sub", then "%PDF adv". Finding only the latter shows
  // that a second copy replaces an existing destination.
  EXPECT_EQ(testing::read_file(out), "%PDF adv");
  // This name is missing from disk and also lacks the "exam-" prefix. Getting the read error shows
  // that existence is tested before the name. Only the start is compared, because system text
  // follows.
  EXPECT_TRUE(
      copy_pdf(build_ / "gone-exam.pdf", out).starts_with("[E_CMD_IO] 读取 PDF 源路径失败: "));
  // The accepted names differ by kind: "advanced-3.pdf" was copied above, while "advanced-3.tex"
  // is refused.
  auto tex = copy_build_tex((build_ / "advanced-3.tex").string(), (dir_.path() / "o.tex").string(),
                            lib_.string());
  EXPECT_EQ(error_text(tex), "[E_CMD_PARSE] LaTeX 源文件名必须匹配 exam-*.tex");
  EXPECT_TRUE(copy_build_tex((build_ / "e/exam-1.tex").string(), (dir_.path() / "o.tex").string(),
                             lib_.string()));
  // No build folder yet: the cache folder error.
  auto none = copy_build_pdf((build_ / "e/exam-1.pdf").string(), out.string(),
                             (dir_.path() / "x").string());
  EXPECT_TRUE(error_text(none).starts_with("[E_CMD_IO] 读取题库渲染缓存目录失败: "));
}

TEST(PathExtension, FollowsTheLastDotOfTheName) {
  EXPECT_EQ(path_extension("a/b.tex"), "tex");
  EXPECT_EQ(path_extension("a/.tex"), std::nullopt);
  EXPECT_EQ(path_extension("a/notes"), std::nullopt);
  EXPECT_EQ(path_extension(".."), std::nullopt);
  // The case is kept, not folded to "tex".
  EXPECT_EQ(path_extension("out.TEX"), "TEX");
  EXPECT_EQ(path_extension("a.b.pdf"), "pdf");
}

TEST_F(Copies, BundleHoldsThreeFixedEntries) {
  const fs::path zip = dir_.path() / "exports/exam.zip";
  // An older file at the destination must not block the export; the entries read below can only
  // come from the new zip.
  testing::write_file(zip, "old");
  auto r = write_exam_bundle(lib_.string(), (build_ / "e/exam-1.pdf").string(),
                             (build_ / "e/exam-1.tex").string(), zip.string());
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->out_path, zip.string());
  // The reply lists the papers only, although the zip has a third entry, manifest.json.
  EXPECT_EQ(r->files, (std::vector<std::string>{"paper.pdf", "paper.tex"}));
  // The manifest names the library by the last component of its root, "my-lib", and not by its
  // full path.
  EXPECT_EQ(tool_output("unzip", {"-p", zip.string(), "manifest.json"}),
            "{\n  \"files\": [\n    \"paper.pdf\",\n    \"paper.tex\"\n  ],\n"
            "  \"schema\": \"kovrin-exam-bundle-1\",\n  \"source_library\": \"my-lib\"\n}");
  EXPECT_EQ(tool_output("unzip", {"-p", zip.string(), "paper.pdf"}), "%PDF-1.7 one");
  const std::string info = tool_output("zipinfo", {"-v", zip.string()});
  std::vector<std::string> names;
  std::size_t at = 0;
  int deflated = 0, dated = 0, unix_attrs = 0;
  const std::string_view lines(info);
  // In this listing an entry's name follows a blank line and two spaces, hence the 4 characters
  // skipped after the match. Stepping `at` by one keeps the next search from finding the same
  // heading again.
  while ((at = info.find("Central directory entry #", at)) != std::string::npos) {
    const auto name_at = info.find("\n\n  ", at) + 4;
    names.push_back(info.substr(name_at, info.find('\n', name_at) - name_at));
    ++at;
  }
  for (std::size_t p = 0; (p = info.find("compression method:", p)) != std::string::npos; ++p)
    deflated += info.substr(p, info.find('\n', p) - p).find("deflated") != std::string::npos;
  // 1 January 1980 is the earliest date the DOS format can hold. A fixed date keeps the time of
  // export out of the bundle.
  for (std::size_t p = 0;
       (p = info.find("file last modified on (DOS date/time):", p)) != std::string::npos; ++p)
    dated +=
        info.substr(p, info.find('\n', p) - p).find("1980 Jan 1 00:00:00") != std::string::npos;
  for (std::size_t p = 0; (p = info.find("Unix file attributes", p)) != std::string::npos; ++p)
    ++unix_attrs;
  EXPECT_EQ(names, (std::vector<std::string>{"paper.pdf", "paper.tex", "manifest.json"})) << info;
  EXPECT_EQ(deflated, 3) << info;
  EXPECT_EQ(dated, 3) << info;
  EXPECT_EQ(unix_attrs, 0) << info;
  EXPECT_EQ(lines.find("file system or operating system of origin:      Unix"), std::string::npos);
  const std::string pid = std::to_string(::getpid());
  // The export ran in this process, so its staging folder and partial zip would carry this pid.
  EXPECT_FALSE(fs::exists(dir_.path() / ("exports/.exam.zip.tmp-" + pid)));
  EXPECT_FALSE(fs::exists(dir_.path() / ("exports/.exam.zip.part-" + pid)));
}

// Every entry is deflated at level 6. A long text of a few words tells the levels apart by the
// size they compress it to: the PDF's entry has zlib's size at level 6 (with the largest memory
// level, as libzip deflates), not at level 9; every entry's header names the normal level.
TEST_F(Copies, BundleEntriesAreDeflatedAtLevelSix) {
  std::string pdf = "%PDF-1.7\n";
  const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "x ", "yy ", "zzz "};
  // A fixed seed gives the same text on every run. The product wraps modulo 2^32, and the word is
  // chosen from the high bits because the low bits of such a generator repeat quickly. First step:
  // 7 becomes 3429651764, shifted right by 16 gives 52332, and 52332 % 7 = 0 picks "alpha ".
  for (std::uint32_t s = 7; pdf.size() < 1'500'000;) {
    s = s * 1103515245u + 12345u;
    pdf += words[(s >> 16) % 7];
  }
  testing::write_file(build_ / "e/exam-2.pdf", pdf);
  const auto deflated_size = [&](int level) -> std::uint64_t {
    z_stream z{};
    // Negative window bits ask for raw deflate data, which is what a zip entry stores; a zlib
    // header and checksum would make the size differ by a few bytes.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
      return 0;
    // With `deflateBound` bytes of room, a single `Z_FINISH` call can complete the stream.
    std::string out(deflateBound(&z, pdf.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(pdf.data());
    z.avail_in = static_cast<uInt>(pdf.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    const std::uint64_t size = z.total_out;
    deflateEnd(&z);
    return done == Z_STREAM_END ? size : 0;
  };
  const std::uint64_t at_six = deflated_size(6);
  // Zero is the helper's failure value, so it must be ruled out before it serves as the expected
  // size.
  ASSERT_NE(at_six, 0u);
  ASSERT_NE(at_six, deflated_size(9)) << "the text does not tell the levels apart";

  const fs::path out = dir_.path() / "exam.zip";
  auto r = write_exam_bundle(lib_.string(), (build_ / "e/exam-2.pdf").string(),
                             (build_ / "e/exam-1.tex").string(), out.string());
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << err;
  zip_stat_t st;
  zip_stat_init(&st);
  const bool found = zip_stat(za, "paper.pdf", 0, &st) == 0;
  // Closed before the assertion, since a failing ASSERT leaves the test at once and would leak the
  // archive. The figures are already in `st`.
  zip_discard(za);
  ASSERT_TRUE(found);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.comp_size, at_six);
  const std::string info = tool_output("zipinfo", {"-v", out.string()});
  // The size check covers the PDF alone; the level flag in the headers covers the two small
  // entries as well.
  int normal = 0;
  for (std::size_t p = 0;
       (p = info.find("compression sub-type (deflation):", p)) != std::string::npos; ++p)
    normal += info.substr(p, info.find('\n', p) - p).ends_with(" normal");
  EXPECT_EQ(normal, 3) << info;
}

TEST_F(Copies, BundleFailuresLeaveNothingBehind) {
  const fs::path zip = dir_.path() / "exam.zip";
  const std::string pid = std::to_string(::getpid());
  // A refused source: the copy's error, converted; no temporary left.
  auto bad = write_exam_bundle(lib_.string(), (build_ / "e/exam-1.tex").string(), std::nullopt,
                               zip.string());
  // An ASSERT, because `error()` may only be read when the result holds no value.
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt_app_error(bad.error()), "E-CMD-PARSE: PDF 源路径扩展名必须为 .pdf");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(dir_.path() / (".exam.zip.tmp-" + pid)));
  // A left-over staging folder of this process refuses the export and stays.
  fs::create_directory(dir_.path() / (".exam.zip.tmp-" + pid));
  auto busy = write_exam_bundle(lib_.string(), (build_ / "e/exam-1.pdf").string(), std::nullopt,
                                zip.string());
  ASSERT_FALSE(busy);
  EXPECT_NE(fmt_app_error(busy.error()).find("E-CMD-EXPORT-EXAM: 导出临时目录已存在，请稍后重试"),
            std::string::npos);
  // The interface finds the export's code inside the detail of the plain error.
  const auto* cmd = std::get_if<AppError::Command>(&busy.error().value);
  // `get_if` gives null when the error holds another alternative, so this must stop the test
  // before the fields are read.
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->code, "E-CMD-IO");
  EXPECT_EQ(cmd->message_key, "errors.cmd.io");
  EXPECT_EQ(cmd->detail, "E-CMD-EXPORT-EXAM: 导出临时目录已存在，请稍后重试");
  // The refused export did not create this folder, so it must not remove it either.
  EXPECT_TRUE(fs::exists(dir_.path() / (".exam.zip.tmp-" + pid)));
  // Without a TeX source only the PDF is listed; a root without a name gives null.
  EXPECT_EQ(exam_bundle_manifest({"paper.pdf"}, "/"),
            "{\n  \"files\": [\n    \"paper.pdf\"\n  ],\n  \"schema\": \"kovrin-exam-bundle-1\",\n"
            "  \"source_library\": null\n}");
}

}  // namespace
}  // namespace kovrin::app
