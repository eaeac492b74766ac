/*
 * Drives CorrectionLearningStore against a real file in a temporary directory of its own for each
 * test. Each test then checks the exact file text, the state in memory and the captured log lines.
 * The directory name joins the process id and the test name, so two tests or two test processes
 * never share files. It is emptied at SetUp and removed at TearDown. The cases cover a missing,
 * corrupt, unreadable or non-regular file, a failed write, the 500-entry limits and
 * case-insensitive matching of pairs.
 */
#include "ov-core/correction/learning.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/not_the_file.h"

namespace ov::core::correction {
namespace {

namespace fs = std::filesystem;

class LearningStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ov-learning-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything already present under the same name before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "correction-learning.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the bytes unchanged; an empty string leaves an empty file.
  void write(std::string_view bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  // A file that cannot be read compares as "<missing>", which no test writes, so such a mismatch
  // shows plainly.
  std::string read() const { return read_file(path_).value_or("<missing>"); }

  fs::path dir_;
  fs::path path_;
  testing::LogCapture logs_;
};

TEST_F(LearningStoreTest, MissingFileIsEmptyAndSilent) {
  CorrectionLearningStore store(path_);
  store.save_learning_state();  // never loaded: writes nothing
  EXPECT_FALSE(fs::exists(path_));
  // A missing file is loaded without any log line, unlike a corrupt or unreadable one.
  EXPECT_EQ(store.learning_state(), CorrectionLearningState{});
  EXPECT_TRUE(logs_.messages().empty());
  // Nothing queued: accepting or dismissing changes and writes nothing.
  EXPECT_FALSE(store.accept_queued_suggestion());
  store.dismiss_queued_suggestion();
  store.clear_queued_suggestion();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LearningStoreTest, DismissingWritesTheExactFile) {
  CorrectionLearningStore store(path_);
  // With a threshold of one, the first record already queues its pair, so the call returns true
  // and the file holds the queued suggestion.
  EXPECT_TRUE(store.record_corrections({{"teh", "the"}}, "com.example.notes", 1700000000000));
  EXPECT_EQ(read(),
            "{\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"original\": \"teh\",\n"
            "      \"corrected\": \"the\",\n"
            "      \"appId\": \"com.example.notes\",\n"
            "      \"recordedAt\": 1700000000000\n"
            "    }\n"
            "  ],\n"
            "  \"suppressedPairs\": [],\n"
            "  \"queuedSuggestion\": {\n"
            "    \"original\": \"teh\",\n"
            "    \"corrected\": \"the\"\n"
            "  }\n"
            "}");
  store.dismiss_queued_suggestion();
  EXPECT_EQ(read(),
            "{\n"
            "  \"records\": [],\n"
            "  \"suppressedPairs\": [\n"
            "    \"teh\\u0000the\"\n"
            "  ],\n"
            "  \"queuedSuggestion\": null\n"
            "}");
  EXPECT_TRUE(logs_.contains("Noted 1 word corrections in com.example.notes"));

  // Same pair in other letter case: neither recorded nor suggested.
  EXPECT_FALSE(store.record_corrections({{"Teh", "The"}}, std::nullopt, 5));
  // Suppression matches by pair_key, so "Teh" -> "The" is skipped, yet the log still counts it.
  EXPECT_TRUE(store.learning_state().records.empty());
  EXPECT_TRUE(logs_.contains("Noted 1 word corrections in an unknown app"));

  // A new store reads back what was written.
  CorrectionLearningStore again(path_);
  // Built with an explicit length of 7 so the embedded NUL stays in the string.
  EXPECT_EQ(again.learning_state().suppressed_pairs, std::vector<std::string>{std::string("teh\0the", 7)});
}

TEST_F(LearningStoreTest, ToleratesMissingAndUnknownKeys) {
  // Unknown keys at the top level and inside a record are skipped, a null appId reads as none, and
  // absent lists read as empty.
  write(R"({"future": [1, {"x": 2}], "records": [{"original": "a", "corrected": "b", "recordedAt": 0, "extra": 1},
            {"original": "c", "corrected": "d", "appId": null, "recordedAt": 7}]})");
  CorrectionLearningStore store(path_);
  const auto& state = store.learning_state();
  ASSERT_EQ(state.records.size(), 2u);
  EXPECT_EQ(state.records[0], (CorrectionRecord{"a", "b", std::nullopt, 0}));
  EXPECT_TRUE(state.suppressed_pairs.empty());
  EXPECT_FALSE(state.queued_suggestion);
  EXPECT_TRUE(logs_.messages().empty());
  store.save_learning_state();
  // On save, the absent appId is written out as null and recordedAt keeps 0.
  EXPECT_NE(read().find("\"appId\": null,\n      \"recordedAt\": 0"), std::string::npos);

