// Dictionary matching on English-like text. Machine load skews absolute
// figures; compare runs of the same build.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "ov-core/dictionary.h"
#include "ov-core/unicode.h"

namespace {

using ov::core::config::DictionaryEntry;
using ov::core::config::MatchMode;

// Common English words, roughly by frequency, so the transcript and the
// phrases share the words (and their first and last letters) the way real
// dictation does.
constexpr std::string_view kWords =
    "the of and to a in is you that it he was for on are as with his they I at be this have from or one had by "
    "word but not what all were we when your can said there use an each which she do how their if will up other "
    "about out many then them these so some her would make like him into time has look two more write go see "
    "number no way could people my than first water been call who oil its now find long down day did get come "
    "made may part over new sound take only little work know place year live me back give most very after thing "
    "our just name good sentence man think say great where help through much before line right too mean old any "
    "same tell boy follow came want show also around form three small set put end does another well large must "
    "big even such because turn here why ask went men read need land different home us move try kind hand picture "
    "again change off play spell air away animal house point page letter mother answer found study still learn "
    "should America world high every near add food between own below country plant last school father keep tree "
    "never start city earth eye light thought head under story saw left don't few while along might close "
    "something seem next hard open example begin life always those both paper together got group often run "
    "important until children side feet car mile night walk white sea began grow took river four carry state once "
    "book hear stop without second later miss idea enough eat face watch far Indian really almost let above girl "
    "sometimes mountain cut young talk soon list song being leave family it's meeting project update customer "
    "team report review budget schedule deadline feature release design server client account invoice contract "
    "market product service quality support request issue ticket version office manager engineer developer";

std::vector<std::string> words() {
  std::vector<std::string> out;
  std::istringstream in{std::string(kWords)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Fixture {
  std::vector<DictionaryEntry> entries;
  std::string transcript;
};

// `count` entries (word, smart and exact in turn; one in seven
// case-sensitive) whose phrases are one to three common words, many sharing
// their first words ("the project", "the project update", ...), and a
// 2,000-word transcript in which about one word in forty starts some entry's
// phrase, written as is, run together or with one letter changed.
Fixture make_fixture(int count) {
  {
    Fixture out;
    const std::vector<std::string> vocabulary = words();
    std::mt19937 rng(7);
    auto pick = [&](size_t limit) {
      return vocabulary[std::uniform_int_distribution<size_t>(0, std::min(limit, vocabulary.size()) - 1)(rng)];
    };
    std::vector<std::string> phrases;
    for (int i = 0; i < count; ++i) {
      std::string phrase;
      const std::string earlier =
          phrases.empty() ? std::string() : phrases[std::uniform_int_distribution<size_t>(0, phrases.size() - 1)(rng)];
      if (i % 4 == 0 && !earlier.empty() && std::count(earlier.begin(), earlier.end(), ' ') < 2) {
        phrase = earlier + " " + pick(400);  // a longer phrase that starts like an earlier one
      } else {
        phrase = pick(400);
        const int extra = std::uniform_int_distribution<int>(0, 2)(rng);
        for (int k = 0; k < extra; ++k) phrase += " " + pick(400);
      }
      const MatchMode mode = i % 3 == 0 ? MatchMode::Word : i % 3 == 1 ? MatchMode::Smart : MatchMode::Exact;
      std::string correction = "Acme " + pick(400) + " " + std::to_string(i % (count / 20));
      out.entries.push_back({"e" + std::to_string(i), phrase, correction, i % 7 == 0, mode});
      phrases.push_back(phrase);
    }
    for (int words_out = 0; words_out < 2000; ++words_out) {
      if (!out.transcript.empty()) {
        const int r = std::uniform_int_distribution<int>(0, 29)(rng);
        out.transcript += r == 0 ? ". " : r < 3 ? ", " : " ";
      }
      if (std::uniform_int_distribution<int>(0, 39)(rng) == 0) {
        std::string phrase = phrases[std::uniform_int_distribution<size_t>(0, phrases.size() - 1)(rng)];
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
          case 0:
            break;
          case 1:
            std::erase(phrase, ' ');
            break;
          default:
            phrase[phrase.size() / 2] = 'x';
            break;
        }
        out.transcript += phrase;
      } else {
        out.transcript += pick(vocabulary.size());
      }
    }
    return out;
  }
}

// 1,000 entries: the dictionary of a heavy user.
const Fixture& fixture() {
  static const Fixture f = make_fixture(1000);
  return f;
}

// A heavy user's dictionary as people keep one: names of people and places,
// product and project terms, acronyms and a few phrases and snippets, mostly
// smart (the default), some whole-word, a few exact; each phrase is what the
// transcription service wrote and the correction is how it is spelt. The
// transcript is 2,000 words of English prose in which about one word in
// forty is such a term: as the service wrote it, already corrected, run
// together or with one letter changed. (The fixture above also replaces
// common words such as "the" everywhere, which more than doubles the text
// before the smart pass; a real dictionary does not.)
Fixture make_user_fixture(int count) {
  Fixture out;
  const std::vector<std::string> vocabulary = words();
  std::mt19937 rng(11);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto pick = [&](size_t limit) {
    return vocabulary[std::uniform_int_distribution<size_t>(0, std::min(limit, vocabulary.size()) - 1)(rng)];
  };
  // A made-up name of two or three syllables, such as "velmora".
  auto name = [&]() {
    static constexpr std::string_view kOnsets[] = {"b", "br", "d",  "f", "g",  "k", "l", "m",  "n",  "p",
                                                   "r", "s",  "st", "t", "tr", "v", "z", "ch", "sh", "th"};
    static constexpr std::string_view kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
    std::string w;
    for (int i = uniform(2, 3); i > 0; --i)
      w += std::string(kOnsets[uniform(0, 19)]) + std::string(kVowels[uniform(0, 7)]);
    if (uniform(0, 1) == 0) w += "n";
    return w;
  };
  auto capitalised = [](std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  std::vector<std::pair<std::string, std::string>> said;  // (phrase, correction) for the transcript
  for (int i = 0; i < count; ++i) {
    std::string phrase;
    std::string correction;
    MatchMode mode = MatchMode::Smart;
    bool case_sensitive = false;
    const int kind = uniform(0, 19);
    if (kind < 9) {  // a person: "tamsin brannock" → "Tamsin Brannock"
      const std::string first = name();
      const std::string last = name();
      correction = capitalised(first) + " " + capitalised(last);
      phrase = first + " " + last;
      if (uniform(0, 1) == 0) phrase[phrase.size() - 2] = 'e';  // misheard
    } else if (kind < 14) {  // a product term heard as two words: "super base" → "Supabase"
      const std::string term = name() + name();
      correction = capitalised(term);
      phrase = term.substr(0, term.size() / 2) + " " + term.substr(term.size() / 2);
    } else if (kind < 17) {  // an acronym: "k l m" → "KLM"
      for (int k = uniform(2, 4); k > 0; --k) {
        const char c = static_cast<char>('a' + uniform(0, 25));
        phrase += std::string(phrase.empty() ? "" : " ") + c;
        correction += static_cast<char>(c - 'a' + 'A');
      }
      mode = MatchMode::Word;
      case_sensitive = uniform(0, 2) == 0;
    } else if (kind < 19) {  // a phrase of common words: "the project update" → "the Project Update"
      phrase = pick(400) + " " + pick(400) + " " + name();
      correction = capitalised(phrase);
      mode = uniform(0, 3) == 0 ? MatchMode::Exact : MatchMode::Smart;
    } else {  // a snippet: "sign off velmora" → "Best regards,\nVelmora"
      const std::string who = name();
      phrase = "sign off " + who;
      correction = "Best regards,\\n" + capitalised(who);
    }
    out.entries.push_back({"u" + std::to_string(i), phrase, correction, case_sensitive, mode});
    said.emplace_back(phrase, correction);
  }
  for (int words_out = 0; words_out < 2000; ++words_out) {
    if (!out.transcript.empty()) {
      const int r = uniform(0, 29);
      out.transcript += r == 0 ? ". " : r < 3 ? ", " : " ";
    }
    if (uniform(0, 39) == 0) {
      const auto& [phrase, correction] = said[std::uniform_int_distribution<size_t>(0, said.size() - 1)(rng)];
      std::string w = phrase;
      switch (uniform(0, 3)) {
        case 0:
          break;
        case 1:
          w = correction.find('\\') == std::string::npos ? correction : phrase;
          break;
        case 2:
          std::erase(w, ' ');
          break;
        default:
          w[w.size() / 2] = w[w.size() / 2] == 'x' ? 'y' : 'x';
          break;
      }
      out.transcript += w;
    } else {
      out.transcript += pick(vocabulary.size());
    }
  }
  return out;
}

const Fixture& user_fixture() {
  static const Fixture f = make_user_fixture(1000);
  return f;
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Compiled on every call, as a one-off caller does.
void BM_ApplyDictionary(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::dictionary::apply_dictionary(f.entries, f.transcript));
}
BENCHMARK(BM_ApplyDictionary)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// Applies entries compiled ahead, as the application does when they change.
void run_warm(benchmark::State& state, const ov::core::config::DictionaryEntries& entries,
              const std::string& transcript) {
  ov::core::dictionary::DictionaryCache cache;
  cache.prepare(entries);
  for (auto _ : state) benchmark::DoNotOptimize(cache.apply(entries, transcript));
  state.SetLabel("vs BM_LowerCaseTranscript");
}

// Warm: the dictionary was compiled ahead, as the application does when the
// entries change. The goal is 2 ms.
void BM_ApplyDictionaryWarm(benchmark::State& state) {
  const auto& f = fixture();
  const ov::core::config::DictionaryEntries entries(f.entries);
  run_warm(state, entries, f.transcript);
}
BENCHMARK(BM_ApplyDictionaryWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// Warm, on the dictionary and prose of make_user_fixture.
void BM_ApplyUserDictionaryWarm(benchmark::State& state) {
  const auto& f = user_fixture();
  const ov::core::config::DictionaryEntries entries(f.entries);
  run_warm(state, entries, f.transcript);
}
BENCHMARK(BM_ApplyUserDictionaryWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The two passes of BM_ApplyDictionaryWarm apart. The literal pass alone: the
// same entries with smart ones in word mode, which the literal pass treats
// alike, so the smart pass has nothing to do.
std::vector<DictionaryEntry> without_smart(std::vector<DictionaryEntry> entries) {
  for (auto& e : entries)
    if (e.match_mode == MatchMode::Smart) e.match_mode = MatchMode::Word;
  return entries;
}

void BM_LiteralPassWarm(benchmark::State& state) {
  const auto& f = fixture();
  const ov::core::config::DictionaryEntries entries(without_smart(f.entries));
  run_warm(state, entries, f.transcript);
}
BENCHMARK(BM_LiteralPassWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The smart pass alone, over what the literal pass made of the transcript.
void BM_SmartPassWarm(benchmark::State& state) {
  const auto& f = fixture();
  const auto compiled =
      ov::core::dictionary::compile_dictionary(ov::core::dictionary::effective_dictionary_entries(f.entries));
  const std::string literal = ov::core::dictionary::apply_dictionary(without_smart(f.entries), f.transcript);
  ov::core::dictionary::SmartBuffers buffers;
  for (auto _ : state) benchmark::DoNotOptimize(compiled.smart->apply(literal, buffers));
  state.SetLabel("vs BM_LowerCaseTranscript");
}
BENCHMARK(BM_SmartPassWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// A reference for the figures above in the same run: one full lower-casing
// of the transcript.
void BM_LowerCaseTranscript(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::unicode::to_lower(f.transcript));
}
BENCHMARK(BM_LowerCaseTranscript)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// Compiling 1,000 and 5,000 entries: n log n allows about 6.2 times the
// time for five times the entries (n² would take 25 times).
void BM_CompileDictionary(benchmark::State& state) {
  const Fixture f = make_fixture(static_cast<int>(state.range(0)));
  const auto entries = ov::core::dictionary::effective_dictionary_entries(f.entries);
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::dictionary::compile_dictionary(entries));
  if (state.range(0) == 5000) state.SetLabel("vs BM_CompileDictionary/1000");
}
BENCHMARK(BM_CompileDictionary)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The smart pass's worst case: a thousand smart entries whose long phrases
// all begin and end alike and differ little in length, over text whose every
// window resembles them.
void BM_SmartWorstCase(benchmark::State& state) {
  std::vector<DictionaryEntry> entries;
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    std::string middle;
    for (int k = 0; k < 6 + i % 5; ++k)
      middle += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 3)(rng));
    entries.push_back(
        {"s" + std::to_string(i), "th" + middle + "ng", "Fix " + std::to_string(i), false, MatchMode::Smart});
  }
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    std::string w = "th";
    for (int k = 0; k < 2 + i % 4; ++k) w += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 3)(rng));
    text += w + (i % 2 ? "ng " : " ");
  }
  const ov::core::config::DictionaryEntries shared(std::move(entries));
  ov::core::dictionary::DictionaryCache cache;
  cache.prepare(shared);
  for (auto _ : state) benchmark::DoNotOptimize(cache.apply(shared, text));
}
BENCHMARK(BM_SmartWorstCase)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

}  // namespace
