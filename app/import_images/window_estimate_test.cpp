/*
 * Checks which files yield a row, how many windows they count and how the tokens follow from the
 * window model. The tests write small files into a temporary folder; Word documents come from
 * stored fixtures or are built by python3 with its docx package, which must be installed. Window
 * counts are compared with fixed numbers and, in the picture test, also with count_ai_windows on
 * the unconverted text.
 */
#include "app/import_images/window_estimate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/import_docs/docx_package.hpp"
#include "app/import_docs/docx_text.hpp"
#include "app/import_extract/ai_windows.hpp"
#include "base/json/codec.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

std::string fixture(std::string_view name) {
  return kovrin::testing::read_file(std::string(KOVRIN_SOURCE_DIR) + "/app/import_docs/testdata/" +
                                    std::string(name));
}

// The numbered lines matter: they make one window for the ordinary model and three for the
// question-anchored one.
const std::string kThreeQuestions = "1. 第一题\n2. 第二题\n3. 第三题\n";

class WindowEstimate : public ::testing::Test {
 protected:
  std::string file(std::string_view name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    kovrin::testing::write_file(p, bytes);
    return p.string();
  }
  kovrin::testing::TempDir dir_;
};

// The text of a .docx as the Word reader gives it, before picture placeholders are rewritten.
std::string raw_docx_text(const std::string& path) {
  const std::string bytes = kovrin::testing::read_file(path);
  auto archive = open_docx_guarded(bytes);
  // The helper returns a value, so ASSERT cannot be used; EXPECT records the failure and the plain
  // ifs leave early.
  EXPECT_TRUE(archive);
  if (!archive) return {};
  const auto xml = read_docx_part_text(*archive, "word/document.xml");
  const auto rels = read_docx_part_text(*archive, "word/_rels/document.xml.rels");
  EXPECT_TRUE(xml && rels);
  if (!xml || !rels) return {};
  return extract_docx_text(*xml, parse_docx_relationships(*rels));
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the ones starting a
// character: the three bytes of 题 count as one.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A Word document's pictures are counted in their Markdown form, one character shorter than
// the placeholder: a text of 8001 characters with one placeholder is one window of 8000.
TEST_F(WindowEstimate, WordPicturesAreCountedAsMarkdownImages) {
  const fs::path doc = dir_.path() / "pic.docx";
  // Overwrites the same document with `padding` letters in front of a 4 by 4 pixel picture. A
  // failing script ends this lambda, not the test.
  auto make = [&](std::size_t padding) {
    const std::string script =
        "import struct, sys, zlib\n"
        "from docx import Document\n"
        "raw = b''.join(b'\\0' + b'\\x00\\x80\\xff' * 4 for _ in range(4))\n"
        "def chunk(k, d):\n"
        "    return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))\n"
        "png = (b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 4, 8, 2, 0, "
        "0, 0))\n"
        "       + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))\n"
        "open(sys.argv[1] + '.png', 'wb').write(png)\n"
        "d = Document()\n"
        "d.add_paragraph('a' * int(sys.argv[2]))\n"
        "d.add_picture(sys.argv[1] + '.png')\n"
        "d.save(sys.argv[1])\n";
    const fs::path py = dir_.path() / "make.py";
    kovrin::testing::write_file(py, script);
    const std::string cmd =
        "/usr/bin/python3 '" + py.string() + "' '" + doc.string() + "' " + std::to_string(padding);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  make(7900);
  // The first document measures how many characters come on top of the padding; the second
  // corrects by the difference. If 7900 letters gave 7920 characters, 7981 would give 8001.
  const std::size_t first = characters(raw_docx_text(doc.string()));
  make(7900 + 8001 - first);
  const std::string raw = raw_docx_text(doc.string());
  ASSERT_EQ(characters(raw), 8001u);
  ASSERT_NE(raw.find("[图片: "), std::string::npos) << raw.substr(raw.size() - 40);
  // The counter-check: the unconverted text does spill into a second window, so the single window
  // below is due to the rewriting.
  EXPECT_EQ(count_ai_windows(raw, std::nullopt, std::nullopt), 2u);
  const auto rows = estimate_import_windows_for_files({doc.string()}, std::nullopt, std::nullopt);
  EXPECT_EQ(rows, (std::vector<ImportWindowEstimate>{{"pic.docx", 1, 4000}}));
}

TEST_F(WindowEstimate, RowsInThePathsOrder) {
  const std::vector<std::string> paths = {
      file("a.txt", kThreeQuestions),
      file("b.pdf", "%PDF-1.7"),
      file("c.docx", fixture("lo_table_picture.docx")),
      (dir_.path() / "missing.txt").string(),
      file("NOTES.TXT", "x"),
      file("notes.Txt", "y"),
      file(".txt", "z"),
      file("noext", "w"),
      file("gbk.txt", "\xb5\xda\xd2\xbb\xcc\xe2"),  // 第一题 in GBK
      file("old.docx", fixture("legacy.doc")),
      file("bomb.docx", "PK\x03\x04 not really"),
      file("blocks.tex", "\\begin{question}\n1+1=?\n\\end{question}\n"),
      file("commented.tex", "% \\begin{question}\n1. 题\n"),
      file("q.md", "1. 题\r\n2. 题\r\n"),
      file("q.kvq", "题"),
  };
  const auto rows = estimate_import_windows_for_files(paths, std::nullopt, std::nullopt);
  // Eight of the fifteen paths are gone: a foreign extension, a missing file, two names without an
  // extension, bytes that are not UTF-8, two files that cannot be read as .docx, and a text with
  // question blocks.
  const std::vector<ImportWindowEstimate> expected = {
      {"a.txt", 1, 4000},     {"c.docx", 1, 4000},        {"NOTES.TXT", 1, 4000},
      {"notes.Txt", 1, 4000}, {"commented.tex", 1, 4000}, {"q.md", 1, 4000},
      {"q.kvq", 1, 4000},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(estimate_import_windows_for_files({}, std::nullopt, std::nullopt).empty());
}

TEST_F(WindowEstimate, TokensPerWindowDependOnTheWindowModel) {
  const std::vector<std::string> paths = {file("a.txt", kThreeQuestions)};
  const Provider custom{.kind = ProviderKind::custom, .name = "my-llm"};
  const std::string mimo = "xiaomi/mimo-v2.5";

  const auto anchored = estimate_import_windows_for_files(paths, custom, mimo);
  ASSERT_EQ(anchored.size(), 1u);
  EXPECT_EQ(anchored[0].window_count, 3u);  // one window per numbered question
  EXPECT_EQ(anchored[0].estimated_tokens, 3u * 4096);

  // The pairs lack the model, the provider or a matching model, in that order, so the three
  // questions fall into one ordinary window.
  for (const auto& [provider, model] :
       std::vector<std::pair<std::optional<Provider>, std::optional<std::string>>>{
           {custom, std::nullopt}, {std::nullopt, mimo}, {Provider{}, "gpt-4o"}}) {
    const auto rows = estimate_import_windows_for_files(paths, provider, model);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].window_count, 1u);
    EXPECT_EQ(rows[0].estimated_tokens, 4000u);
  }
}

TEST_F(WindowEstimate, LongTextsCountSeveralWindows) {
  // One line is 13 characters of three bytes plus a line feed, 40 bytes; 750 lines reach the 30000
  // bytes and hold 10500 characters, more than the 8000 that fit one window above.
  std::string text;
  while (text.size() < 30000) text += "这是一道很长的题目的文字。\n";
  const auto rows =
      estimate_import_windows_for_files({file("long.txt", text)}, std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].window_count, 1u);
  EXPECT_EQ(rows[0].estimated_tokens, rows[0].window_count * 4000);
}

TEST_F(WindowEstimate, JsonForm) {
  // Compared as text, so the key order and the unescaped Chinese name are fixed as well.
  const std::vector<ImportWindowEstimate> rows = {{"卷一.docx", 3, 12000}};
  EXPECT_EQ(json::to_text(rows, kImportWindowEstimatesJson).value_or(""),
            R"([{"file":"卷一.docx","window_count":3,"estimated_tokens":12000}])");
}

}  // namespace
}  // namespace kovrin::app
