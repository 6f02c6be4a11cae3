/*
 * Counts the pages of a recognition source by walking the page tree of a PDF held in memory. The
 * file-reading function loads the whole file and passes it on to the counting function, which
 * answers one for other names and otherwise lets qpdf parse the bytes. The walk then descends from
 * the catalog's root node and counts page leaves. Errors in parsing or walking travel as
 * exceptions up to a single catch, which turns them into an OcrError.
 */
#include "app/ocr_recognize/pdf_page_count.hpp"

#include <fmt/format.h>
// Only the smart-pointer API of qpdf, none of its transitional PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/atomic_file.hpp"

namespace kovrin::app {
namespace {

// Deeper trees than this are not real documents; the cap also bounds the recursion.
constexpr int kMaxTreeDepth = 256;

// A leading dot starts a hidden name, not an extension, so ".pdf" is no PDF. OR with 0x20 folds
// ASCII case: 'P' 0x50 becomes 'p' 0x70.
bool named_pdf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' && (ext[2] | 0x20) == 'f';
}

struct TreeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void count_kids(QPDFObjectHandle node, int depth, std::set<QPDFObjGen>& on_path,
                std::uint64_t& pages) {
  if (depth > kMaxTreeDepth) throw TreeError("页面树嵌套过深");
  QPDFObjectHandle kids = node.getKey("/Kids");
  if (!kids.isArray()) return;
  const int n = kids.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle kid = kids.getArrayItem(i);
    if (!kid.isIndirect() || !kid.isDictionary()) continue;
    QPDFObjectHandle type = kid.getKey("/Type");
    if (!type.isName()) continue;
    if (type.getName() == "/Page") {
      ++pages;
    } else if (type.getName() == "/Pages") {
      if (!on_path.insert(kid.getObjGen()).second) throw TreeError("页面树存在循环引用");
      count_kids(kid, depth + 1, on_path, pages);
      // Leaving the node again keeps on_path to the current chain of ancestors, so a node listed
      // under two parents is counted twice rather than reported as a loop.
      on_path.erase(kid.getObjGen());
    }
  }
}

}  // namespace

std::expected<std::uint64_t, OcrError> pdf_page_count_from_bytes(std::string_view path,
                                                                 std::string_view bytes) {
  if (!named_pdf(path)) return 1;
  std::uint64_t pages = 0;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // qpdf does not copy this buffer, so `bytes` must outlive `pdf`.
    pdf.processMemoryFile(std::string(path).c_str(), bytes.data(), bytes.size());
    QPDFObjectHandle catalog = pdf.getTrailer().getKey("/Root");
    if (catalog.isDictionary()) {
      QPDFObjectHandle root = catalog.getKey("/Pages");
      if (root.isIndirect() && root.isDictionary()) {
        std::set<QPDFObjGen> on_path{root.getObjGen()};
        count_kids(root, 0, on_path, pages);
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        OcrError{OcrErrorKind::Failed, fmt::format("读取 PDF 原始页数失败：{}", e.what())});
  }
  // A missing or direct root node is skipped above without an error and ends here with zero.
  if (pages == 0) return std::unexpected(OcrError{OcrErrorKind::Failed, "PDF 不含可识别页面"});
  return pages;
}

std::expected<std::uint64_t, OcrError> read_pdf_page_count(std::string_view path) {
  // The read comes before the name check, so a missing image fails too instead of counting as one
  // page.
  auto bytes = read_file_bytes(std::filesystem::path(std::string(path)), Links::follow);
  if (!bytes)
    return std::unexpected(OcrError{
        OcrErrorKind::Failed, fmt::format("读取源文件页数失败：{}", bytes.error().message())});
  return pdf_page_count_from_bytes(path, *bytes);
}

}  // namespace kovrin::app
