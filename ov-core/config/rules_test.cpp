/*
 * Table-driven googletest cases that pin down each rule with concrete inputs, including refusals,
 * trimming, fallbacks and Unicode case handling. Dictionary parsing is checked to give the same
 * result through both the copying and the consuming overloads. Deduplication is traced over six
 * rows that merge into four, with and without precomputed keys. The final test checks the size,
 * ends, uniqueness and name lookups of the transcription language table.
 */
#include "ov-core/config/rules.h"

#include <gtest/gtest.h>

#include "ov-core/config/languages.h"

namespace ov::core::config {
namespace {

// Malformed text becomes a default Json instead of failing the test, and every reader then refuses
// it.
Json parse(std::string_view text) { return json::parse(text).value_or(Json()); }

TEST(AppKey, TrimsAndRefusesObjectInternals) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const auto& c : std::vector<Case>{{"  com.app.x \t", "com.app.x"},
                                         {"__proto__", std::nullopt},
                                         {" prototype ", std::nullopt},
                                         {"constructor", std::nullopt},
                                         {"", std::nullopt},
                                         {" \u3000 ", std::nullopt},
                                         {"Prototype", "Prototype"}}) {
    EXPECT_EQ(sanitize_app_key(c.in), c.out) << c.in;
  }
}

TEST(PasteMode, ExactNamesAndTheSingleMemberObjectForm) {
  EXPECT_EQ(parse_paste_mode("plainText"), PasteMode::PlainText);
  // Names match only in exact case.
  for (auto bad : {"plaintext", "PlainText", "PLAINTEXT", "", "Paste"}) EXPECT_FALSE(parse_paste_mode(bad)) << bad;
  EXPECT_EQ(parse_paste_mode_value(parse(R"({"type": null})")), PasteMode::Type);
  // A non-null value, a second member or a bare number each give none.
  EXPECT_FALSE(parse_paste_mode_value(parse(R"({"type": 1})")));
  EXPECT_FALSE(parse_paste_mode_value(parse(R"({"type": null, "paste": null})")));
  EXPECT_FALSE(parse_paste_mode_value(parse("3")));
}

TEST(DictionaryEntryParse, Table) {
  struct Case {
    const char* in;
    bool accepted;
    const char* id;
    const char* incorrect;
    MatchMode mode;
    bool case_sensitive;
  };
  // Row 2: the blank id is replaced, "Word" is unknown so the mode is Exact, and 1 is not a
  // boolean. Row 4: the id is kept untrimmed. Refused rows set only the first two fields.
  const std::vector<Case> cases = {
      {R"({"id": "k", "incorrect": "  teh ", "correction": " the ", "matchMode": "word", "caseSensitive": true})", true,
       "k", "teh", MatchMode::Word, true},
      {R"({"id": "  ", "incorrect": "a", "correction": "b", "matchMode": "Word", "caseSensitive": 1})", true, "new",
       "a", MatchMode::Exact, false},
      {R"({"incorrect": "a", "correction": "b", "matchMode": "smart"})", true, "new", "a", MatchMode::Smart, false},
      {R"({"id": " x ", "incorrect": "a", "correction": "b"})", true, " x ", "a", MatchMode::Exact, false},
      {R"({"incorrect": "   ", "correction": "b"})", false},
      {R"({"incorrect": 5, "correction": "b"})", false},
      {R"({"incorrect": "a", "correction": ""})", false},
      {R"({"incorrect": "a", "correction": 1})", false},
      {R"(["a", "b"])", false},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.in);
    // new_id returns "new", so a generated id is visible in the result.
    auto e = parse_dictionary_entry(value, [] { return std::string("new"); });
    // Reading from a value given up takes its texts but reads the same.
    EXPECT_EQ(parse_dictionary_entry(Json(value), [] { return std::string("new"); }), e) << c.in;
    ASSERT_EQ(e.has_value(), c.accepted) << c.in;
    if (!e) continue;
    EXPECT_EQ(e->id, c.id) << c.in;
    EXPECT_EQ(e->incorrect, c.incorrect) << c.in;
    EXPECT_EQ(e->match_mode, c.mode) << c.in;
    EXPECT_EQ(e->case_sensitive, c.case_sensitive) << c.in;
  }
  // new_uuid_v4 serves directly as the IdSource; 36 characters is the hyphenated textual length of
  // a UUID.
  auto kept = parse_dictionary_entry(parse(R"({"incorrect": "a", "correction": " b "})"), new_uuid_v4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->correction, " b ");
  EXPECT_EQ(kept->id.size(), 36u);
}

TEST(DictionaryEntryKey, LowerCasesFullyUnlessCaseSensitive) {
  // The fields are id, incorrect, correction, case flag and mode. Full lowering turns İ into i
  // plus a combining dot, and the final Σ into ς.
  DictionaryEntry e{"i", "ÉCOLE İstanbul ΣΑΣ", "x", false, MatchMode::Exact};
  EXPECT_EQ(dictionary_entry_key(e), "exact|0|école i̇stanbul σας");
  e.case_sensitive = true;
  e.match_mode = MatchMode::Smart;
  EXPECT_EQ(dictionary_entry_key(e), "smart|1|ÉCOLE İstanbul ΣΑΣ");
}

