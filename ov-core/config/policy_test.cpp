/*
 * Tests the tolerant reader and merge through the written record. Each table case parses an
 * object, reads it with a fixed id source and writes it with user_config_to_json. It then compares
 * the compact JSON at a pointer, or expects the read to fail or the pointer to be absent. The
 * three tables cover number clamping, texts and enumerations, and nested records. The other tests
 * round-trip enumerated values, check the default record, the UTF-16 limit on custom instructions,
 * dictionary deduplication, warning texts and their log target. They also cover how the merge
 * handles wrong types, given-up documents, settings it is not given, and new hook ids.
 */
#include "ov-core/config/policy.h"

#include <gtest/gtest.h>

#include "ov-core/testing/log_capture.h"

namespace ov::core::config {
namespace {

using ov::core::testing::LogCapture;

// Both sentinels start with '<', which compact JSON never does, so they cannot be mistaken for a
// real expected value.
constexpr std::string_view kFails = "<fails>";
constexpr std::string_view kAbsent = "<absent>";

// One table row. pointer is a JSON pointer into the written document, not into the record.
struct ReadCase {
  const char* input;          // a JSON object
  const char* pointer;        // where to look in the record written back
  std::string_view expected;  // compact JSON, kFails or kAbsent
};

// A parse failure is recorded against the test and yields a null Json, which user_config_from_json
// then refuses.
Json parse(std::string_view text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// Returns the same text on every call, so ids generated for blank hook ids can be written
// literally in the expected JSON.
std::string counter_ids() { return "generated-id"; }

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

// The comparison is made on the written JSON, so each case also checks how the writer spells and
// orders the field.
TEST_P(ReaderTable, ReadsAsExpected) {
  const auto& c = GetParam();
  auto read = user_config_from_json(parse(c.input), counter_ids);
  // kFails is handled before the writer runs, since a failed read has no record to write.
  if (c.expected == kFails) {
    EXPECT_FALSE(read.has_value()) << c.input;
    return;
  }
  ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
  const Json written = user_config_to_json(*read);
  const Json::json_pointer ptr(c.pointer);
  // kAbsent means the writer leaves the key out, as it does for a null optional text or device.
  if (c.expected == kAbsent) {
    EXPECT_FALSE(written.contains(ptr)) << c.input;
  } else {
    ASSERT_TRUE(written.contains(ptr)) << c.input;
    // Compact JSON has no spaces, so the expected texts are written without them.
    EXPECT_EQ(json::compact(written.at(ptr)), c.expected) << c.input;
  }
}

// Rounding is floor(x + 0.5) before the clamp, so 2.5, 99.5 and 50.5 all go up. A string where a
// top-level number belongs refuses the document, but inside hooks or dictionary it only leaves the
// default: 5000 for timeoutMs, 1 for version. Version truncates instead of rounding, so 2.9 gives
// 2.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReaderTable,
    ::testing::Values(ReadCase{R"({"pauseSensitivity": 2.5})", "/pauseSensitivity", "3"},
                      ReadCase{R"({"pauseSensitivity": 2.49})", "/pauseSensitivity", "2"},
                      ReadCase{R"({"pauseSensitivity": 0})", "/pauseSensitivity", "1"},
                      ReadCase{R"({"pauseSensitivity": 9})", "/pauseSensitivity", "5"},
                      ReadCase{R"({"pauseSensitivity": -4})", "/pauseSensitivity", "1"},
                      ReadCase{R"({"pauseSensitivity": "3"})", "/pauseSensitivity", kFails},
                      ReadCase{R"({"typingWpm": 5})", "/typingWpm", "10"},
                      ReadCase{R"({"typingWpm": 250})", "/typingWpm", "200"},
                      ReadCase{R"({"typingWpm": 99.5})", "/typingWpm", "100"},
                      ReadCase{R"({"typingWpm": null})", "/typingWpm", "null"},
                      ReadCase{R"({})", "/typingWpm", kAbsent},
                      ReadCase{R"({"typingWpm": "80"})", "/typingWpm", kFails},
                      ReadCase{R"({"transcriptionHistoryLimit": 0})", "/transcriptionHistoryLimit", "1"},
                      ReadCase{R"({"transcriptionHistoryLimit": 10000})", "/transcriptionHistoryLimit", "5000"},
                      ReadCase{R"({"transcriptionHistoryLimit": 50.5})", "/transcriptionHistoryLimit", "51"},
                      ReadCase{R"({"hooks": {"timeoutMs": 50}})", "/hooks/timeoutMs", "100"},
                      ReadCase{R"({"hooks": {"timeoutMs": 120000}})", "/hooks/timeoutMs", "60000"},
                      ReadCase{R"({"hooks": {"timeoutMs": 99.5}})", "/hooks/timeoutMs", "100"},
                      ReadCase{R"({"hooks": {"timeoutMs": "200"}})", "/hooks/timeoutMs", "5000"},
                      ReadCase{R"({"dictionary": {"version": 2.9}})", "/dictionary/version", "2"},
                      ReadCase{R"({"dictionary": {"version": -3}})", "/dictionary/version", "0"},
                      ReadCase{R"({"dictionary": {"version": "4"}})", "/dictionary/version", "1"}));

// Wrong JSON types fail only at top level. Right-typed but unknown texts fall back: "DE" becomes
// auto, "Dark" system, "nightly" stable. spelling never fails, even for 5. hotkey keeps its
// spaces, while secondaryHotkey is trimmed, including a leading U+00A0. Favourites keep
// duplicates. The last case shows that an unknown key changes nothing.
INSTANTIATE_TEST_SUITE_P(
    TextsAndEnums, ReaderTable,
    ::testing::Values(
        ReadCase{R"({"language": "keyboard"})", "/language", R"("keyboard")"},
        ReadCase{R"({"language": "yue"})", "/language", R"("yue")"},
        ReadCase{R"({"language": "DE"})", "/language", R"("auto")"},
        ReadCase{R"({"language": 42})", "/language", kFails},
        ReadCase{R"({"favoriteLanguages": "de"})", "/favoriteLanguages", kFails},
        ReadCase{R"({"favoriteLanguages": ["de", "de", "auto"]})", "/favoriteLanguages", R"(["de","de","auto"])"},
        ReadCase{R"({"spelling": {"en": "en-GB", "pt": "en-US", "xx": "xx-YY", "zh": "zh-Hant-TW", "fr": 1}})",
                 "/spelling", R"({"en":"en-GB","zh":"zh-Hant-TW"})"},
        ReadCase{R"({"spelling": {"en": "enGB"}})", "/spelling", "{}"},
        ReadCase{R"({"spelling": 5})", "/spelling", "{}"},
        ReadCase{R"({"inputDevice": "coreaudio:abc"})", "/inputDevice", R"("coreaudio:abc")"},
        ReadCase{R"({"inputDevice": "no colon"})", "/inputDevice", kAbsent},
        ReadCase{R"({"inputDevice": null})", "/inputDevice", kAbsent},
        ReadCase{R"({"inputDevice": 3})", "/inputDevice", kFails},
        ReadCase{R"({"hotkey": " F1 "})", "/hotkey", R"(" F1 ")"},
        ReadCase{R"({"secondaryHotkey": "\u00a0Alt+K "})", "/secondaryHotkey", R"("Alt+K")"},
        ReadCase{R"({"secondaryHotkey": "   "})", "/secondaryHotkey", R"("")"},
        ReadCase{R"({"secondaryHotkey": null})", "/secondaryHotkey", kFails},
        ReadCase{R"({"repasteTranscriptionHotkey": " F9\n"})", "/repasteTranscriptionHotkey", R"("F9")"},
        ReadCase{R"({"muteSystemAudioDuringRecording": 1})", "/muteSystemAudioDuringRecording", kFails},
        ReadCase{R"({"launchAtStartup": null})", "/launchAtStartup", kFails},
        ReadCase{R"({"hideLastTranscription": true})", "/hideLastTranscription", "true"},
        ReadCase{R"({"appearance": "dark"})", "/appearance", R"("dark")"},
        ReadCase{R"({"appearance": "Dark"})", "/appearance", R"("system")"},
        ReadCase{R"({"appearance": {"light": null}})", "/appearance", R"("light")"},
        ReadCase{R"({"appearance": {"light": null, "dark": null}})", "/appearance", kFails},
        ReadCase{R"({"appearance": {"light": 1}})", "/appearance", kFails},
        ReadCase{R"({"appearance": {}})", "/appearance", kFails},
        ReadCase{R"({"appearance": 2})", "/appearance", kFails},
        ReadCase{R"({"releaseChannel": "nightly"})", "/releaseChannel", R"("stable")"},
        ReadCase{R"({"releaseChannel": {"beta": null}})", "/releaseChannel", R"("beta")"},
        ReadCase{R"({"userName": ""})", "/userName", R"("")"}, ReadCase{R"({"userName": null})", "/userName", kAbsent},
        ReadCase{R"({"lastSignInEmail": false})", "/lastSignInEmail", kFails},
        ReadCase{R"({"hooks": []})", "/hooks", kFails}, ReadCase{R"({"indicator": null})", "/indicator", kFails},
        ReadCase{R"({"someFutureKey": [1]})", "/language", R"("auto")"}));

// The expected objects also fix the written member order: known members first, extra members after
// them in document order. In the recent-target case, the generic id, "__proto__", a numeric id and
// a bare number are dropped. A blank name becomes "Unknown application", 12.9 is truncated to 12,
// and -5 becomes 0. In the hooks case, "a" (test trigger), "b" (os "windows") and "c" (no os) are
// dropped. The kept hooks show an untrimmed id, a generated id, a blank name left out, a
// non-string command written as "" and only a literal false disabling a hook.
INSTANTIATE_TEST_SUITE_P(
    NestedRecords, ReaderTable,
    ::testing::Values(
        // Both switches booleans: the rest of the object survives.
        ReadCase{R"({"realtimeTranscription": {"enabled": false, "autoFormatterEnabled": true, "x": {"y": [1]}}})",
                 "/realtimeTranscription",
                 R"({"enabled":false,"autoFormatterEnabled":true,"magicFormatterEngine":"standard","x":{"y":[1]}})"},
        // A switch missing: an old record, its extra members go and silent becomes false.
        ReadCase{R"({"realtimeTranscription": {"enabled": false, "x": 1}})", "/realtimeTranscription",
                 R"({"enabled":false,"autoFormatterEnabled":true,"magicFormatterSilent":false,)"
                 R"("magicFormatterEngine":"standard"})"},
        ReadCase{
            R"({"realtimeTranscription": {"enabled": true, "autoFormatterEnabled": "yes", "magicFormatterSilent": true}})",
            "/realtimeTranscription/magicFormatterSilent", "true"},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterEngine": "classic"}})",
                 "/realtimeTranscription/magicFormatterEngine", R"("classic")"},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterEngine": {"classic": null}}})",
                 "/realtimeTranscription/magicFormatterEngine", R"("classic")"},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterEngine": "CLASSIC"}})",
                 "/realtimeTranscription/magicFormatterEngine", R"("standard")"},
        ReadCase{
            R"({"realtimeTranscription": {"magicFormatterCustomInstructions": "  Use\t\t\n British   \u0085spelling  "}})",
            "/realtimeTranscription/magicFormatterCustomInstructions", R"("Use British spelling")"},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterCustomInstructions": "say \"\"\"hi\"\" \""}})",
                 "/realtimeTranscription/magicFormatterCustomInstructions", R"("say \"hi\" \"")"},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterCustomInstructions": " \t "}})",
                 "/realtimeTranscription/magicFormatterCustomInstructions", kAbsent},
        ReadCase{R"({"realtimeTranscription": {"magicFormatterCustomInstructions": 12}})",
                 "/realtimeTranscription/magicFormatterCustomInstructions", kAbsent},
        ReadCase{R"({"indicator": {"waveformGradient": {"color1Enabled": false, "color2Enabled": false}}})",
                 "/indicator/waveformGradient",
                 R"({"color1Enabled":true,"color1":"#8921e4","color2Enabled":false,"color2":"#c9a2f2"})"},
        ReadCase{R"({"indicator": {"waveformGradient": {"color1": "#ABCDEF", "color2": "#abc", "other": 1}}})",
                 "/indicator/waveformGradient",
                 R"({"color1Enabled":true,"color1":"#ABCDEF","color2Enabled":true,"color2":"#c9a2f2"})"},
        ReadCase{R"({"indicator": {"waveformGradient": {"color1": "8921e4aa"}}})", "/indicator/waveformGradient/color1",
                 R"("#8921e4")"},
        ReadCase{R"({"indicator": {"z": 1, "magicFormatterDiffExpanded": "no", "a": 2}})", "/indicator",
                 R"({"magicFormatterDiffExpanded":true,"waveformGradient":{"color1Enabled":true,"color1":"#8921e4",)"
                 R"("color2Enabled":true,"color2":"#c9a2f2"},"z":1,"a":2})"},
        ReadCase{
            R"({"textInsertion": {"paste": {"modeMap": {"a.app": "paste", " b.app ": "type", "b.app": "plainText",)"
            R"( "__proto__": "paste", "c.app": "Paste", "d.app": {"type": null}}}}})",
            "/textInsertion/paste/modeMap", R"({"a.app":"paste","b.app":"plainText","d.app":"type"})"},
        ReadCase{
            R"({"textInsertion": {"paste": {"defaultMode": "paste", "modeMap": {"x": "paste", "wayland-generic": "type"},)"
            R"( "recentTargets": [{"id": "wayland-generic"}, {"id": " y ", "name": " ", "lastUsed": 12.9},)"
            R"( {"id": "__proto__"}, {"id": 4}, 7, {"id": "z", "name": " Zed ", "lastUsed": -5}]}}})",
            "/textInsertion/paste",
            R"({"defaultMode":"type","modeMap":{"x":"paste"},"recentTargets":[)"
            R"({"id":"y","name":"Unknown application","lastUsed":12},{"id":"z","name":"Zed","lastUsed":0}]})"},
        ReadCase{R"({"textInsertion": {"paste": 3, "tonePreset": "Casual"}})", "/textInsertion",
                 R"({"paste":{"defaultMode":"default","modeMap":{},"recentTargets":[]},"tonePreset":"formal"})"},
        ReadCase{R"({"textInsertion": {"tonePreset": "veryCasual"}})", "/textInsertion/tonePreset", R"("veryCasual")"},
        ReadCase{
            R"({"hooks": {"hooks": [)"
            R"({"id": "a", "trigger": "test", "os": "darwin"},)"
            R"({"id": "b", "trigger": "afterStop", "os": "windows"},)"
            R"({"id": "c", "trigger": "afterStop"},)"
            R"({"id": " d ", "name": "  ", "trigger": "afterStop", "os": "linux", "command": 5, "enabled": 0},)"
            R"({"id": "   ", "name": " N ", "trigger": "beforeStart", "os": "darwin", "command": "say hi", "enabled": null},)"
            R"({"id": "f", "trigger": "beforeStart", "os": "win32", "enabled": false, "extra": 1}]}})",
            "/hooks/hooks",
            R"([{"id":" d ","trigger":"afterStop","os":"linux","command":"","enabled":true},)"
            R"({"id":"generated-id","name":" N ","trigger":"beforeStart","os":"darwin","command":"say hi","enabled":true},)"
            R"({"id":"f","trigger":"beforeStart","os":"win32","command":"","enabled":false}])"}));

// Every value of every enumerated setting is written and read back as itself:
// a text written under one spelling and read under another would reset it.
TEST(Reader, EveryEnumeratedSettingReadsBackAsWritten) {
  // After a failed read, an empty record is returned so that the comparisons below still run and
  // show which value broke.
  auto round_trip = [](const UserConfig& config) {
    auto read = user_config_from_json(user_config_to_json(config), counter_ids);
    EXPECT_TRUE(read.has_value());
    return read.value_or(UserConfig{});
  };
  // Iterating each SettingTexts table covers every value that table lists with its text.
  for (const auto& [value, text] : SettingTexts<Appearance>::rows) {
    UserConfig c;
    c.appearance = value;
    EXPECT_EQ(round_trip(c).appearance, value) << text;
  }
  for (const auto& [value, text] : SettingTexts<ReleaseChannel>::rows) {
    UserConfig c;
    c.release_channel = value;
    EXPECT_EQ(round_trip(c).release_channel, value) << text;
  }
  for (const auto& [value, text] : SettingTexts<PasteMode>::rows) {
    UserConfig c;
    c.text_insertion.default_mode = value;
    EXPECT_EQ(round_trip(c).text_insertion.default_mode, value) << text;
  }
  for (const auto& [value, text] : SettingTexts<TonePreset>::rows) {
    UserConfig c;
    c.text_insertion.tone_preset = value;
    EXPECT_EQ(round_trip(c).text_insertion.tone_preset, value) << text;
  }
  for (const auto& [value, text] : SettingTexts<MagicFormatterEngine>::rows) {
    UserConfig c;
    c.realtime_transcription.magic_formatter_engine = value;
    EXPECT_EQ(round_trip(c).realtime_transcription.magic_formatter_engine, value) << text;
  }
  // MatchMode is only written inside a dictionary entry, so one entry carries it. The size check
  // makes sure the entry was not dropped on the way back.
  for (const auto& [value, text] : SettingTexts<MatchMode>::rows) {
    UserConfig c;
    c.dictionary.entries =
        DictionaryEntries({DictionaryEntry{.id = "e", .incorrect = "teh", .correction = "the", .match_mode = value}});
    const auto read = round_trip(c);
    ASSERT_EQ(read.dictionary.entries.size(), 1u) << text;
    EXPECT_EQ(read.dictionary.entries.begin()->match_mode, value) << text;
  }
  for (const auto& [os, os_text] : SettingTexts<HookOs>::rows) {
    // Test is left out because read_hooks drops any hook with that trigger.
    for (HookTrigger trigger : {HookTrigger::BeforeStart, HookTrigger::AfterStop}) {
      UserConfig c;
      c.hooks.hooks.push_back(Hook{.id = "h", .trigger = trigger, .os = os, .command = "true"});
      const auto read = round_trip(c);
      ASSERT_EQ(read.hooks.hooks.size(), 1u) << os_text;
      EXPECT_EQ(read.hooks.hooks[0].os, os) << os_text;
      EXPECT_EQ(read.hooks.hooks[0].trigger, trigger) << setting_text(trigger);
    }
  }
}

TEST(Reader, EmptyObjectIsTheDefaultRecord) {
  // Uses the default id source, which this input never calls.
  auto read = user_config_from_json(Json::object());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(user_config_eq(*read, default_user_config()));
}

TEST(Reader, CustomInstructionsLimitCountsUtf16Units) {
  // 99 astral characters are 198 units; one more ASCII letter is 199, two 200.
  std::string astral;
  // Each escaped group is one four-byte UTF-8 sequence outside the Basic Multilingual Plane, so it
  // counts two UTF-16 units.
  for (int i = 0; i < 99; ++i) astral += "\xF0\x9F\x98\x80";
  // Each pair gives the suffix and whether the text should survive the 200-unit limit.
  for (auto [suffix, kept] : {std::pair{"ab", true}, std::pair{"abc", false}}) {
    Json in = {{"realtimeTranscription", {{"magicFormatterCustomInstructions", astral + suffix}}}};
    auto read = user_config_from_json(in);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->realtime_transcription.magic_formatter_custom_instructions.has_value(), kept) << suffix;
  }
}

TEST(Reader, DictionaryRowsDeduplicateIntoTheFirst) {
  Json in = parse(R"({"dictionary": {"entries": [
      {"id": "1", "incorrect": "Straße", "correction": "A"},
      {"id": "2", "incorrect": "x", "correction": "B", "matchMode": "word"},
      {"id": "3", "incorrect": " STRASSE ", "correction": "C"},
      {"id": "4", "incorrect": "STRASSE", "correction": "D", "caseSensitive": true},
      {"id": "5", "incorrect": "straße", "correction": "E", "matchMode": "exact"},
      {"incorrect": "  ", "correction": "F"}]}})");
  auto read = user_config_from_json(in);
  ASSERT_TRUE(read.has_value());
  const auto& e = read->dictionary.entries;
  // Six rows go in and four come out: row 5 folds into row 1 and the blank row is dropped. Row 4
  // is case sensitive, so it stays apart from row 3.
  ASSERT_EQ(e.size(), 4u);
  // "Straße" lower-cases to "straße", not to "strasse": 1 and 3 stay apart.
  EXPECT_EQ(e[0].id, "1");
  // The surviving row keeps the first row's id and position but takes the later row's text and
  // correction.
  EXPECT_EQ(e[0].incorrect, "straße");
  EXPECT_EQ(e[0].correction, "E");
  EXPECT_EQ(e[1].id, "2");
  EXPECT_EQ(e[2].id, "3");
  EXPECT_EQ(e[3].id, "4");
}

