#include "app/exam_render/exam_pipeline.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/exam/testing/exam_fixtures.hpp"
#include "app/exam_render/testing/render_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using exam_testing::error_text;
namespace fs = std::filesystem;
using render_testing::RenderLibrary;

class FakePlugins final : public PluginExports {
 public:
  std::function<std::expected<json::Value, AppError>(const json::Value&)> reply;
  int calls = 0;
  std::expected<json::Value, AppError> call(std::string_view name, const fs::path&,
                                            const json::Value& input) override {
    ++calls;
    EXPECT_EQ(name, "export.beforeRender");
    return reply(input);
  }
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.add_question("q-1", "第一题 $x+1$");
    lib_.add_question("q-2", "第二题");
    lib_.add_exam("exam-1", {{"一、选择 \\textbf{粗}", {{"q-1", 5}, {"q-2", 7}}}});
  }
  std::expected<ExamRenderResult, AppError> render(RenderOpts opts, PluginExports& plugins) {
    return render_exam_to_pdf(lib_.root(), std::nullopt, "exam-1", opts, 1700000000, plugins,
                              RenderEngine::xelatex);
  }
  testing::TempDir dir_;
  RenderLibrary lib_{dir_.path() / "lib"};
};

TEST_F(Pipeline, PayloadIsSortedAndTheHookSeesIt) {
  FakePlugins plugins;
  json::Value seen;
  plugins.reply = [&](const json::Value& in) -> std::expected<json::Value, AppError> {
    seen = in;
    return std::unexpected(known_code_error("E-PLUGIN-TRAP", "boom"));
  };
  // The host's error is the render's answer, as it is.
  const auto trapped = render({}, plugins);
  ASSERT_FALSE(trapped);
  EXPECT_EQ(debug_app_error(trapped.error()),
            debug_app_error(known_code_error("E-PLUGIN-TRAP", "boom")));
  EXPECT_EQ(fmt_app_error(trapped.error()), "E-PLUGIN-TRAP: boom");
  auto text = json::to_text(seen);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"examId":"exam-1","groups":[{"instruction":null,"items":[{"qid":"q-1","score":5,)"
      R"("spacingAfterMm":0},{"qid":"q-2","score":7,"spacingAfterMm":0}],"title":"一、选择 \\textbf{粗}"}]})");
}

TEST_F(Pipeline, MissingQuestionsFailOrBecomePlaceholders) {
  lib_.add_exam("exam-1", {{"一", {{"q-1", 5}, {"q-9", 7}, {"q-8", 1}}}});
  PassThroughPlugins pass;
  EXPECT_EQ(error_text(render({}, pass)),
            "[E_CMD_MISSING_QID] qid q-9 在题库中不存在(开启 allowMissing 可跳过)");
  // With placeholders allowed, the render goes on; a plug-in adding an unknown id is named so.
  FakePlugins plugins;
  plugins.reply = [](const json::Value& in) -> std::expected<json::Value, AppError> {
    json::Value out = in;
    out.find("groups")->as_array()[0].find("items")->as_array().push_back(
        json::Object{{"qid", "q-new"}, {"score", 1}, {"spacingAfterMm", 0}});
    return out;
  };
  RenderOpts opts;
  lib_.add_exam("exam-1", {{"一", {{"q-1", 5}}}});
  EXPECT_EQ(error_text(render(opts, plugins)),
            "[E_CMD_MISSING_QID] qid q-new 在题库中不存在(开启 allowMissing 可跳过)");
}

TEST_F(Pipeline, VariantOverrideAndHookShapesAreChecked) {
  PassThroughPlugins pass;
  RenderOpts opts;
  opts.variant_override = "nope";
  EXPECT_TRUE(error_text(render(opts, pass)).starts_with("[E_CMD_PARSE] variant 值无效: nope"));
  FakePlugins plugins;
  for (const char* bad : {R"({"examId":"x"})", R"({"groups":{"a":1}})", R"([1,2])"}) {
    plugins.reply = [&](const json::Value&) -> std::expected<json::Value, AppError> {
      return *json::parse(bad);
    };
    EXPECT_TRUE(
        fmt_app_error(render({}, plugins).error())
            .starts_with("E-PLUGIN-TRAP: export.beforeRender 钩子返回值缺少合法的 groups 数组："))
        << bad;
  }
}

// The hook's limits at their boundaries: 500 groups and 5000 items pass the limit checks
// (whatever the plan check says afterwards), one more is refused by the limit.
TEST_F(Pipeline, HookLimitsHoldAtTheirBoundaries) {
  auto index = open_library_index(lib_.root());
  ASSERT_TRUE(index);
  auto groups_of = [](std::size_t groups, std::size_t items_per_group) {
    json::Array gs;
    for (std::size_t g = 0; g < groups; ++g) {
      json::Array items;
      for (std::size_t i = 0; i < items_per_group; ++i)
        items.push_back(json::Object{{"qid", "q-1"}, {"score", 1}, {"spacingAfterMm", 0}});
      gs.push_back(json::Object{{"title", "t"}, {"items", std::move(items)}});
    }
    return json::Value(json::Object{{"groups", std::move(gs)}});
  };
  struct Case {
    std::size_t groups, per_group;
    const char* refusal;  // null: not refused by a limit
  };
  for (const Case c :
       {Case{500, 1, nullptr}, Case{501, 1, "分组数量 501 超出上限 500"}, Case{10, 500, nullptr},
        Case{1, 5001, "题目总数 5001 超出上限 5000"}, Case{501, 10, "分组数量 501 超出上限 500"}}) {
    ExamPlan plan;
    std::vector<ResolvedQuestion> resolved{{"q-1", 1, lib_.root() / "questions/q-1/source.kvq"}};
    auto r = apply_before_render_result(groups_of(c.groups, c.per_group), plan, resolved, *index,
                                        lib_.root(), false);
    const std::string text = r ? "" : fmt_app_error(r.error());
    if (c.refusal == nullptr) {
      EXPECT_EQ(text.find("超出上限"), std::string::npos) << c.groups << "x" << c.per_group << text;
    } else {
      EXPECT_EQ(text, std::string("E-PLUGIN-TRAP: export.beforeRender 钩子返回的") + c.refusal);
    }
  }
}

TEST_F(Pipeline, ChangedScoresEscapeTitlesAndRecomputeTheTotal) {
  auto index = open_library_index(lib_.root());
  ASSERT_TRUE(index);
  auto manifest = load_exam_manifest(lib_.root(), "exam-1");
  ASSERT_TRUE(manifest);
  manifest->plan.groups[0].instruction = "每题 5 分 & 共 $12$";
  auto plan = exam_plan_from_wire(manifest->plan);
  ASSERT_TRUE(plan) << fmt_app_error(plan.error());
  std::vector<ResolvedQuestion> resolved{{"q-1", 5, fs::path("/a")}, {"q-2", 7, fs::path("/b")}};
  json::Value changed = before_render_payload("exam-1", *plan);
  changed.find("groups")->as_array()[0].find("items")->as_array()[1].set("score", 9);
  ASSERT_FALSE(json_values_equal(changed, before_render_payload("exam-1", *plan)));
  auto ok = apply_before_render_result(changed, *plan, resolved, *index, lib_.root(), false);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(plan->total_score, 14);
  EXPECT_EQ(plan->groups[0].title, "一、选择 \\textbackslash{}textbf\\{粗\\}");
  EXPECT_EQ(plan->groups[0].instruction, "每题 5 分 \\& 共 \\$12\\$");
  // Known ids keep their resolution without another lookup.
  EXPECT_EQ(resolved[1].source_path, fs::path("/b"));
  EXPECT_EQ(resolved[1].score, 9);
}

TEST(JsonEquality, ObjectsAreUnorderedArraysAreNot) {
  auto eq = [](const char* a, const char* b) {
    return json_values_equal(*json::parse(a), *json::parse(b));
  };
  EXPECT_TRUE(eq(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(eq(R"({"b":[2,1]})", R"({"b":[1,2]})"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":null})"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1.0})"));
}

// The payload is built with signed scores; a plug-in's answer read back from text holds them
// unsigned. Equal numbers are equal whichever integer kind holds them.
TEST(JsonEquality, IntegersCompareByValueAcrossTheirKinds) {
  const struct {
    json::Value a, b;
    bool equal;
  } cases[] = {
      {json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}), true},
      {json::Value(std::uint64_t{0}), json::Value(std::int64_t{0}), true},
      {json::Value(std::int64_t{-1}), json::Value(std::uint64_t{18446744073709551615u}), false},
      {json::Value(std::int64_t{5}), json::Value(std::uint64_t{6}), false},
      {json::Value(std::int64_t{5}), json::Value(5.0), false},
      {json::Value(std::int64_t{5}), json::Value("5"), false},
      {json::Value(json::Array{std::int64_t{5}}), json::Value(json::Array{std::uint64_t{5}}), true},
      {json::Value(json::Object{{"score", std::int64_t{7}}}),
       json::Value(json::Object{{"score", std::uint64_t{7}}}), true},
      {json::Value(json::Array{}), json::Value(json::Object{}), false},
      {json::Value(nullptr), json::Value(json::Object{}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal)
        << *json::to_text(c.a) << " " << *json::to_text(c.b);
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal)
        << *json::to_text(c.b) << " " << *json::to_text(c.a);
  }
}

TEST_F(Pipeline, AHookThatReturnsItsInputReadBackFromTextChangesNothing) {
  auto plan = exam_plan_from_wire(load_exam_manifest(lib_.root(), "exam-1")->plan);
  ASSERT_TRUE(plan) << fmt_app_error(plan.error());
  const json::Value payload = before_render_payload("exam-1", *plan);
  const json::Value reread = *json::parse(*json::to_text(payload));
  EXPECT_EQ(reread.find("groups")->as_array()[0].find("items")->as_array()[0].find("score")->kind(),
            json::ValueKind::unsigned_integer);
  EXPECT_TRUE(json_values_equal(reread, payload));
}

TEST(Tidy, KeepsOrDeletesTheIntermediates) {
  testing::TempDir dir;
  for (const char* ext : {".tex", ".log", ".aux", ".out", ".pdf"})
    testing::write_file(dir.path() / (std::string("exam-S") + ext), "x");
  EXPECT_EQ(tidy_xelatex_intermediates(dir.path(), "S", true), dir.path().string() + "/exam-S.log");
  EXPECT_TRUE(fs::exists(dir.path() / "exam-S.tex"));
  EXPECT_EQ(tidy_xelatex_intermediates(dir.path(), "S", false), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "exam-S.tex"));
  EXPECT_FALSE(fs::exists(dir.path() / "exam-S.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "exam-S.aux"));
  EXPECT_FALSE(fs::exists(dir.path() / "exam-S.out"));
  EXPECT_TRUE(fs::exists(dir.path() / "exam-S.pdf"));
}

}  // namespace
}  // namespace kovrin::app
