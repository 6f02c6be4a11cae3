// Load time and throughput of the word segmenter.
//   cmake --build build --target kovrin_app_bench && build/bin/kovrin_app_bench
#include <benchmark/benchmark.h>

#include <string>

#include "app/index/segmenter.hpp"
#include "app/index/segmenter_internal.hpp"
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

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    auto seg = kovrin::app::internal::Segmenter::from_blob(kovrin::app::internal::segmenter_blob());
    benchmark::DoNotOptimize(seg);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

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

}  // namespace
