// On demand only (disabled in the test run): what the import of a pack of large questions holds
// at its peak, measured in a process of its own, stays near what the pack's held sources take:
// a batch of new questions is bounded by the bytes of their text, a held source is let go once
// read, and the words of a long text are cut a piece at a time.
//
//   build/bin/kovrin_app_import_pack_tests --gtest_also_run_disabled_tests
//       --gtest_filter='LargePackMemory.*'   (one command line)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/import_pack/pack_import.hpp"
#include "app/index/build.hpp"
#include "app/index/testing/large_questions.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/library_file_ops_default.hpp"
#include "app/library/pack_export.hpp"
#include "base/testing/resident_set.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testutil::LargeShape;

constexpr int kQuestions = 60;
constexpr std::size_t kQuestionBytes = std::size_t{900} << 10;
// What the import may add to the process at its peak beyond its held sources (the questions'
// text, here 53 MiB of the 256 MiB it may hold): the index's page cache (64 MiB), a batch of
// 8 MiB of text with the rows its flush makes, the rows being made on the flush's threads, and
// the full-text tables' pending rows. Without the bounds such a pack grew the process by 0.9 to
// 1.2 GiB, and by more with every further question.
constexpr std::uint64_t kBoundBeyondSourcesMiB = 192;

TEST(LargePackMemory, DISABLED_AnImportOfLargeQuestionsHoldsLittleBeyondItsSources) {
  if (kovrin::testing::in_rerun()) {
    // The child: the import alone, into an empty library.
    const fs::path lib = std::getenv("KOVRIN_LARGE_LIBRARY");
    auto built = build_index(lib);
    ASSERT_TRUE(built.has_value()) << built.error();
    kovrin::testing::report_peak_growth([&] {
      auto r = import_pack_archive(lib, std::getenv("KOVRIN_LARGE_PACK"), built->index);
      ASSERT_TRUE(r.has_value()) << fmt_app_error(r.error());
      EXPECT_EQ(r->imported.size(), static_cast<std::size_t>(kQuestions));
      EXPECT_TRUE(r->failed.empty()) << serialize_pack_import_result(*r);
    });
    return;
  }
  for (LargeShape shape : {LargeShape::formulas, LargeShape::notes, LargeShape::prose}) {
    const char* name = testutil::large_shape_name(shape);
    SCOPED_TRACE(name);
    kovrin::testing::TempDir dir;
    auto src = create_library_at(dir.path().string(), "src", "数学", "高中", false);
    auto dst = create_library_at(dir.path().string(), "dst", "数学", "高中", false);
    ASSERT_TRUE(src.has_value() && dst.has_value());
    std::uint64_t sources = 0;
    for (int i = 0; i < kQuestions; ++i) {
      const std::string id = "big-" + std::to_string(i);
      const std::string text = testutil::large_question(id, shape, kQuestionBytes);
      sources += text.size();
      kovrin::testing::write_file(fs::path(src->path) / "items" / (id + ".q") / "source.kvq", text);
    }
    const fs::path pack = dir.path() / "large.kvpack";
    auto exported = export_library_zip(src->path, std::nullopt, pack, default_library_file_ops());
    ASSERT_TRUE(exported.has_value()) << exported.error();
    auto grown = kovrin::testing::peak_growth_in_child(
        {{"KOVRIN_LARGE_LIBRARY", dst->path}, {"KOVRIN_LARGE_PACK", pack.string()}});
    ASSERT_TRUE(grown.has_value()) << grown.error();
    const std::uint64_t sources_mib = sources >> 20;
    std::printf("%s: the import of %d questions (%llu MiB) grew the process by %llu MiB\n", name,
                kQuestions, static_cast<unsigned long long>(sources_mib),
                static_cast<unsigned long long>(*grown / 1024));
    EXPECT_LE(*grown / 1024, sources_mib + kBoundBeyondSourcesMiB);
  }
}

}  // namespace
}  // namespace kovrin::app
