// The main page's dictionary commands through the bridge: what is stored,
// written, uploaded and announced, and what the entry test answers.

#include <fstream>
#include <regex>

#include "ov-core/files.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

class CommandsDictionary : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start();
    ready_main_page();
  }

  // The command's JSON answer; a rejection or bytes fail the test.
  Json answer(const std::string& name, Json args = Json::object()) {
    // call() yields either a rejection text or an answer; dictionary commands answer with JSON, so
    // std::get<Json> picks that alternative.
    auto result = call(*backend, "main", name, std::move(args));
    if (!result) {
      ADD_FAILURE() << name << " was rejected: " << result.error();
      // A null Json after the failure is recorded, so a test can go on and report its other
      // expectations.
      return Json();
    }
    return std::get<Json>(*result);
  }
  std::string rejection(const std::string& name, Json args) {
    auto result = call(*backend, "main", name, std::move(args));
    // Flattens the outcome to a string so tests can assert with EXPECT_NE that a malformed
    // argument list is rejected outright rather than answered.
    return result ? std::string("(answered)") : result.error();
  }
  Json upsert(Json entry) { return answer("dictionary_upsert", Json{{"entry", std::move(entry)}}); }
  Json remove(const std::string& id) { return answer("dictionary_remove", Json{{"entryId", id}}); }
  bool will_trigger(Json entry) {
    // The default of true makes an answer missing the "willTrigger" key count as true, so a false
    // expectation still catches it.
    return answer("dictionary_test", Json{{"entry", std::move(entry)}}).value("willTrigger", true);
  }

  // Events are delivered asynchronously, so tests poll this with eventually() before counting.
  std::vector<Json> dictionary_events() const {
    std::vector<Json> out;
    for (const auto& e : page_events())
      if (e.name == "dictionary-updated") out.push_back(e.payload);
    return out;
  }
  Json settings_file() const {
    auto text = ov::core::read_file(data_dir() / "config.json");
    // Parses without throwing (nullptr callback, allow_exceptions false), so a damaged or missing
    // file yields a discarded or null Json and the comparisons fail instead of aborting the test.
    return text ? Json::parse(*text, nullptr, false) : Json();
  }
  // Each scheduled upload bumps this generation by one, so tests compare before and after to count
  // uploads.
  uint64_t uploads_scheduled() { return app()->prefs_sync.prefs_upload_generation.load(); }
  // Every settings write fails while config.json is a folder with something in it.
  void block_settings_file() {
    std::filesystem::remove(data_dir() / "config.json");
    // A non-empty directory at the file's path also makes a plain remove() fail, so writes keep
    // failing until unblock_settings_file() calls remove_all().
    std::filesystem::create_directories(data_dir() / "config.json" / "held");
  }
  void unblock_settings_file() { std::filesystem::remove_all(data_dir() / "config.json"); }

  // Builds an entry payload with all four fields; matchMode defaults to "exact" and caseSensitive
  // to false.
  static Json entry(std::string incorrect, std::string correction, std::string mode = "exact",
                    bool case_sensitive = false) {
    return Json{{"incorrect", std::move(incorrect)},
                {"correction", std::move(correction)},
                {"matchMode", std::move(mode)},
                {"caseSensitive", case_sensitive}};
  }
};

TEST_F(CommandsDictionary, DefaultDictionaryIsVersionOneWithoutEntries) {
  EXPECT_EQ(answer("dictionary_get").dump(), R"({"version":1,"entries":[]})");
}

