/*
 * Feeds whole names to conflict_copy_base_name and compares the base name it returns, or its
 * refusal, with the expected one. The rows cover letter case, white space around the note, Chinese
 * notes and names without a usable note.
 */
#include "app/cloud_sync/conflict_copy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kovrin::app {
namespace {

struct Case {
  std::string text;
  // Empty when the text must not count as a conflict copy.
  std::optional<std::string> base;
};

TEST(ConflictCopyBaseName, Table) {
  const Case cases[] = {
      {"q1 (Alice's conflicted copy 2024-05-01)", "q1"},
      {"q1 (Conflicted Copy)", "q1"},
      {"q1 (CASE CONFLICT)", "q1"},
      {"q1 (conflict 2)", "q1"},
      {"题目 (冲突副本)", "题目"},
      {"题目（旧）(冲突)", "题目（旧）"},
      {"q1 (conflicted copy)  \n", "q1"},
      {"q1(conflict)", "q1"},
      {"a (x) (conflict)", "a (x)"},
      {"(conflicted copy)", std::nullopt},
      {"   (conflict)", std::nullopt},
      {"q1 (copy)", std::nullopt},
      {"q1 (conflict) x", std::nullopt},
      {"q1 conflict)", std::nullopt},
      {"q1", std::nullopt},
      {"", std::nullopt},
      {"q1 (conf) (lict)", std::nullopt},
      {"abc (Conflicted Copy 2024-05-01)", "abc"},
      {"abc  (conflict) ", "abc"},
      {"题目\u3000(冲突副本)\u3000", "题目"},
      {" 题目 (冲突)", " 题目"},
      {"abc (1)", std::nullopt},
      {"abc (conflict", std::nullopt},
  };
  // Only the last note counts: "a (x) (conflict)" keeps "a (x)", while "q1 (conf) (lict)" is
  // judged by "lict" alone and refused.
  for (const Case& c : cases) EXPECT_EQ(conflict_copy_base_name(c.text), c.base) << c.text;
}

}  // namespace
}  // namespace kovrin::app
