// Load time and throughput of the word segmenter.
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
// bench/segmenter_bench.sh runs these beside python3-jieba on the same corpus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/index/segmenter.hpp"
#include "app/index/segmenter_internal.hpp"
#include "app/index/testdata/segmenter_corpus.hpp"
#include "base/text.hpp"

namespace {

// A question-like text: Chinese prose with punctuation, formulas, Latin words and numbers.
std::string sample_text() {
  const std::string paragraph =
      "已知函数f(x)=x²-2x+3，求f(x)在区间[0,3]上的最大值和最小值。"
      "如图所示，在△ABC中，∠C=90°，AC=3，BC=4，求AB的长。"
      "将一定质量的铁粉加入到硫酸铜溶液中，充分反应后过滤，得到滤渣和滤液。"
      "牛顿第二定律指出，物体加速度的大小跟作用力成正比，跟物体的质量成反比。"
      "欧阳子涵同学在2023-2024学年期中考试中取得了98.5分，增长了12.5%。"
      "阅读下面的文言文，完成10～13题。小明硕士毕业于中国科学院计算所。\n";
  std::string text;
  while (text.size() < 64 * 1024) text += paragraph;
  return text;
}

// The inputs of the jieba-checked corpus (the texts python3-jieba is timed on as well).
const std::vector<std::string>& corpus_texts() {
  static const std::vector<std::string> texts = [] {
    auto lines = kovrin::app::testdata::read_segmenter_corpus(
        std::string(KOVRIN_SOURCE_DIR "/") + kovrin::app::testdata::kSegmenterCorpusPath);
    if (!lines) {
      std::fprintf(stderr, "%s\n", lines.error().c_str());
      std::exit(1);
    }
    std::vector<std::string> out;
    for (auto& l : *lines) out.push_back(std::move(l.input));
    return out;
  }();
  return texts;
}

// The first load of the built-in data in this process, blob pages not yet touched; only
// meaningful when run alone: --benchmark_filter='^BM_FirstLoad/'.
void BM_FirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    kovrin::app::internal::SegmenterCell cell;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(&cell.get());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_FirstLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first segmentation in this process: the load and one cut of a question's text, which
// touches the dictionary pages it needs for the first time; only meaningful when run alone:
// --benchmark_filter='^BM_FirstCut/'.
void BM_FirstCut(benchmark::State& state) {
  const std::string text =
      "已知函数f(x)=x²-2x+3，求f(x)在区间[0,3]上的最大值和最小值。"
      "牛顿第二定律指出，物体加速度的大小跟作用力成正比，跟物体的质量成反比。";
  for (auto _ : state) {
    kovrin::app::internal::SegmenterCell cell;
    const auto start = std::chrono::steady_clock::now();
    auto tokens = cell.get().cut_for_search(text);
    benchmark::DoNotOptimize(tokens);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_FirstCut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A load as the process makes it (the header checked), and one with every table checked.
void BM_Load(benchmark::State& state) {
  using kovrin::app::internal::Segmenter;
  const auto check = state.range(0) ? Segmenter::Check::kFull : Segmenter::Check::kHeader;
  for (auto _ : state) {
    auto seg = Segmenter::from_blob(kovrin::app::internal::segmenter_blob(), check);
    benchmark::DoNotOptimize(seg);
  }
}
BENCHMARK(BM_Load)->ArgName("full_check")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TokenizeForIndex(benchmark::State& state) {
  const std::string text = sample_text();
  kovrin::app::warm_word_segmenter();
  for (auto _ : state) {
    auto out = kovrin::app::tokenize_for_index(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kovrin::utf8_char_count(text)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeForIndex)->Unit(benchmark::kMillisecond);

// Every corpus text through tokenize_for_index, one call per text as the index makes them.
void BM_TokenizeCorpus(benchmark::State& state) {
  const auto& texts = corpus_texts();
  std::size_t bytes = 0;
  std::size_t chars = 0;
  for (const auto& t : texts) {
    bytes += t.size();
    chars += kovrin::utf8_char_count(t);
  }
  kovrin::app::warm_word_segmenter();
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto out = kovrin::app::tokenize_for_index(t);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["chars"] = static_cast<double>(chars);
  state.counters["chars/s"] = benchmark::Counter(static_cast<double>(state.iterations() * chars),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