TEST(Reader, LanguageWarnings) {
  LogCapture logs;
  auto read = user_config_from_json(parse(R"({"language": "DE", "favoriteLanguages": ["fr", "xx", 7]})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->language, "auto");
  EXPECT_EQ(read->favorite_languages, std::vector<std::string>{"fr"});
  // Messages follow document order: language first, then each rejected favourite. The text "xx" is
  // quoted because favourites are logged as compact JSON.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Unsupported language setting \"DE\" reset to auto [E-CFG-01]",
                                                       "Removed unsupported favourite language \"xx\" [E-CFG-04]",
                                                       "Removed unsupported favourite language 7 [E-CFG-04]"}));
  for (const auto& r : logs.records()) {
    // Each record is checked as well, so a message logged at the wrong level or under another
    // target fails even when its text matches.
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "ov_core::config::policy");
  }
}

TEST(Reader, RejectedLanguageIsShownByItsFirstSixteenCharacters) {
  LogCapture logs;
  (void)user_config_from_json(Json{{"language", "ääääääääääääääääääää"}});
  EXPECT_TRUE(logs.contains("Unsupported language setting \"ääääääääääääääää\" reset to auto [E-CFG-01]"));
}

TEST(Merge, WrongTypedKeyIsIgnoredOthersApply) {
  LogCapture logs;
  UserConfig current;
  current.pause_sensitivity = 4;
  current.user_name = "Ada";
  current.secondary_hotkey = "F6";
  UserConfig merged = merge_settings_tolerantly(
      current, parse(R"({"pauseSensitivity": "9", "hotkey": "F2", "userName": null, "secondaryHotkey": null,
                         "typingWpm": 300, "notASetting": 1})"));
  // The refused value leaves the earlier 4 in place rather than resetting it to the default.
  EXPECT_EQ(merged.pause_sensitivity, 4);
  EXPECT_EQ(merged.hotkey, "F2");
  EXPECT_FALSE(merged.user_name.has_value());
  EXPECT_EQ(merged.secondary_hotkey, "F6");
  EXPECT_EQ(merged.typing_wpm, TypingWpm::of(200));
  // Exactly two warnings, one for each refused member; the ignored key and the clamp log nothing.
  EXPECT_EQ(logs.count_containing("A setting had the wrong type and was ignored [E-CFG-03]"), 2u);
}

