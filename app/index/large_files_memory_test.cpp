// On demand only (disabled in the test run): what a scan of a library of large questions holds
// at its peak, measured in a process of its own, stays within a bound that does not grow with
// the library: the files read ahead of the writer and the files of a write batch are bounded by
// their bytes, and the words of a long text are cut a piece at a time.
//
//   build/bin/kovrin_app_index_tests --gtest_also_run_disabled_tests
//       --gtest_filter='LargeFilesMemory.*'   (one command line)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/index/build.hpp"
#include "app/index/queries.hpp"
#include "app/index/testing/large_questions.hpp"
#include "base/testing/resident_set.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testutil::LargeShape;

constexpr int kFiles = 30;
constexpr std::size_t kQuestionBytes = std::size_t{900} << 10;
// What the scan may add to the process at its peak: the index's page cache (64 MiB), the
// files read ahead and those of a write batch (16 MiB each), the rows the reading threads are
// making, and the full-text tables' pending rows. Without the bounds a scan of 30 such
// questions grew by 280 to 370 MiB, and more with every further question.
constexpr std::uint64_t kBoundMiB = 192;

TEST(LargeFilesMemory, DISABLED_AScanOfLargeQuestionsHoldsABoundedAmount) {
  if (kovrin::testing::in_rerun()) {
    // The child: the scan alone.
    kovrin::testing::report_peak_growth([] {
      auto built = build_index(std::getenv("KOVRIN_LARGE_LIBRARY"));
      ASSERT_TRUE(built.has_value()) << built.error();
      auto counts = index_counts(built->index);
      ASSERT_TRUE(counts.has_value());
      EXPECT_EQ(counts->questions, kFiles);
    });
    return;
  }
  for (LargeShape shape : {LargeShape::formulas, LargeShape::notes, LargeShape::prose}) {
    const char* name = testutil::large_shape_name(shape);
    SCOPED_TRACE(name);
    kovrin::testing::TempDir dir;
    const fs::path lib = dir.path() / "lib";
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = "big-" + std::to_string(i);
      kovrin::testing::write_file(lib / "items" / (id + ".q") / "source.kvq",
                                  testutil::large_question(id, shape, kQuestionBytes));
    }
    auto grown = kovrin::testing::peak_growth_in_child({{"KOVRIN_LARGE_LIBRARY", lib.string()}});
    ASSERT_TRUE(grown.has_value()) << grown.error();
    std::printf("%s: the scan of %d questions grew the process by %llu MiB at its peak\n", name,
                kFiles, static_cast<unsigned long long>(*grown / 1024));
    EXPECT_LE(*grown / 1024, kBoundMiB);
  }
}

}  // namespace
}  // namespace kovrin::app
