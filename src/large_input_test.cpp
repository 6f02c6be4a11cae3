// Large and deeply nested question files: the environment search, the lint and the migration
// must give the same results as on small files, in time that grows with the size of the file.
// The inputs are a few megabytes, where work that starts again from each position takes
// minutes; the time bound is only a generous sanity check, far above what the work needs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "src/answer_projection.hpp"
#include "src/lint.hpp"
#include "src/migrate.hpp"
#include "src/parser.hpp"

namespace kovrin {
namespace {

constexpr auto kSanityBound = std::chrono::seconds(30);

// Runs `f` and fails the test when it took longer than the sanity bound.
template <typename F>
auto within_bound(const char* what, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto result = f();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, kSanityBound) << what;
  return result;
}

// The environment search as the format defines it, written the plain way: from each position,
// the next opening and the next closing marker are searched for again.
std::optional<EnvSpan> reference_find_environment(std::string_view text, std::string_view name) {
  const std::string open = "\\begin{" + std::string(name) + "}";
  const std::string close = "\\end{" + std::string(name) + "}";
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t depth = 1;
  std::size_t pos = begin + open.size();
  while (true) {
    const std::size_t next_open = text.find(open, pos);
    const std::size_t next_close = text.find(close, pos);
    if (next_close == std::string_view::npos) return std::nullopt;
    if (next_open < next_close) {
      ++depth;
      pos = next_open + open.size();
    } else if (depth == 1) {
      return EnvSpan{begin, begin + open.size(), next_close};
    } else {
      --depth;
      pos = next_close + close.size();
    }
  }
}

TEST(LargeInput, EnvironmentSearchAgreesWithTheReferenceOnRandomNestings) {
  // Pieces that overlap in every way the markers can: other names, prefixes of the name,
  // markers cut short, stray closings.
  const std::vector<std::string> pieces = {"\\begin{x}", "\\end{x}",  "\\begin{xy}", "\\end{xy}",
                                           "\\begin{y}", "\\end{y}",  "\\begin{",    "\\end{",
                                           "{x}",        "x",         "\\",          "\n",
                                           "\\begin{x",  "\\end{x\\", "}",           "题"};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    for (std::string_view name : {"x", "xy", "y"})
      ASSERT_EQ(find_environment(text, name), reference_find_environment(text, name))
          << name << " in " << text;
  }
}

// The markers of one name as find_environment pairs them, found the plain way: from each
// outermost "\begin", find_environment on the rest of the text.
EnvironmentMarkers reference_markers(std::string_view text, const std::string& name) {
  const std::string open = "\\begin{" + name + "}";
  const std::string close = "\\end{" + name + "}";
  EnvironmentMarkers m;
  m.name = name;
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1))
    ++m.begins;
  for (std::size_t at = text.find(close); at != std::string_view::npos;
       at = text.find(close, at + 1))
    ++m.ends;
  std::size_t pos = 0;
  while (!m.unpaired) {
    const std::size_t b = text.find(open, pos);
    const std::size_t e = text.find(close, pos);
    if (e < b) {
      m.unpaired = e;
    } else if (b == std::string_view::npos) {
      break;
    } else if (auto span = find_environment(text.substr(b), name)) {
      pos = b + span->body_end + close.size();
    } else {
      m.unpaired = b;
    }
  }
  return m;
}

TEST(LargeInput, EnvironmentMarkersPairAsTheEnvironmentSearchOnRandomNestings) {
  const std::vector<std::string> pieces = {"\\begin{x}", "\\end{x}",  "\\begin{xy}", "\\end{xy}",
                                           "\\begin{y}", "\\end{y}",  "\\begin{",    "\\end{",
                                           "{x}",        "x",         "\\",          "\n",
                                           "\\begin{x",  "\\end{x\\", "}",           "题"};
  std::mt19937 rng(20260611);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    const std::vector<EnvironmentMarkers> got = environment_markers(text);
    for (const std::string name : {"x", "xy", "y"}) {
      const EnvironmentMarkers want = reference_markers(text, name);
      const auto it = std::find_if(got.begin(), got.end(),
                                   [&](const EnvironmentMarkers& m) { return m.name == name; });
      if (it == got.end()) {
        ASSERT_EQ(want.begins + want.ends, 0u) << name << " in " << text;
      } else {
        ASSERT_EQ(*it, want) << name << " in " << text;
      }
    }
  }
}

TEST(LargeInput, ManyEnvironmentNamesLeftOpenArePairedInOnePass) {
  constexpr std::size_t kCount = 200'000;  // about 3 MB, each name opened once and never closed
  std::string text;
  for (std::size_t k = 0; k < kCount; ++k) text += fmt::format("\\begin{{e{}}}\n", k);
  const auto markers = within_bound("markers", [&] { return environment_markers(text); });
  ASSERT_EQ(markers.size(), kCount);
  EXPECT_EQ(markers.back().name, fmt::format("e{}", kCount - 1));
  EXPECT_EQ(markers.back().unpaired, text.rfind("\\begin{"));
  const auto issues = within_bound("lint", [&] { return lint_question_snippet(text); });
  ASSERT_FALSE(issues.empty());
}