  write("{}");
  CorrectionLearningStore empty(path_);
  EXPECT_EQ(empty.learning_state(), CorrectionLearningState{});
  EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(LearningStoreTest, CorruptContentIsSetAsideBeforeTheNextSave) {
  // Each case breaks one rule: a negative or fractional recordedAt, a missing field, a wrong type,
  // a repeated key at either depth, trailing text, a non-object or empty input.
  const std::vector<std::string> corrupt = {
      R"({"records": [{"original": "a", "corrected": "b", "recordedAt": -1}]})",
      R"({"records": [{"original": "a", "corrected": "b", "recordedAt": 1.5}]})",
      R"({"records": [{"original": "a", "corrected": "b"}]})",
      R"({"records": [{"original": "a", "recordedAt": 1}]})",
      R"({"records": [{"original": "a", "corrected": "b", "appId": 3, "recordedAt": 1}]})",
      R"({"records": {}})",
      R"({"suppressedPairs": [1]})",
      R"({"queuedSuggestion": {"original": "a"}})",
      R"({"records": [], "records": []})",
      R"({"queuedSuggestion": {"original": "a", "corrected": "b", "original": "c"}})",
      R"({} x)",
      R"([])",
      "",
  };
  for (const auto& bytes : corrupt) {
    SCOPED_TRACE(bytes);
    fs::remove(path_);
    fs::remove(dir_ / "correction-learning.corrupted.json");
    write(bytes);
    logs_.clear();
    CorrectionLearningStore store(path_);
    EXPECT_EQ(store.learning_state(), CorrectionLearningState{});
    EXPECT_TRUE(logs_.contains("Saved word suggestions corrupt; starting fresh [E-COR-01]"));
    EXPECT_EQ(read(), bytes);  // untouched until the next save
    // The first save copies the damaged bytes to the .corrupted file, then replaces the main file
    // with a state of one record.
    store.record_corrections({{"teh", "the"}}, std::nullopt, 1);
    EXPECT_EQ(read_file(dir_ / "correction-learning.corrupted.json").value_or("<missing>"), bytes);
    EXPECT_EQ(parse_learning_state(read())->records.size(), 1u);
  }
}

TEST_F(LearningStoreTest, UnreadableFileIsNeverOverwritten) {
  fs::create_directories(path_);  // reading a directory fails
  CorrectionLearningStore store(path_);
  // The suggestion is still queued and returned from memory, though nothing reaches the disk.
  EXPECT_TRUE(store.record_corrections({{"teh", "the"}}, std::nullopt, 1));
  EXPECT_TRUE(logs_.contains("Could not read saved word suggestions (is a directory); starting fresh [E-COR-02]"));
  EXPECT_TRUE(fs::is_directory(path_));
  // No write is attempted at all, so no save error is logged.
  EXPECT_EQ(logs_.count_containing("E-COR-03"), 0u);
  EXPECT_EQ(store.queued_suggestion(), (WordSubstitution{"teh", "the"}));
}

TEST_F(LearningStoreTest, ALinkOrAFifoInPlaceOfTheFileIsUnreadableAndNeverFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"records":[{"original":"teh","corrected":"the","timestamp":1}]})";
  // For each case, what put_not_the_file leaves at path_ must give the empty state and a single
  // read error naming c.kind, never the record held in elsewhere.json.
  for (const auto& c : testing::kNotTheFile) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    testing::put_not_the_file(c, path_, elsewhere);
    auto store = std::make_shared<CorrectionLearningStore>(path_);
    ASSERT_TRUE(testing::returns_within([store] { store->learning_state(); }));
    EXPECT_EQ(store->learning_state(), CorrectionLearningState{});
    EXPECT_EQ(logs_.messages(),
              std::vector<std::string>{fmt::format(
                  "Could not read saved word suggestions ({}); starting fresh [E-COR-02]", c.kind)});
    fs::remove(path_);
  }
}

TEST_F(LearningStoreTest, FailedWriteKeepsMemory) {
  // A non-empty directory where the temporary file has to go.
  fs::create_directories(dir_ / "correction-learning.json.tmp");
  std::ofstream(dir_ / "correction-learning.json.tmp" / "x") << "x";
  CorrectionLearningStore store(path_);
  // The write fails, yet the call still reports a queued suggestion; exactly one save error is
  // logged and the record stays in memory.
  EXPECT_TRUE(store.record_corrections({{"teh", "the"}}, std::nullopt, 1));
  EXPECT_EQ(logs_.count_containing("Could not save word suggestions ("), 1u);
  EXPECT_EQ(logs_.count_containing("[E-COR-03]"), 1u);
  EXPECT_EQ(store.learning_state().records.size(), 1u);
}

TEST_F(LearningStoreTest, CapitalizationOnlySuggestionIsDroppedAtLoad) {
  struct Case {
    const char* original;
    const char* corrected;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"hello", "Hello", false}, {"iphone", "iPhone", true}, {"macOS", "MacOS", true}, {"hello", "HELLO", true}}) {
    // Doubled braces are literal braces in the format string.
    write(fmt::format(R"({{"queuedSuggestion": {{"original": "{}", "corrected": "{}"}}}})", c.original, c.corrected));
    CorrectionLearningStore store(path_);
    EXPECT_EQ(store.queued_suggestion().has_value(), c.kept) << c.original << " -> " << c.corrected;
  }
}

