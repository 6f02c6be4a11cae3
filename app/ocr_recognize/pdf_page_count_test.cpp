/*
 * Checks the page count against small PDFs assembled in memory and against files written by the
 * qpdf command line tool. The builders produce object lists with a matching cross-reference table,
 * so a test can shape the page tree freely and declare a Count that disagrees with it. In-memory
 * cases call the counting function directly, while the fixture supplies a temporary folder for
 * cases that go through a real file. The qpdf program has to be on the PATH for the comparison
 * test.
 */
#include "app/ocr_recognize/pdf_page_count.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// A PDF with a correct cross-reference table; object i + 1 is objects[i], object 1 the catalog.
std::string make_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before its object is appended, because the cross-reference table must
    // give the byte where "N 0 obj" begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The table has one entry more than there are objects, for the free entry of object 0; /Size
  // below counts it as well.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    // Every entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter,
    // then space and newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>";

// `declared` goes into /Count unchecked, so it may differ from the real number of kids.
std::string flat_pdf(int pages, int declared) {
  // The second slot is a placeholder that keeps the page node at object 2; it is filled once the
  // kids are known.
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    // Objects 1 and 2 are taken, so pages start at 3: two pages give "3 0 R 4 0 R ".
    kids += std::to_string(i + 3) + " 0 R ";
    objs.push_back(kPage);
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(declared) + " >>";
  return make_pdf(objs);
}

class PdfPageCount : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("kv-pagecount-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }
  fs::path dir_;
};

TEST_F(PdfPageCount, NamesThatAreNotPdfCountOne) {
  // None of these names ends in a pdf extension, so the bytes are not parsed and garbage still
  // counts as one page.
  for (const char* name : {"a.png", "photo.JPG", "noext", ".pdf", "dir.pdf/..", "a.pdfx", ""})
    EXPECT_EQ(pdf_page_count_from_bytes(name, "not a pdf at all"), 1u) << name;
  EXPECT_EQ(pdf_page_count_from_bytes("empty.png", ""), 1u);
  // A real PDF saved under another name is one page.
  EXPECT_EQ(pdf_page_count_from_bytes("scan.png", flat_pdf(4, 4)), 1u);
}

TEST_F(PdfPageCount, AgreesWithQpdfOnGeneratedDocuments) {
  const auto base = write("base.pdf", flat_pdf(2, 2));
  // Documents written by qpdf itself: page lists of several lengths, in several layouts.
  struct Case {
    std::string name, pages, extra;
  };
  // The base has two pages, so "1-z,1-z,1" yields 2 + 2 + 1 = 5. The upper-case name also covers
  // case folding of the extension.
  const Case cases[] = {{"one.pdf", "1", ""},
                        {"five.pdf", "1-z,1-z,1", ""},
                        {"obj.pdf", "1-z,1-z,1-z", "--object-streams=generate"},
                        {"qdf.PDF", "1-z,1", "--qdf"}};
  for (const auto& c : cases) {
    const auto out = dir_ / c.name;
    run("qpdf " + c.extra + " --empty --pages '" + base.string() + "' " + c.pages + " -- '" +
        out.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(out)) << c.name;
    // The expected number comes from qpdf itself, not from the page lists above.
    const auto want = std::stoull(run("qpdf --show-npages '" + out.string() + "'"));
    EXPECT_EQ(read_pdf_page_count(out.string()), want) << c.name;
  }
}

TEST_F(PdfPageCount, LeavesDecideNotCount) {
  EXPECT_EQ(pdf_page_count_from_bytes("x.pdf", flat_pdf(3, 5)), 3u);
  // A nested tree: the root holds a page and an intermediate node with two pages; a kid that is
  // a direct dictionary and one of another type are skipped.
  const std::string nested = make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R << /Type /Page >> 7 0 R] /Count 9 >>",
      kPage,
      "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>",
      kPage,
      kPage,
      "<< /Type /Annot >>",
  });
  // Object 3 counts directly and objects 5 and 6 through node 4, which makes 3 although the root
  // declares 9.
  EXPECT_EQ(pdf_page_count_from_bytes("n.pdf", nested), 3u);
}

TEST_F(PdfPageCount, FailuresAndCycles) {
  const OcrError none{OcrErrorKind::Failed, "PDF 不含可识别页面"};
  // Neither document has an indirect /Pages node, so no walk starts and the count stays at zero.
  EXPECT_EQ(pdf_page_count_from_bytes("x.pdf", make_pdf({"<< /Type /Catalog >>"})).error(), none);
  EXPECT_EQ(pdf_page_count_from_bytes(
                "x.pdf", make_pdf({"<< /Type /Catalog /Pages << /Type /Pages /Kids [] >> >>"}))
                .error(),
            none);
  for (const std::string& bad : {std::string("garbage"), flat_pdf(2, 2).substr(0, 30)}) {
    auto r = pdf_page_count_from_bytes("bad.pdf", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OcrErrorKind::Failed);
    EXPECT_TRUE(r.error().message.starts_with("读取 PDF 原始页数失败：")) << r.error().message;
  }
  // Kids that lead back to an ancestor end with an error instead of looping.
  const std::string cycle = make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 4 0 R] /Count 1 >>",
      kPage,
  });
  // The walk enters node 3, whose first kid is the root again. The root is already on the path, so
  // the error comes before page 4 is reached.
  auto r = pdf_page_count_from_bytes("c.pdf", cycle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (OcrError{OcrErrorKind::Failed, "读取 PDF 原始页数失败：页面树存在循环引用"}));
  auto missing = read_pdf_page_count((dir_ / "missing.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("读取源文件页数失败："));
}

}  // namespace
}  // namespace kovrin::app
