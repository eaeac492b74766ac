// The settings store with a large dictionary: 5,000 entries and 100 recent
// targets, as a heavy user's file would hold. The plain atomic write of the
// same bytes is the reference for a save: what a save costs beyond it is the
// store's own work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "ov-core/config/manager.h"
#include "ov-core/config/policy.h"
#include "ov-core/files.h"

namespace {

namespace fs = std::filesystem;
using namespace ov::core;
using namespace ov::core::config;

std::string make_word(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a", "e", "o", "u", "i", "k", "t", "r", "s",  "n",
                                                  "L", "M", "é", "ö", "ß", "ç", "я", "ä", "th", "qu"};
  const int n = std::uniform_int_distribution<int>(3, 9)(rng);
  std::string w;
  for (int i = 0; i < n; ++i) w += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  return w;
}

// A settings folder holding a file with 5,000 distinct dictionary rows (every
// match mode, some case-sensitive, a fifth with letters beyond ASCII) and 100
// recent targets; removed when the program ends.
const fs::path& settings_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "ov-settings-bench-XXXXXX").string();
    fs::path d = ::mkdtemp(tmpl.data());
    std::mt19937 rng(7);
    auto store = load_settings(d, "1.2.3", std::make_shared<runtime::ManualClock>());
    store->update_user([&](UserConfig& u) {
      for (int i = 0; i < 5000; ++i) {
        DictionaryEntry e;
        e.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        e.incorrect = make_word(rng) + " " + make_word(rng) + fmt::format(" {}", i);
        e.correction = make_word(rng);
        e.case_sensitive = i % 7 == 0;
        e.match_mode = static_cast<MatchMode>(i % 3);
        u.dictionary.entries.edit().push_back(std::move(e));
      }
      for (int i = 0; i < 100; ++i)
        u.text_insertion.recent_targets.push_back({fmt::format("com.example.app{}", i), fmt::format("App {}", i),
                                                   1'700'000'000'000u - static_cast<uint64_t>(i)});
    });
    std::atexit([] { fs::remove_all(settings_dir()); });
    return d;
  }();
  return dir;
}

void BM_LoadSettings(benchmark::State& state) {
  const auto& dir = settings_dir();
  auto clock = std::make_shared<runtime::ManualClock>();
  for (auto _ : state) benchmark::DoNotOptimize(load_settings(dir, "1.2.3", clock));
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

void BM_SaveSettings(benchmark::State& state) {
  auto store = load_settings(settings_dir(), "1.2.3", std::make_shared<runtime::ManualClock>());
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    store->set_input_device(flip ? "coreaudio:a" : "coreaudio:b");
  }
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertDictionaryEntry(benchmark::State& state) {
  auto store = load_settings(settings_dir(), "1.2.3", std::make_shared<runtime::ManualClock>());
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(
        store->upsert_dictionary_entry(Json{{"incorrect", "teh"}, {"correction", flip ? "the" : "The"}}));
  }
}
BENCHMARK(BM_UpsertDictionaryEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

// A save's own work apart from the disk: the file's text from the record.
void BM_SettingsFileText(benchmark::State& state) {
  auto store = load_settings(settings_dir(), "1.2.3", std::make_shared<runtime::ManualClock>());
  const UserConfig user = store->user_config();
  for (auto _ : state) benchmark::DoNotOptimize(settings_file_text(user, ConfigSyncState{}));
}
BENCHMARK(BM_SettingsFileText)->Unit(benchmark::kMillisecond);

// The same text by way of the tree form and the library's printer: the
// yardstick for the direct writer above.
void BM_TreeAndPrintOfTheSameRecord(benchmark::State& state) {
  auto store = load_settings(settings_dir(), "1.2.3", std::make_shared<runtime::ManualClock>());
  const UserConfig user = store->user_config();
  for (auto _ : state) {
    Json root = Json::object();
    root["version"] = kSettingsFileVersion;
    root["user"] = user_config_to_json(user);
    root["sync"] = Json::object();
    benchmark::DoNotOptimize(json::pretty(root));
  }
}
BENCHMARK(BM_TreeAndPrintOfTheSameRecord)->Unit(benchmark::kMillisecond);

// The reference: writing the same file's bytes with the same flushes.
void BM_AtomicWriteOfTheSameBytes(benchmark::State& state) {
  const auto bytes = read_file(settings_dir() / "config.json").value();
  const auto path = settings_dir() / "reference.json";
  for (auto _ : state) benchmark::DoNotOptimize(write_file_atomically(path, bytes));
}
BENCHMARK(BM_AtomicWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for a load: parsing the same file's text, which every load
// does before it reads a single setting.
void BM_ParseTheSameText(benchmark::State& state) {
  const auto bytes = read_file(settings_dir() / "config.json").value();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(bytes));
}
BENCHMARK(BM_ParseTheSameText)->Unit(benchmark::kMillisecond);

// The JSON library's own parser on the same text: a fixed yardstick for the
// parse above and for the load, whatever the machine's load.
void BM_LibraryParseOfTheSameText(benchmark::State& state) {
  const auto bytes = read_file(settings_dir() / "config.json").value();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(bytes, nullptr, /*allow_exceptions=*/false));
}
BENCHMARK(BM_LibraryParseOfTheSameText)->Unit(benchmark::kMillisecond);

}  // namespace
