/*
 * Checks the validation of fallback-model lists: which entry and which fault is reported first,
 * and what is trimmed or kept on success.
 */
#include "app/ai/fallback_model.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

FallbackModel model(std::string m, ProviderKind kind = ProviderKind::open_ai,
                    std::string name = "") {
  return {{kind, std::move(name)}, std::move(m)};
}

// The first case has two blank models and reports only entry 2. The second has both faults in one
// entry, which shows that the provider name is checked before the model.
TEST(FallbackModels, FirstFailingEntryIsReportedWithItsPosition) {
  struct Case {
    std::vector<FallbackModel> in;
    std::string error;
  } cases[] = {
      {{model("gpt"), model("   "), model("")}, "第 2 条：备用模型的模型名不能为空"},
      {{model("", ProviderKind::custom, " \u3000 ")},
       "第 1 条：备用模型的自定义服务商名称不能为空"},
      {{model("m"), model("m", ProviderKind::custom, "")},
       "第 2 条：备用模型的自定义服务商名称不能为空"},
  };
  for (const Case& c : cases) {
    auto r = map_fallback_model_entries(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FallbackModels, ModelsTrimmedCustomNamesKept) {
  // The ideographic space U+3000 is trimmed from a model like a tab, while " mine " keeps its
  // spaces.
  auto r =
      map_fallback_model_entries({model(" deepseek-chat ", ProviderKind::deep_seek),
                                  model("\tm1\u3000", ProviderKind::custom, " mine "), model("x")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            (std::vector<FallbackModel>{model("deepseek-chat", ProviderKind::deep_seek),
                                        model("m1", ProviderKind::custom, " mine "), model("x")}));
  EXPECT_TRUE(map_fallback_model_entries({}).value().empty());
}

}  // namespace
}  // namespace kovrin::app