TEST(Merge, DocumentGivenUpReadsAsWhenKept) {
  const Json doc = parse(R"({"language": "de", "dictionary": {"version": 2, "entries": [
      {"id": "a", "incorrect": " teh ", "correction": "the"}, {"id": " ", "incorrect": "TEH", "correction": "The"},
      {"incorrect": "x", "correction": ""}, 7, {"id": "c", "incorrect": "recieve", "correction": "receive",
       "matchMode": "word", "caseSensitive": true}]}, "hotkey": 5})");
  const auto kept = merge_settings_tolerantly(default_user_config(), doc);
  // Json(doc) is a temporary, so this call takes the overload that moves dictionary texts; its
  // result must equal the copying read.
  const auto given_up = merge_settings_tolerantly(default_user_config(), Json(doc));
  EXPECT_TRUE(user_config_eq(kept, given_up));
  // " teh " and "TEH" fold into one row, which keeps id "a" but takes the later texts. The row
  // with an empty correction and the bare 7 are dropped, and "hotkey": 5 is only refused.
  ASSERT_EQ(given_up.dictionary.entries.size(), 2u);
  EXPECT_EQ(given_up.dictionary.entries[0], (DictionaryEntry{"a", "TEH", "The", false, MatchMode::Exact}));
  EXPECT_EQ(given_up.dictionary.entries[1].incorrect, "recieve");
}