// Trace: "  teh  " is stored as "teh", " the " stays " the ", and a fresh version-4 UUID is
// assigned because no id was given.
TEST_F(CommandsDictionary, UpsertStoresWritesUploadsAndAnnouncesTheEntry) {
  const auto uploads = uploads_scheduled();
  const Json result = upsert(Json{{"incorrect", "  teh  "}, {"correction", " the "}, {"matchMode", "word"}});

  ASSERT_EQ(result["success"], true) << result.dump();
  const Json& stored = result["entry"];
  EXPECT_TRUE(std::regex_match(stored["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << stored.dump();
  // Keys in the documented order; the spoken form trimmed, the written form as typed.
  EXPECT_EQ(stored.dump(), Json({{"id", stored["id"]},
                                 {"incorrect", "teh"},
                                 {"correction", " the "},
                                 {"matchMode", "word"},
                                 {"caseSensitive", false}})
                               .dump());
  const Json expected_dictionary{{"version", 1}, {"entries", Json::array({stored})}};
  EXPECT_EQ(result.dump(), Json({{"success", true}, {"entry", stored}, {"dictionary", expected_dictionary}}).dump());
  EXPECT_EQ(answer("dictionary_get"), expected_dictionary);

  // The write, the event, the upload count and the file are all checked after one upsert; the
  // event is awaited because it arrives after the answer.
  ASSERT_TRUE(eventually([&] { return dictionary_events().size() == 1; }));
  EXPECT_EQ(dictionary_events()[0], expected_dictionary);
  EXPECT_EQ(uploads_scheduled(), uploads + 1);
  const Json file = settings_file();
  EXPECT_EQ(file["user"]["dictionary"], expected_dictionary);
  // The sync section records that the dictionary still needs uploading.
  EXPECT_EQ(file["sync"]["dictionaryDirty"], true);
}

TEST_F(CommandsDictionary, PayloadsThatMakeNoEntryChangeNothing) {
  const auto uploads = uploads_scheduled();
  // Snapshot of the raw file so the last check proves that no rejected payload rewrote it, even
  // with identical content.
  const std::string before = ov::core::read_file(data_dir() / "config.json").value_or("");
  struct Case {
    const char* what;
    Json payload;
    Json expected;
  };
  const Json empty_dictionary{{"version", 1}, {"entries", Json::array()}};
  const Json invalid{{"success", false}, {"error", "Invalid entry payload"}};
  const Json not_saved{{"success", false}, {"entry", nullptr}, {"dictionary", empty_dictionary}};
  // Non-object payloads get an error answer; objects with a blank or empty text, or a missing or
  // non-text field, get success false with the unchanged dictionary.
  const Case cases[] = {
      {"a text", Json("teh"), invalid},
      {"an array", Json::array({"teh", "the"}), invalid},
      {"null", Json(), invalid},
      {"blank spoken form", Json{{"incorrect", "   "}, {"correction", "x"}}, not_saved},
      {"empty written form", Json{{"incorrect", "teh"}, {"correction", ""}}, not_saved},
      {"written form not a text", Json{{"incorrect", "teh"}, {"correction", 5}}, not_saved},
      {"no spoken form", Json{{"correction", "the"}}, not_saved},
  };
  for (const auto& c : cases) EXPECT_EQ(upsert(c.payload).dump(), c.expected.dump()) << c.what;
  EXPECT_TRUE(dictionary_events().empty());
  EXPECT_EQ(uploads_scheduled(), uploads);
  EXPECT_EQ(ov::core::read_file(data_dir() / "config.json").value_or(""), before);

  // An argument object without "entry" is refused by the bridge itself, not answered with success
  // false.
  EXPECT_NE(rejection("dictionary_upsert", Json::object()), "(answered)") << "the entry is required";
}

// Trace: "Word" is not a known mode and falls back to "exact"; the text "true" is not a boolean,
// so caseSensitive stays false; "row-1" is kept, but the blank id "  " is replaced by a
// 36-character generated id.
TEST_F(CommandsDictionary, UpsertReadsModeAndCaseStrictlyAndKeepsAGivenId) {
  const Json capital = upsert(Json{{"id", "row-1"}, {"incorrect", "a"}, {"correction", "b"}, {"matchMode", "Word"}});
  EXPECT_EQ(capital["entry"]["matchMode"], "exact");
  EXPECT_EQ(capital["entry"]["id"], "row-1");
  const Json text_flag = upsert(Json{{"incorrect", "c"}, {"correction", "d"}, {"caseSensitive", "true"}});
  EXPECT_EQ(text_flag["entry"]["caseSensitive"], false);
  const Json smart = upsert(
      Json{{"id", "  "}, {"incorrect", "e"}, {"correction", "f"}, {"matchMode", "smart"}, {"caseSensitive", true}});
  EXPECT_EQ(smart["entry"]["matchMode"], "smart");
  EXPECT_EQ(smart["entry"]["caseSensitive"], true);
  EXPECT_EQ(smart["entry"]["id"].get<std::string>().size(), 36u) << "a blank id is replaced";
}

TEST_F(CommandsDictionary, EntriesWithOneDedupKeyAreMergedIntoTheEarlierRow) {
  const Json first = upsert(entry("Colour", "color"));
  const std::string first_id = first["entry"]["id"];
  // Same key (case-insensitive, same mode): folded into the first row.
  const Json second = upsert(entry("COLOUR", "Color"));
  EXPECT_EQ(second["success"], true);
  EXPECT_EQ(second["entry"]["id"], first_id) << "the answer names the row the page will find";
  ASSERT_EQ(second["dictionary"]["entries"].size(), 1u);
  EXPECT_EQ(second["dictionary"]["entries"][0], Json({{"id", first_id},
                                                      {"incorrect", "COLOUR"},
                                                      {"correction", "Color"},
                                                      {"matchMode", "exact"},
                                                      {"caseSensitive", false}}));

  // Another mode is another rule; editing it by id onto the first row's key merges the two
  // into the first row, which takes the edited texts.
  const Json other = upsert(entry("colour", "hue", "word"));
  const std::string other_id = other["entry"]["id"];
  upsert(entry("grey", "gray"));
  ASSERT_EQ(answer("dictionary_get")["entries"].size(), 3u);
  Json edited = entry("Colour", "tint");
  edited["id"] = other_id;
  // Editing row other_id onto "Colour" in exact mode collides with the first row; the result keeps
  // first_id in its place, drops other_id, and "grey" moves to index 1.
  const Json merged = upsert(edited);
  EXPECT_EQ(merged["success"], true);
  const Json& entries = merged["dictionary"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["id"], first_id);
  EXPECT_EQ(entries[0]["correction"], "tint");
  EXPECT_EQ(entries[1]["incorrect"], "grey");
  EXPECT_EQ(merged["entry"]["id"], first_id);
  // Five saved upserts: first, second, other, grey and the merge, each announced once.
  EXPECT_TRUE(eventually([&] { return dictionary_events().size() == 5; })) << "one announcement per saved change";
}

TEST_F(CommandsDictionary, RemoveDeletesOnlyAnExactId) {
  const std::string id = upsert(entry("teh", "the"))["entry"]["id"];
  upsert(entry("adn", "and"));
  ASSERT_TRUE(eventually([&] { return dictionary_events().size() == 2; }));
  // Taken after both adds are announced, so the failed removals below must leave it unchanged.
  const auto uploads = uploads_scheduled();

  // A blank id is refused with an error and no dictionary, unlike an id that matches no row.
  EXPECT_EQ(remove("   ").dump(), R"({"success":false,"error":"Invalid entry id"})");
  // The id with a leading space matches no row because ids are not trimmed, so success is false
  // and both rows remain.
  const Json unknown = remove(" " + id);
  EXPECT_EQ(unknown["success"], false) << "ids are compared untrimmed";
  EXPECT_EQ(unknown["dictionary"]["entries"].size(), 2u);
  EXPECT_EQ(dictionary_events().size(), 2u);
  EXPECT_EQ(uploads_scheduled(), uploads);

  const Json removed = remove(id);
  EXPECT_EQ(removed["success"], true);
  ASSERT_EQ(removed["dictionary"]["entries"].size(), 1u);
  EXPECT_EQ(removed["dictionary"]["entries"][0]["incorrect"], "adn");
  ASSERT_TRUE(eventually([&] { return dictionary_events().size() == 3; }));
  EXPECT_EQ(dictionary_events().back(), removed["dictionary"]);
  EXPECT_EQ(uploads_scheduled(), uploads + 1);
  EXPECT_EQ(settings_file()["user"]["dictionary"], removed["dictionary"]);

  // A non-text entryId and a missing one are rejected by the bridge rather than answered.
  EXPECT_NE(rejection("dictionary_remove", Json{{"entryId", 7}}), "(answered)");
  EXPECT_NE(rejection("dictionary_remove", Json::object()), "(answered)");
}

TEST_F(CommandsDictionary, AFailedWriteIsNotReportedAsSavedAndTheChangeWaitsInMemory) {
  const std::string id = upsert(entry("teh", "the"))["entry"]["id"];
  ASSERT_TRUE(eventually([&] { return dictionary_events().size() == 1; }));
  const auto uploads = uploads_scheduled();
  block_settings_file();

  // With writes blocked, the add is answered as unsaved (success false, entry null) yet the
  // in-memory dictionary already holds two rows.
  const Json added = upsert(entry("adn", "and"));
  EXPECT_EQ(added["success"], false);
  EXPECT_TRUE(added["entry"].is_null());
  EXPECT_EQ(added["dictionary"]["entries"].size(), 2u) << "the answer shows the change kept in memory";
  // The removal of "teh" is likewise kept in memory only, leaving one row, "adn".
  const Json removed = remove(id);
  EXPECT_EQ(removed["success"], false);
  ASSERT_EQ(removed["dictionary"]["entries"].size(), 1u);
  EXPECT_EQ(dictionary_events().size(), 1u);
  EXPECT_EQ(uploads_scheduled(), uploads);
  // Each failed write logs this code, so two failures give at least two lines.
  EXPECT_GE(log_count("[E-CFG-08]"), 2u);

  // The next successful write carries both changes.
  unblock_settings_file();
  // Memory now holds "adn"; adding "hte" makes two rows, and this write succeeds and stores both.
  upsert(entry("hte", "the"));
  const Json file = settings_file();
  ASSERT_EQ(file["user"]["dictionary"]["entries"].size(), 2u) << file.dump();
  EXPECT_EQ(file["user"]["dictionary"]["entries"][0]["incorrect"], "adn");
  EXPECT_EQ(file["sync"]["dictionaryDirty"], true);
}

TEST_F(CommandsDictionary, TestAnswersWhetherTheEntryWouldChangeItsSpokenForm) {
  Json stored = upsert(entry("gray", "grey"))["entry"];
  ASSERT_TRUE(eventually([&] { return dictionary_events().size() == 1; }));
  // The raw file is compared at the end to show dictionary_test writes nothing.
  const std::string before = ov::core::read_file(data_dir() / "config.json").value_or("");
  Json edited = entry("gray", "GRAY-ish");
  edited["id"] = stored["id"];
  struct Case {
    const char* what;
    Json payload;
    bool expected;
  };
  // Only payloads that are objects with text fields and a non-blank spoken form answer true; a
  // stored row with the same spoken form shadows the entry unless the payload carries that row's
  // id.
  const Case cases[] = {
      {"a plain entry", entry("teh", "the"), true},
      {"padded spoken form", entry("  teh ", "the"), true},
      {"an escape resolved before the comparison", entry("tab key", "a\\tb"), true},
      {"written form not a text", Json{{"incorrect", "teh"}, {"correction", 1}}, false},
      {"spoken form not a text", Json{{"incorrect", 1}, {"correction", "the"}}, false},
      {"no spoken form", Json{{"correction", "the"}}, false},
      {"blank spoken form", entry("  ", "the"), false},
      {"not an object", Json("teh"), false},
      {"null", Json(), false},
      // The stored row of the same spoken form is applied first...
      {"shadowed by a stored row", entry("gray", "GRAY-ish"), false},
      // ...unless it is the row being edited.
      {"an edit of that stored row", edited, true},
  };
  for (const auto& c : cases) EXPECT_EQ(will_trigger(c.payload), c.expected) << c.what;
  // The whole answer is exactly one key, checked on the raw dump.
  EXPECT_EQ(answer("dictionary_test", Json{{"entry", entry("teh", "the")}}).dump(), R"({"willTrigger":true})");
  EXPECT_EQ(dictionary_events().size(), 1u);
  EXPECT_EQ(ov::core::read_file(data_dir() / "config.json").value_or(""), before);
  // Without "entry" the bridge rejects the command instead of answering false.
  EXPECT_NE(rejection("dictionary_test", Json::object()), "(answered)");
}

}  // namespace
}  // namespace orvane::testing