std::string deep_choices(std::size_t depth) {
  std::string text =
      "%%KOVRIN-META v=0.1\n%% id: deep\n%% type: 单选题\n%% subject: 数学\n"
      "%% answer: [A]\n%%END-META\n\\begin{question}\n题干\n";
  for (std::size_t k = 0; k < depth; ++k) text += "\\begin{choices}\n\\item* 选项\n";
  for (std::size_t k = 0; k < depth; ++k) text += "\\end{choices}\n";
  text += "\\end{question}\n";
  return text;
}

TEST(LargeInput, DeeplyNestedChoicesAreFoundWholeAndLinted) {
  constexpr std::size_t kDepth = 150'000;  // about 5 MB
  const std::string text = deep_choices(kDepth);
  const auto span = within_bound("find", [&] { return find_environment(text, "choices"); });
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->begin, text.find("\\begin{choices}"));
  EXPECT_EQ(span->body_end, text.rfind("\\end{choices}"));

  const auto issues = within_bound("lint", [&] { return lint_question_snippet(text); });
  const std::string want = fmt::format("单选/选择题须恰好 1 个 \\item*，实际 {} 个", kDepth);
  const auto hit = std::find_if(issues.begin(), issues.end(),
                                [&](const LintIssue& i) { return i.message == want; });
  ASSERT_NE(hit, issues.end());
  EXPECT_EQ(hit->line, 7u);  // the line of "\begin{question}"
}

TEST(LargeInput, DeeplyNestedChoicesAreProjectedInOneSweep) {
  constexpr std::size_t kDepth = 150'000;  // about 5 MB
  const auto projected =
      within_bound("project", [&] { return project_answers(deep_choices(kDepth)); });
  ASSERT_TRUE(projected.has_value()) << projected.error();
  ASSERT_EQ(projected->blocks.size(), kDepth);
  EXPECT_EQ(projected->blocks.back(), (AnswerBlock{"答案", "A"}));
}

TEST(LargeInput, ManyIntervalBlanksAreReadOnceByTheLintAndTheProjection) {
  constexpr std::size_t kBlanks = 100'000;  // about 2 MB
  std::string answers;
  std::string body;
  for (std::size_t k = 0; k < kBlanks; ++k) {
    answers += fmt::format("{}\"$[{},{})$\"", k == 0 ? "" : ", ", k, k + 1);
    body += fmt::format("\\fillin[$[{},{})$] ", k, k + 1);
  }
  const std::string text =
      "%%KOVRIN-META v=0.1\n%% id: many-blanks\n%% type: 填空题\n%% subject: 数学\n"
      "%% answer: [" +
      answers + "]\n%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n";
  const auto issues = within_bound("lint", [&] { return lint_question_snippet(text); });
  EXPECT_TRUE(issues.empty()) << issues.front().rule << " " << issues.front().message;
  const auto projected = within_bound("project", [&] { return project_answers(text); });
  ASSERT_TRUE(projected.has_value()) << projected.error();
  ASSERT_EQ(projected->blocks.size(), kBlanks);
  EXPECT_EQ(projected->blocks.back().body, fmt::format("$[{},{})$", kBlanks - 1, kBlanks));
}

TEST(LargeInput, ManyTopLevelEnvironmentsGiveOneFindingEachOnItsLine) {
  constexpr std::size_t kCount = 200'000;  // about 3.4 MB
  std::string text =
      "%%KOVRIN-META v=0.1\n%% id: many\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{question}\n题干\n\\end{question}\n";
  constexpr std::uint32_t kFirstLine = 9;
  for (std::size_t k = 0; k < kCount; ++k) text += "\\begin{x}\\end{x}\n";

  const auto issues = within_bound("lint", [&] { return lint_question_snippet(text); });
  std::vector<std::uint32_t> lines;
  for (const LintIssue& i : issues)
    if (i.rule == "V-STRUCT") {
      EXPECT_EQ(i.message, "顶层不允许出现 \\begin{x}，仅允许 question/solution（其余需嵌套其内）");
      lines.push_back(i.line.value_or(0));
    }
  ASSERT_EQ(lines.size(), kCount);
  for (std::size_t k = 0; k < kCount; ++k) ASSERT_EQ(lines[k], kFirstLine + k) << k;
}

TEST(LargeInput, DeeplyNestedEnumerateMigratesItsOuterList) {
  constexpr std::size_t kDepth = 150'000;  // about 5 MB
  const std::string head = "%%KOVRIN-META v=0.1\n%% id: deep\n%%END-META\n\\begin{question}\n";
  std::string inner;  // the lists inside the outer one, which stay as they are
  for (std::size_t k = 1; k < kDepth; ++k) inner += "\\begin{enumerate}\n\\item 判断 \\paren\n";
  for (std::size_t k = 1; k < kDepth; ++k) inner += "\\end{enumerate}\n";
  const std::string text = head + "\\begin{enumerate}\n\\item 判断 \\paren\n" + inner +
                           "\\end{enumerate}\n\\end{question}\n";

  const auto m = within_bound("migrate", [&] { return migrate_question_source("a.kvq", text); });
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_TRUE(m->has_value());
  inner.pop_back();  // the trimmed item ends without its last line feed
  EXPECT_EQ((*m)->text, head + "\\begin{problem}\n判断 \\paren\n" + inner +
                            "\n\\end{problem}\n\n\\end{question}\n");
  EXPECT_EQ((*m)->notes, std::vector<std::string>{"改写 enumerate→problem（1 个小问）"});
}

}  // namespace
}  // namespace kovrin