TEST(Merge, UnnamedSettingsKeepTheirValuesAndWarningsAreNotRepeated) {
  LogCapture logs;
  UserConfig current;
  current.language = "fr";
  current.hooks.hooks = {Hook{"keep", std::nullopt, HookTrigger::AfterStop, HookOs::Darwin, "x", true}};
  // Only favoriteLanguages is named, so language and hooks keep their current values. The one
  // warning is for "zz".
  UserConfig merged = merge_settings_tolerantly(current, parse(R"({"favoriteLanguages": ["de", "zz"]})"));
  EXPECT_EQ(merged.language, "fr");
  EXPECT_EQ(merged.hooks, current.hooks);
  EXPECT_EQ(merged.favorite_languages, std::vector<std::string>{"de"});
  EXPECT_EQ(logs.count_containing("[E-CFG-04]"), 1u);
}

TEST(Merge, NewHookIdIsGeneratedOnceAndIsAUuid) {
  UserConfig merged = merge_settings_tolerantly(
      default_user_config(),
      parse(R"({"hooks": {"hooks": [{"trigger": "afterStop", "os": "darwin", "command": "x"}]}})"));
  ASSERT_EQ(merged.hooks.hooks.size(), 1u);
  const std::string& id = merged.hooks.hooks[0].id;
  // The merge always draws ids from new_uuid_v4, so this checks the version 4 layout: 36
  // characters, hyphens at 8, 13, 18 and 23, '4' as the version digit, and 8, 9, a or b as the
  // variant digit.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
}

}  // namespace
}  // namespace ov::core::config
