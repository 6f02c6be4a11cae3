// The Word picture benchmark's driver (bench/word_import_bench.sh): imports one .docx into a
// library folder the way the `import_word_extract` command does, without AI and without an
// open index, and prints the wall time and what it staged.
//
//   kovrin_word_import_bench LIB doc.docx   → "candidates 1 snapshot 9990 files 3.21 s"
#include "app/import_word/word_import.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/import_pipeline/text_staging.hpp"

namespace {

// The window that receives nothing.
class NoWindow final : public kovrin::app::AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const kovrin::json::Value&) override {
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kovrin::app;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kovrin_word_import_bench LIB DOC.docx\n");
    return 2;
  }
  SearchState search;
  NoWindow window;
  const auto start = std::chrono::steady_clock::now();
  auto staged = import_word_document(argv[1], argv[2], std::nullopt, std::nullopt, std::nullopt,
                                     search, window, staging_steps());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!staged) {
    std::fprintf(stderr, "%s\n", fmt_app_error(staged.error()).c_str());
    return 1;
  }
  std::size_t files = 0;
  std::error_code ec;
  for (const auto& e :
       fs::recursive_directory_iterator(fs::path(argv[1]) / ".pending-import/.snapshots", ec))
    files += e.is_regular_file() ? 1 : 0;
  std::printf("candidates %zu snapshot %zu files %.2f s\n", staged->size(), files, took.count());
  return 0;
}