TEST_F(LearningStoreTest, ListsKeepTheNewest500) {
  CorrectionLearningStore store(path_);
  auto& state = store.learning_state();
  // Both lists are filled to exactly 500 through the reference, so the next addition must push out
  // w0 and k0.
  for (uint64_t i = 0; i < kMaxLearningEntries; ++i) {
    state.records.push_back({"w" + std::to_string(i), "x", std::nullopt, i});
    state.suppressed_pairs.push_back("k" + std::to_string(i));
  }
  store.record_corrections({{"new", "news"}}, std::nullopt, 999);
  ASSERT_EQ(state.records.size(), kMaxLearningEntries);
  // 501 records were trimmed from the front, so w0 is gone and w1 is now the oldest.
  EXPECT_EQ(state.records.front().original, "w1");
  EXPECT_EQ(state.records.back().original, "new");

  state.queued_suggestion = WordSubstitution{"b", "c"};
  store.dismiss_queued_suggestion();
  ASSERT_EQ(state.suppressed_pairs.size(), kMaxLearningEntries);
  EXPECT_EQ(state.suppressed_pairs.front(), "k1");
  EXPECT_EQ(state.suppressed_pairs.back(), pair_key("b", "c"));

  // A key already suppressed is not added twice.
  state.queued_suggestion = WordSubstitution{"B", "C"};
  store.dismiss_queued_suggestion();
  // The key of "B" -> "C" equals that of "b" -> "c", so the list keeps one copy and, not having
  // grown, keeps k1 first.
  EXPECT_EQ(std::count(state.suppressed_pairs.begin(), state.suppressed_pairs.end(), pair_key("b", "c")), 1);
  EXPECT_EQ(state.suppressed_pairs.front(), "k1");
}

TEST_F(LearningStoreTest, RecordingQueuesTheLastUnsuppressedPair) {
  CorrectionLearningStore store(path_);
  store.learning_state().suppressed_pairs.push_back(pair_key("zz", "z"));
  // With zz -> z suppressed beforehand, ZZ -> Z is skipped: two records are added and wrold ->
  // world, the last one recorded, is queued, while the log counts all three.
  EXPECT_TRUE(store.record_corrections({{"teh", "the"}, {"wrold", "world"}, {"ZZ", "Z"}}, "app", 3));
  EXPECT_EQ(store.queued_suggestion(), (WordSubstitution{"wrold", "world"}));
  EXPECT_EQ(store.learning_state().records.size(), 2u);
  EXPECT_TRUE(logs_.contains("Noted 3 word corrections in app"));
}

TEST_F(LearningStoreTest, AcceptForgetsTheRecordsOfThePairOnly) {
  CorrectionLearningStore store(path_);
  // wrold -> world and Wrold -> World share one key; the later is queued, and accepting removes
  // both records and leaves teh -> the.
  store.record_corrections({{"teh", "the"}, {"wrold", "world"}, {"Wrold", "World"}}, std::nullopt, 3);
  EXPECT_EQ(store.accept_queued_suggestion(), (WordSubstitution{"Wrold", "World"}));
  ASSERT_EQ(store.learning_state().records.size(), 1u);
  EXPECT_EQ(store.learning_state().records[0].original, "teh");
  EXPECT_FALSE(store.queued_suggestion());
  EXPECT_TRUE(store.learning_state().suppressed_pairs.empty());
}

TEST_F(LearningStoreTest, WithdrawingComparesTheOriginalInLowerCase) {
  CorrectionLearningStore store(path_);
  store.record_corrections({{"teh", "the"}}, std::nullopt, 3);
  // "the" is the corrected word, not the original, so nothing is withdrawn.
  EXPECT_FALSE(store.withdraw_reverted_suggestion({"the", "ten"}));
  EXPECT_TRUE(store.queued_suggestion());
  EXPECT_TRUE(store.withdraw_reverted_suggestion({"x", "Teh"}));
  EXPECT_FALSE(store.queued_suggestion());
  // Withdrawing keeps the record and saves the empty queue, as the reread file shows.
  EXPECT_EQ(store.learning_state().records.size(), 1u);
  EXPECT_EQ(parse_learning_state(read())->queued_suggestion, std::nullopt);

  store.record_corrections({{"a", "b"}}, std::nullopt, 4);
  store.clear_queued_suggestion();
  EXPECT_FALSE(store.queued_suggestion());
  // Clearing drops only the queue; both records remain.
  EXPECT_EQ(store.learning_state().records.size(), 2u);
}

TEST(PairKey, LowerCasesBothWordsFully) {
  // Each word is lowered in full: the last Σ becomes σ, not the final form ς, and ß stays as it
  // is.
  EXPECT_EQ(pair_key("ΣΟΦΟΣ", "Straße"), std::string("σοφος") + '\0' + "straße");
  EXPECT_EQ(pair_key("Teh", "The"), pair_key("teh", "the"));
}

}  // namespace
}  // namespace ov::core::correction
