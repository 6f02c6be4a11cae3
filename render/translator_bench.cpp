// Question translation speed beside the question lint over the same sources in the same
// process: the 10,000 questions of the lint benchmark's generated library (choice, fill-in and
// material questions in turn, each with its META block and solution). Both are one pass over
// the text; the target is a translation at most twice as slow as the lint. Also times the
// hostile inputs of the translator tests (deep nesting, 10 MB on one line), each of which must
// end within a second.
//   cmake --build build --target kovrin_render_bench && build/bin/kovrin_render_bench
// or bench/translate_bench.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render/testing/text.hpp"
#include "render/translator.hpp"
#include "src/lint.hpp"

namespace {

using namespace kovrin;
using render::testing::question;
using render::testing::repeat;

constexpr std::size_t kLibrarySize = 10000;

// The same texts as the generator of bench/lint_bench.sh.
std::vector<std::string> lint_bench_library() {
  struct Kind {
    const char* type;
    const char* answer;  // nullptr: no answer line
    const char* body;
  };
  const Kind kinds[] = {
      {"单选题", "[B]",
       "下列函数中，在区间 $(0,+\\infty)$ 上单调递增的是 \\paren\n"
       "\\begin{choices}\n\\item $y=-x$\n\\item* $y=x^2$\n\\item $y=\\frac{1}{x}$\n"
       "\\item $y=-x^2$\n\\end{choices}\n"},
      {"填空题", "[3, 4]",
       "已知直角三角形两直角边之和为 7，面积为 6，则两直角边分别为 \\fillin[3] 和 "
       "\\fillin[4]。\n"},
      {"解答题", nullptr,
       "已知数列 $\\{a_n\\}$ 满足 $a_1=1$，$a_{n+1}=2a_n+1$。\n"
       "\\begin{problem}\n求 $a_2, a_3$ 的值；\n\\end{problem}\n"
       "\\begin{problem}\n求数列的通项公式。\n\\end{problem}\n"},
  };
  std::vector<std::string> sources;
  sources.reserve(kLibrarySize);
  for (std::size_t i = 0; i < kLibrarySize; ++i) {
    char qid[16];
    std::snprintf(qid, sizeof qid, "q-%06zu", i);
    const Kind& k = kinds[i % 3];
    std::string text = "%%KOVRIN-META v=0.1\n%% id: " + std::string(qid) + "\n%% type: " + k.type +
                       "\n%% subject: 数学\n%% difficulty: 40\n%% tags: [函数, 数列]\n";
    if (k.answer != nullptr) text += "%% answer: " + std::string(k.answer) + "\n";
    text += "%%END-META\n\\begin{question}\n" + std::string(k.body) +
            "\\end{question}\n\\begin{solution}\n略。\n\\end{solution}\n";
    sources.push_back(std::move(text));
  }
  return sources;
}

const std::vector<std::string>& library() {
  static const std::vector<std::string> sources = lint_bench_library();
  return sources;
}

void BM_TranslateLibrary(benchmark::State& state) {
  const auto& sources = library();
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const std::string& s : sources) {
      auto q = render::translate_question_to_typst(s, false);
      if (!q) ++failures;
      benchmark::DoNotOptimize(q);
    }
  }
  if (failures > 0) state.SkipWithError("a generated question did not translate");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sources.size()));
}
BENCHMARK(BM_TranslateLibrary)->Unit(benchmark::kMillisecond);

void BM_LintLibrary(benchmark::State& state) {
  const auto& sources = library();
  for (auto _ : state) {
    // A fresh id map per pass, as one run of the lint over the library has.
    SeenIds seen;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto out = lint_question_source("items/q.q/source.kvq", sources[i], seen, false, false);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sources.size()));
}
BENCHMARK(BM_LintLibrary)->Unit(benchmark::kMillisecond);

void run_hostile(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    auto q = render::translate_question_to_typst(source, false);
    benchmark::DoNotOptimize(q);
  }
}

constexpr std::size_t kHuge = 100000;
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

void BM_HostileNestedBraces(benchmark::State& state) {
  static const std::string text = question(std::string(kHuge, '{'));
  static const std::string math =
      question("$" + std::string(kHuge, '{') + "x" + std::string(kHuge, '}') + "$");
  run_hostile(state, state.range(0) == 0 ? text : math);
}
BENCHMARK(BM_HostileNestedBraces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostileNestedFractions(benchmark::State& state) {
  static const std::string text = question(repeat("\\frac{", kHuge));
  static const std::string math =
      question("$" + repeat("\\frac{", kHuge) + "1" + repeat("}{2}", kHuge) + "$");
  run_hostile(state, state.range(0) == 0 ? text : math);
}
BENCHMARK(BM_HostileNestedFractions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostileNestedEmphasis(benchmark::State& state) {
  // Just inside the nesting bound, around a large body: the deepest slow case there is.
  const std::string source =
      question(repeat("\\emph{", 200) + std::string(static_cast<std::size_t>(state.range(0)), 'x') +
               std::string(200, '}'));
  run_hostile(state, source);
}
BENCHMARK(BM_HostileNestedEmphasis)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_HostileTenMegabyteLine(benchmark::State& state) {
  static const std::string piece =
      "已知 $x^2+\\frac{1}{2}\\ge \\sqrt{y}$，\\emph{求} \\textbf{a*b} \\paren[B] \\fillin[1] "
      "\\(z_{ij}\\) 50\\% ";
  static const std::string mixed =
      "\\begin{question}" + repeat(piece, kTenMiB / piece.size() + 1) + "\\end{question}";
  static const std::string dollar = question("$" + std::string(kTenMiB, 'x'));
  static const std::string delimiters = question(repeat("\\(", kTenMiB / 2));
  static const std::string questions =
      repeat("\\begin{question}", kTenMiB / 16) + "\\end{question}";
  const std::string* sources[] = {&mixed, &dollar, &delimiters, &questions};
  run_hostile(state, *sources[state.range(0)]);
}
BENCHMARK(BM_HostileTenMegabyteLine)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
