#include <benchmark/benchmark.h>

#include <random>

#include "ov-core/correction/word_diff.h"

namespace {

// Two 2,000-word texts that differ from their first word on: every 25th word
// replaced, a few words dropped and inserted, so the whole table is needed.
void BM_WordDiff(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 300; ++i) vocabulary.push_back("word" + std::to_string(i));
  std::string a;
  std::string b;
  for (int i = 0; i < 2000; ++i) {
    const std::string w = vocabulary[std::uniform_int_distribution<size_t>(0, vocabulary.size() - 1)(rng)];
    a += w + " ";
    if (i % 25 == 0) {
      b += "fixed" + std::to_string(i) + " ";
    } else if (i % 97 == 0) {
      b += w + " extra ";
    } else if (i % 101 != 0) {
      b += w + " ";
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::correction::word_diff(a, b));
}
BENCHMARK(BM_WordDiff)->Unit(benchmark::kMillisecond);

}  // namespace