TEST(DictionaryDeduplication, LaterRowsMergeIntoTheFirstWithTheirKey) {
  // "a" and "c" share "exact|0|teh", and "b" and "e" share "word|0|recieve". "d" is case-sensitive
  // and "f" is Smart, so both stay separate: six rows become four.
  const std::vector<DictionaryEntry> in = {
      {"a", "Teh", "the", false, MatchMode::Exact},        {"b", "recieve", "receive", false, MatchMode::Word},
      {"c", "TEH", "The", false, MatchMode::Exact},        {"d", "teh", "tEh", true, MatchMode::Exact},
      {"e", "Recieve", "Receive", false, MatchMode::Word}, {"f", "teh", "x", false, MatchMode::Smart},
  };
  const std::vector<DictionaryEntry> out = {
      {"a", "TEH", "The", false, MatchMode::Exact},
      {"b", "Recieve", "Receive", false, MatchMode::Word},
      {"d", "teh", "tEh", true, MatchMode::Exact},
      {"f", "teh", "x", false, MatchMode::Smart},
  };
  EXPECT_EQ(deduplicate_dictionary_entries(in), out);

  // Given the keys, the pass gives the same rows and leaves the kept rows' keys.
  std::vector<std::string> keys;
  // A merged row's key equals the first row's key, so the compacted keys match keys recomputed
  // from the output.
  for (const auto& e : in) keys.push_back(dictionary_entry_key(e));
  EXPECT_EQ(deduplicate_dictionary_entries(in, keys), out);
  ASSERT_EQ(keys.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(keys[i], dictionary_entry_key(out[i])) << i;
}

TEST(RecentTargetParse, Table) {
  struct Case {
    const char* in;
    std::optional<RecentTarget> out;
  };
  // The rows cover truncation, a negative time left at 0, a string time ignored, 1e30 saturating,
  // the fallback name for a blank name, and a trimmed wayland-generic id being refused.
  const std::vector<Case> cases = {
      {R"({"id": " a ", "name": " App ", "lastUsed": 1700000000123.9})", RecentTarget{"a", "App", 1700000000123}},
      {R"({"id": "a", "name": "  ", "lastUsed": -1})", RecentTarget{"a", "Unknown application", 0}},
      {R"({"id": "a", "lastUsed": "5"})", RecentTarget{"a", "Unknown application", 0}},
      {R"({"id": "a", "lastUsed": 1e30})", RecentTarget{"a", "Unknown application", UINT64_MAX}},
      {R"({"id": "__proto__"})", std::nullopt},
      {R"({"id": " wayland-generic ", "name": "W"})", std::nullopt},
      {R"({"id": 1})", std::nullopt},
      {R"({"name": "x"})", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recent_target(parse(c.in)), c.out) << c.in;
}

TEST(WaveformColor, Check) {
  for (auto ok : {"#8921e4", "#c9a2f2", "#8921E4", "#C9A2F2", "#000000"})
    EXPECT_TRUE(is_valid_waveform_color(ok)) << ok;
  // The bad inputs fail for having three digits, no "#", a trailing space, a non-hex "g" and seven
  // digits.
  for (auto bad : {"#abc", "8921e4", "#8921e4 ", "#8921g4", "red", "", "#8921e4f"})
    EXPECT_FALSE(is_valid_waveform_color(bad)) << bad;
}

TEST(HooksForTrigger, SelectsEnabledDarwinHooksWithACommand) {
  // Against BeforeStart: 2 is blank, 3 has another trigger, 4 is disabled and 5 is Linux. 6 is
  // kept because a byte order mark is not White_Space.
  const std::vector<Hook> hooks = {
      {"1", std::nullopt, HookTrigger::BeforeStart, HookOs::Darwin, "echo one", true},
      {"2", std::nullopt, HookTrigger::BeforeStart, HookOs::Darwin, " \u0085\t ", true},  // blank
      {"3", std::nullopt, HookTrigger::AfterStop, HookOs::Darwin, "echo three", true},
      {"4", std::nullopt, HookTrigger::BeforeStart, HookOs::Darwin, "echo four", false},
      {"5", std::nullopt, HookTrigger::BeforeStart, HookOs::Linux, "echo five", true},
      {"6", std::nullopt, HookTrigger::BeforeStart, HookOs::Darwin, "\xEF\xBB\xBF", true},  // U+FEFF is no White_Space
      {"7", std::nullopt, HookTrigger::BeforeStart, HookOs::Darwin, "echo seven", true},
  };
  auto ids = [](const std::vector<Hook>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.id);
    return out;
  };
  EXPECT_EQ(ids(hooks_for_trigger(hooks, HookTrigger::BeforeStart)), (std::vector<std::string>{"1", "6", "7"}));
  EXPECT_EQ(ids(hooks_for_trigger(hooks, HookTrigger::AfterStop)), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(hooks_for_trigger({}, HookTrigger::BeforeStart).empty());
}

TEST(Languages, TableAndNames) {
  // The table has 101 rows, starting with "auto". language_name matches codes in exact case, so
  // "DE" finds nothing.
  EXPECT_EQ(TRANSCRIPTION_LANGUAGES.size(), 101u);
  EXPECT_EQ(TRANSCRIPTION_LANGUAGES.front().code, "auto");
  EXPECT_EQ(TRANSCRIPTION_LANGUAGES.front().name, "Automatic");
  EXPECT_EQ(TRANSCRIPTION_LANGUAGES.back().code, "lo");
  EXPECT_EQ(TRANSCRIPTION_LANGUAGES.back().name, "Lao");
  std::set<std::string_view> codes;
  for (const auto& row : TRANSCRIPTION_LANGUAGES) codes.insert(row.code);
  EXPECT_EQ(codes.size(), 101u) << "codes are unique";
  EXPECT_EQ(language_name("de"), "German");
  EXPECT_EQ(language_name("jw"), "Javanese");
  EXPECT_EQ(language_name("my"), "Myanmar");
  EXPECT_EQ(language_name("auto"), "Automatic");
  EXPECT_FALSE(language_name("DE"));
  EXPECT_FALSE(language_name("keyboard"));
  EXPECT_FALSE(is_supported_language_code("keyboard"));
}

}  // namespace
}  // namespace ov::core::config
