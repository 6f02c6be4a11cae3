// Test helpers of the handout module: question files and a library in a temporary folder
// with the render services of the program.
//
//   class MyTest : public kovrin::app::handout_testing::HandoutLibraryTest {};
//   TEST_F(MyTest, X) { add("q-1", handout_question("q-1")); index(); … }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/handout/handout_build.hpp"
#include "app/handout/handout_render_services.hpp"
#include "app/index/build.hpp"
#include "base/testing/temp_dir.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app::handout_testing {

inline constexpr std::uint64_t kNow = 1765000000;  // 20251206T054640Z

// A question file: a META block with `id` and the lines of `extra_meta`, a question holding
// `body` ("题面 <id>" when empty) and, unless `solution` is none, a solution holding it
// ("答：解 <id>" when empty).
inline std::string handout_question(std::string_view id, std::string_view extra_meta = "",
                                    std::string_view body = "",
                                    std::optional<std::string_view> solution = "") {
  std::string text = "%%KOVRIN-META v=0.1\n%% id: " + std::string(id) + "\n" +
                     std::string(extra_meta) + "%%END-META\n\\begin{question}\n" +
                     (body.empty() ? "题面 " + std::string(id) : std::string(body)) +
                     "\n\\end{question}\n";
  if (solution) {
    text += "\\begin{solution}\n" +
            (solution->empty() ? "答：解 " + std::string(id) : std::string(*solution)) +
            "\n\\end{solution}\n";
  }
  return text;
}

// A plan titled "函数", subject "数学".
inline HandoutPlan handout_plan(std::vector<HandoutBlock> blocks,
                                AnswerDisplay display = AnswerDisplay::Hidden) {
  HandoutPlan p;
  p.title = "函数";
  p.subject = "数学";
  p.answer_display = display;
  p.blocks = std::move(blocks);
  return p;
}

// A library in a temporary folder whose questions lie at `ch1/<id>/source.kvq`.
class HandoutLibraryTest : public ::testing::Test {
 protected:
  kovrin::testing::TempDir dir;
  HandoutRenderServices services = handout_render_services();
  std::filesystem::path root() const { return dir.path(); }

  void add(std::string_view id, const std::string& text) {
    kovrin::testing::write_file(root() / "ch1" / std::string(id) / "source.kvq", text);
  }
  void index() { ASSERT_TRUE(build_index(root())); }
};

}  // namespace kovrin::app::handout_testing
