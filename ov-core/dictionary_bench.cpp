#include <benchmark/benchmark.h>

#include <random>

#include "ov-core/dictionary.h"

namespace {

using ov::core::config::DictionaryEntry;
using ov::core::config::MatchMode;

std::string make_word(std::mt19937& rng) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const int n = std::uniform_int_distribution<int>(2, 9)(rng);
  std::string w;
  for (int i = 0; i < n; ++i) w += letters[std::uniform_int_distribution<size_t>(0, 25)(rng)];
  return w;
}

struct Fixture {
  std::vector<DictionaryEntry> entries;
  std::string transcript;
};

// 1,000 entries (word, smart and exact in turn) of one to three made-up words,
// and a 2,000-word transcript over a 400-word vocabulary in which about one
// word in forty starts the phrase of some entry.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 400; ++i) vocabulary.push_back(make_word(rng));
    std::vector<std::string> phrases;
    for (int i = 0; i < 1000; ++i) {
      std::string phrase = make_word(rng);
      const int extra = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int k = 0; k < extra; ++k) phrase += " " + make_word(rng);
      const MatchMode mode = i % 3 == 0 ? MatchMode::Word : i % 3 == 1 ? MatchMode::Smart : MatchMode::Exact;
      out.entries.push_back({"e" + std::to_string(i), phrase, "Fixed " + std::to_string(i), i % 7 == 0, mode});
      phrases.push_back(phrase);
    }
    int words = 0;
    while (words < 2000) {
      if (!out.transcript.empty()) out.transcript += std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? ", " : " ";
      if (std::uniform_int_distribution<int>(0, 39)(rng) == 0) {
        out.transcript += phrases[std::uniform_int_distribution<size_t>(0, phrases.size() - 1)(rng)];
      } else {
        out.transcript += vocabulary[std::uniform_int_distribution<size_t>(0, vocabulary.size() - 1)(rng)];
      }
      ++words;
    }
    return out;
  }();
  return f;
}

void BM_ApplyDictionary(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::dictionary::apply_dictionary(f.entries, f.transcript));
}
BENCHMARK(BM_ApplyDictionary)->Unit(benchmark::kMillisecond);

void BM_CompileDictionary(benchmark::State& state) {
  const auto entries = ov::core::dictionary::effective_dictionary_entries(fixture().entries);
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::dictionary::compile_dictionary(entries));
}
BENCHMARK(BM_CompileDictionary)->Unit(benchmark::kMillisecond);

}  // namespace
