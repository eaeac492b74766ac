/*
 * Tests for the settings store, run against a real temporary folder. They cover loading a missing,
 * unreadable, non-regular or older-version file and the backups each leaves, the exact text a save
 * writes, setters, patches, dictionary upserts, recent-target order, and how concurrent changes
 * share writes. SettingsDir gives each test a fresh folder and a store built over it, with one
 * manual clock the test sets by hand. Identity tells whether the file was rewritten. HeldWriter
 * stands in for the store's writer and holds each write until the test lets it go, so readers and
 * later changes can be watched while a save is under way.
 */
#include "ov-core/config/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/not_the_file.h"

namespace ov::core::config {
namespace {

namespace fs = std::filesystem;
using ov::core::testing::LogCapture;

// Each test gets its own mkdtemp folder, so no test sees another test's config.json, backups or
// reference files.
class SettingsDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the template in place, which is why the template is a mutable
  // std::string handed over through data().
  SettingsDir() {
    std::string tmpl = (fs::temp_directory_path() / "ov-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor during
  // teardown.
  ~SettingsDir() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config() const { return dir_ / "config.json"; }
  fs::path file(const char* name) const { return dir_ / name; }

  // Binary mode and a string_view length carry embedded NULs, 0xFF and \r bytes to disk unchanged.
  // The temporary stream is flushed and closed at the end of the statement, before the next line
  // runs.
  static void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // A missing file reads as "<missing>", so a comparison fails with a readable value instead of
  // throwing.
  static std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  // The inode and the nanosecond modification time are compared together. Replacing the file by
  // rename and writing it in place are both caught, and two Identities are equal only when neither
  // happened.
  struct Identity {
    ino_t inode;
    timespec mtime;
    bool operator==(const Identity& o) const {
      return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  // EXPECT is used rather than ASSERT because ASSERT cannot return from a function that returns a
  // value. A failed stat is reported, and the test carries on with whatever the zeroed struct
  // holds.
  Identity identity() const {
    struct stat st {};
    EXPECT_EQ(::stat(config().c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
  }

  // Every store shares clock_, so a wall time the test sets reaches recent-target stamps and
  // updatedAt. The version becomes last_seen_release_notes_version in a freshly made record, as
  // checked below.
  std::shared_ptr<ConfigManager> load(std::string version = "1.2.3") { return load_settings(dir_, version, clock_); }

  fs::path dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
};

// The exact bytes of the first save of defaults with language "de" under version 1.2.3. Keys come
// in a fixed order with two-space indentation, the sync section is an empty object, and there is
// no newline after the last brace.
constexpr std::string_view kFirstWrite = R"({
  "version": 5,
  "user": {
    "language": "de",
    "favoriteLanguages": [],
    "spelling": {},
    "muteSystemAudioDuringRecording": true,
    "pauseSensitivity": 3,
    "hotkey": "Control+Space",
    "toggleRecordingHotkey": true,
    "cancelTranscriptionHotkey": "Escape",
    "repasteTranscriptionHotkey": "F8",
    "launchAtStartup": true,
    "appearance": "system",
    "releaseChannel": "stable",
    "automaticUpdatesEnabled": true,
    "aiCommandModesEnabled": true,
    "correctionLearningEnabled": true,
    "disableLocalTranscriptionHistory": false,
    "transcriptionHistoryLimit": 50,
    "saveRecordingsLocally": false,
    "hideLastTranscription": false,
    "realtimeTranscription": {
      "enabled": true,
      "autoFormatterEnabled": true,
      "magicFormatterEngine": "standard"
    },
    "dictionary": {
      "version": 1,
      "entries": []
    },
    "indicator": {
      "magicFormatterDiffExpanded": true,
      "waveformGradient": {
        "color1Enabled": true,
        "color1": "#8921e4",
        "color2Enabled": true,
        "color2": "#c9a2f2"
      }
    },
    "textInsertion": {
      "paste": {
        "defaultMode": "default",
        "modeMap": {},
        "recentTargets": []
      },
      "tonePreset": "formal"
    },
    "hooks": {
      "hooks": [],
      "timeoutMs": 5000
    },
    "lastSeenReleaseNotesVersion": "1.2.3"
  },
  "sync": {}
})";

// A missing file is logged and left missing at load. The first change writes kFirstWrite, and
// saving the same value again changes neither inode nor mtime.
TEST_F(SettingsDir, MissingFileGivesDefaultsAndWritesOnlyOnAChange) {
  LogCapture logs;
  auto store = load();
  EXPECT_TRUE(logs.contains("Config file does not exist, using defaults"));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(store->user_config().last_seen_release_notes_version, "1.2.3");

  ASSERT_TRUE(store->set_language("de"));
  EXPECT_EQ(read(config()), kFirstWrite);
  const auto before = identity();
  // A setter given the value already held still reports success, even though it skips the write.
  EXPECT_TRUE(store->set_language("de"));
  EXPECT_EQ(identity(), before) << "an unchanged setting must not rewrite the file";
  // Only the first entry the folder lists is checked; it must be config.json.
  EXPECT_EQ(fs::directory_iterator(dir_)->path(), config()) << "no temporary or backup files";
}

TEST_F(SettingsDir, UnparsableFileIsBackedUpAndLeftUntilTheFirstChange) {
  using namespace std::string_literals;
  // Cut short, and a whole document with bytes after a NUL byte.
  for (const std::string& broken : {"{\"user\":"s, "{\"user\": {\"language\": \"fr\"}}\0garbage"s}) {
    // Each round starts from an empty folder, so the previous round's backup and file cannot
    // affect this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(config(), broken);
    LogCapture logs;
    auto store = load();
    EXPECT_TRUE(logs.contains("Settings file unreadable (invalid JSON); backed up and reset to defaults [E-CFG-05]"))
        << broken;
    EXPECT_TRUE(logs.contains("Backed up settings file to " + file("config.corrupted.json").string()));
    EXPECT_EQ(read(file("config.corrupted.json")), broken);
    EXPECT_EQ(read(config()), broken);
    // The reset record is the defaults with the running version filled in as the last seen release
    // notes version, just as for a missing file.
    EXPECT_TRUE(user_config_eq(store->user_config(), [] {
      auto d = default_user_config();
      d.last_seen_release_notes_version = "1.2.3";
      return d;
    }()));
    ASSERT_TRUE(store->set_language("de"));
    EXPECT_EQ(read(config()), kFirstWrite);
  }
}

// A document nested far deeper than any settings file is unreadable, not a
// crash at every start.
TEST_F(SettingsDir, DeeplyNestedFileIsUnreadable) {
  // Holds 100,000 '[' then 100,000 ']' under user.x. The load must report invalid JSON, back the
  // text up and fall back to the default language.
  const std::string deep = "{\"user\": {\"x\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  write(config(), deep);
  LogCapture logs;
  auto store = load();
  EXPECT_TRUE(logs.contains("Settings file unreadable (invalid JSON); backed up and reset to defaults [E-CFG-05]"));
  EXPECT_EQ(read(file("config.corrupted.json")), deep);
  EXPECT_EQ(store->language(), default_user_config().language);
}

// Bad UTF-8 gets its own reason, "invalid data", not the "invalid JSON" of a syntax error.
TEST_F(SettingsDir, InvalidUtf8IsUnreadable) {
  // Also after a NUL byte that ends a whole document.
  for (const std::string& text :
       {std::string("{\"user\": {\"userName\": \"\xFF\"}}"), std::string("{\"user\": {}}\0\xFF", 15)}) {
    // The length 15 covers every byte of the second literal, including its terminating NUL, so the
    // NUL in the middle does not cut the text short.
    write(config(), text);
    LogCapture logs;
    (void)load();
    EXPECT_TRUE(logs.contains("Settings file unreadable (invalid data); backed up and reset to defaults [E-CFG-05]"));
  }
}

// The top level here is an array, an empty object, a null user, an array user even with version 5,
// and a bare number. Each one is backed up under E-CFG-06 and the language reads as "auto".
TEST_F(SettingsDir, FileWithoutSettingsSectionIsBackedUp) {
  for (const char* text : {"[]", "{}", R"({"user": null})", R"({"version": 5, "user": [1]})", "7"}) {
    // The backup is not cleared between rounds, so each round also shows that a newer backup
    // replaces the one left before.
    write(config(), text);
    LogCapture logs;
    auto store = load();
    EXPECT_TRUE(logs.contains("Settings file has no settings section; backed up and reset to defaults [E-CFG-06]"))
        << text;
    EXPECT_EQ(read(file("config.corrupted.json")), text);
    EXPECT_EQ(store->language(), "auto");
  }
}

// While the backup of an unreadable file cannot be made, every save refuses to touch config.json.
// Each refusal is logged once under E-CFG-08, and the change is kept in memory. Once the backup
// can be written, the next save makes it first and then writes the held changes.
TEST_F(SettingsDir, UnreadableFileIsNeverReplacedBeforeItsBackupExists) {
  const std::string precious = R"({"user": {"language": "fr")";
  write(config(), precious);
  // A directory where the backup should go makes the backup fail.
  fs::create_directories(file("config.corrupted.json") / "blocker");
  LogCapture logs;
  auto store = load();
  EXPECT_EQ(logs.count_containing("[E-CFG-07]"), 1u);

  EXPECT_FALSE(store->set_language("de"));
  EXPECT_FALSE(store->apply_settings_patch(Json::object()));
  EXPECT_EQ(read(config()), precious);
  // Two refused saves, from set_language and from the patch, give two E-CFG-08 lines. The load's
  // E-CFG-07 is not repeated.
  EXPECT_EQ(logs.count_containing("[E-CFG-08]"), 2u);
  EXPECT_EQ(store->language(), "de") << "the change stays in memory";

  fs::remove_all(file("config.corrupted.json"));
  // The return value is ignored here; the reads that follow show that both the backup and the save
  // happened.
  store->set_input_device("coreaudio:x");
  EXPECT_EQ(read(file("config.corrupted.json")), precious);
  // The language change made while saves were refused reaches the file with this later, unrelated
  // save.
  EXPECT_NE(read(config()).find("\"language\": \"de\""), std::string::npos);
}

// A directory at config.json is unreadable ("is a directory"), and moving it aside fails exactly
// once. The store still starts on defaults.
TEST_F(SettingsDir, DirectoryInPlaceOfTheFile) {
  fs::create_directories(config());
  LogCapture logs;
  auto store = load();
  EXPECT_TRUE(logs.contains("Settings file unreadable (is a directory); backed up and reset to defaults [E-CFG-05]"));
  EXPECT_EQ(logs.count_containing("Could not back up settings file ("), 1u);
  EXPECT_EQ(store->language(), "auto");
}

TEST_F(SettingsDir, ALinkOrAFifoInPlaceOfTheFileIsUnreadableAndNeverFollowed) {
  const std::string elsewhere = R"({"version": 5, "user": {"language": "fr"}})";
  // kNotTheFile lists the non-regular entries to put at config.json, each pointing at or standing
  // for elsewhere.json. Its name, kind and fifo fields label the case, give the logged reason and
  // say which type the backup should keep.
  for (const auto& c : ov::core::testing::kNotTheFile) {
    SCOPED_TRACE(c.name);
    write(file("elsewhere.json"), elsewhere);
    ov::core::testing::put_not_the_file(c, config(), file("elsewhere.json"));
    LogCapture logs;
    // The lambda captures everything by value, including the result slot through a shared pointer,
    // so nothing it touches lives on this test's stack.
    auto store = std::make_shared<std::shared_ptr<ConfigManager>>();
    // returns_within bounds the load, because opening a FIFO for reading can block until a writer
    // appears.
    ASSERT_TRUE(ov::core::testing::returns_within(
        [store, dir = dir_, clock = clock_] { *store = load_settings(dir, "1.2.3", clock); }));
    ASSERT_TRUE(*store);
    EXPECT_TRUE(logs.contains(fmt::format(
        "Settings file unreadable ({}); backed up and reset to defaults [E-CFG-05]", c.kind)))
        << ::testing::PrintToString(logs.messages());
    // Unlike the directory case, moving the entry aside succeeds, so no backup failure is logged.
    EXPECT_EQ(logs.count_containing("Could not back up settings file ("), 0u);
    EXPECT_EQ((*store)->language(), "auto");
    // Set aside as it is, so the next save makes a regular file and the
    // file the link names keeps its content.
    EXPECT_EQ(fs::symlink_status(file("config.corrupted.json")).type(),
              c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
    // The save after the entry was moved aside must create a regular file at config.json, and the
    // text elsewhere.json holds must stay as written.
    ASSERT_TRUE((*store)->set_language("de"));
    EXPECT_EQ(fs::symlink_status(config()).type(), fs::file_type::regular);
    EXPECT_EQ(read(file("elsewhere.json")), elsewhere);
    // Both entries are removed so the next case starts with neither config.json nor a backup.
    // elsewhere.json is rewritten at the top of each round.
    fs::remove(config());
    fs::remove(file("config.corrupted.json"));
  }
}

// A file with no version field counts as version 1. The log must hold exactly these three lines in
// order. The padded "CommandOrControl+Alt+V" repaste hotkey becomes F8, and the string "9" is the
// single wrong-type value, so pauseSensitivity keeps its default of 3. Unknown and dropped
// realtime keys vanish while enabled=false stays. A migrated record gets no release-notes version,
// and, unlike a current file, it is written back as version 5 during the load.
TEST_F(SettingsDir, VersionOneFileIsMigrated) {
  const std::string v1 = R"({"user": {"language": "fr", "repasteTranscriptionHotkey": "  CommandOrControl+Alt+V ",
    "realtimeTranscription": {"enabled": false, "magicFormatterSilent": true, "old": 1},
    "pauseSensitivity": "9", "hotkey": "F5"}})";
  write(config(), v1);
  LogCapture logs;
  auto store = load();
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "Migrating config from v1 to v5",
                                 "Backed up settings file to " + file("config.v1.backup.json").string(),
                                 "A setting had the wrong type and was ignored [E-CFG-03]",
                             }));
  EXPECT_EQ(read(file("config.v1.backup.json")), v1);
  const auto user = store->user_config();
  EXPECT_EQ(user.repaste_transcription_hotkey, "F8");
  EXPECT_EQ(user.pause_sensitivity, 3);
  EXPECT_EQ(user.hotkey, "F5");
  EXPECT_EQ(user.language, "fr");
  EXPECT_EQ(json::compact(user_config_to_json(user)["realtimeTranscription"]),
            R"({"enabled":false,"autoFormatterEnabled":true,"magicFormatterEngine":"standard"})");
  EXPECT_EQ(user.last_seen_release_notes_version, std::nullopt);
  auto written = json::parse(read(config()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["version"], 5);
  EXPECT_EQ((*written)["user"]["repasteTranscriptionHotkey"], "F8");
}

// One migration case: the file's text, the backup name it should leave, the repaste hotkey
// expected after loading, and the realtime section expected in the stored record.
struct MigrationCase {
  const char* file;
  const char* backup;  // expected backup name
  const char* repaste;
  const char* realtime;  // compact JSON of the stored record's realtimeTranscription
};

// Combines SettingsDir's folder and store with one MigrationCase per run.
class Migration : public SettingsDir, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, RunsTheStepsOfItsVersion) {
  const auto& c = GetParam();
  write(config(), c.file);
  LogCapture logs;
  auto store = load();
  EXPECT_TRUE(fs::exists(file(c.backup))) << c.file;
  const auto user = store->user_config();
  EXPECT_EQ(user.repaste_transcription_hotkey, c.repaste) << c.file;
  EXPECT_EQ(json::compact(user_config_to_json(user)["realtimeTranscription"]), c.realtime) << c.file;
}

// The realtime section of a default record, with both switches on and the standard engine.
constexpr const char* kBoth = R"({"enabled":true,"autoFormatterEnabled":true,"magicFormatterEngine":"standard"})";

// A leading space in a version-2 repaste hotkey gives F8. Version 3 keeps the exact old hotkey and
// drops magicFormatterSilent, and its wrong-typed "enabled" leaves the section at defaults. The
// string "5" is not a number and is treated as version 1. Version 4.5 keeps the old hotkey,
// magicFormatterSilent and the unknown key k, and magicFormatterEngine is placed after the known
// keys and before k.
INSTANTIATE_TEST_SUITE_P(
    Versions, Migration,
    ::testing::Values(
        MigrationCase{
            R"({"version": 2, "user": {"language": "auto", "repasteTranscriptionHotkey": " CommandOrControl+Alt+V"}})",
            "config.v2.backup.json", "F8", kBoth},
        MigrationCase{
            R"({"version": 3, "user": {"language": "auto", "repasteTranscriptionHotkey": "CommandOrControl+Alt+V",
                      "realtimeTranscription": {"enabled": false, "magicFormatterSilent": true}}})",
            "config.v3.backup.json", "CommandOrControl+Alt+V",
            R"({"enabled":false,"autoFormatterEnabled":true,"magicFormatterEngine":"standard"})"},
        MigrationCase{R"({"version": 3, "user": {"language": "auto", "realtimeTranscription": {"enabled": "no"}}})",
                      "config.v3.backup.json", "F8", kBoth},
        MigrationCase{R"({"version": 4, "user": {"language": "auto"}})", "config.v4.backup.json", "F8", kBoth},
        MigrationCase{R"({"version": "5", "user": {"language": "auto"}})", "config.v1.backup.json", "F8", kBoth},
        MigrationCase{
            R"({"version": 4.5, "user": {"language": "auto", "repasteTranscriptionHotkey": "CommandOrControl+Alt+V",
                      "realtimeTranscription": {"enabled": true, "autoFormatterEnabled": false, "magicFormatterSilent": true, "k": 1}}})",
            "config.v4.5.backup.json", "CommandOrControl+Alt+V",
            R"({"enabled":true,"autoFormatterEnabled":false,"magicFormatterSilent":true,)"
            R"("magicFormatterEngine":"standard","k":1})"}));

// The version is named exactly as written, 4.5 not 4 or 5, both in the log and in the backup name.
// The user section has no language, so it is reset with E-CFG-02.
TEST_F(SettingsDir, FractionalVersionIsNamedAsWritten) {
  write(config(), R"({"version": 4.5, "user": {}})");
  LogCapture logs;
  (void)load();
  EXPECT_EQ(logs.messages().front(), "Migrating config from v4.5 to v5");
  EXPECT_TRUE(logs.contains("Language setting missing; reset to auto [E-CFG-02]"));
  EXPECT_TRUE(fs::exists(file("config.v4.5.backup.json")));
}

// A version-5 file is never written back at load, even when values are read differently from their
// text. "DE" reads as auto and 2.5 as the default sensitivity 3. The stamp's surrounding spaces
// are trimmed and its offset is kept, and dictionaryDirty is read.
TEST_F(SettingsDir, CurrentVersionIsNeverRewrittenAtLoad) {
  const std::string text = R"({"version": 5, "user": {"language": "DE", "pauseSensitivity": 2.5},
    "sync": {"updatedAt": " 2025-03-07T14:05:09.123+01:00 ", "dictionaryDirty": true}})";
  write(config(), text);
  const auto before = identity();
  LogCapture logs;
  auto store = load();
  EXPECT_EQ(identity(), before);
  EXPECT_EQ(read(config()), text);
  EXPECT_EQ(store->language(), "auto");
  EXPECT_EQ(store->pause_sensitivity(), 3);
  EXPECT_EQ(store->sync_updated_at(), (ConfigSyncState{"2025-03-07T14:05:09.123+01:00", true}));
}

// A stamp that is not a timestamp, wrong-typed fields or a non-object section all leave the whole
// sync state at its empty value. Even the well-formed dictionaryDirty false in the first case
// yields no more than that.
TEST_F(SettingsDir, SyncStampsAreReadStrictly) {
  for (const char* sync : {R"({"updatedAt": "yesterday", "dictionaryDirty": false})",
                           R"({"updatedAt": 5, "dictionaryDirty": "true"})", R"("x")"}) {
    write(config(), std::string(R"({"version": 5, "user": {"language": "auto"}, "sync": )") + sync + "}");
    EXPECT_EQ(load()->sync_updated_at(), ConfigSyncState{}) << sync;
  }
}

TEST(SettingsFile, SyncSectionHoldsOnlyPresentStampsAndAPendingUpload) {
  struct Case {
    ConfigSyncState sync;
    const char* section;  // compact JSON of "sync" as written
  };
  // dictionaryDirty false and absent are written alike, as nothing; only true appears. updatedAt
  // appears whenever present.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{std::nullopt, false}, "{}"},
      {{std::nullopt, true}, R"({"dictionaryDirty":true})"},
      {{"2025-03-07T14:05:09.123Z", false}, R"({"updatedAt":"2025-03-07T14:05:09.123Z"})"},
      {{"2025-03-07T14:05:09.123Z", true}, R"({"updatedAt":"2025-03-07T14:05:09.123Z","dictionaryDirty":true})"},
  };
  for (const auto& c : cases) {
    auto written = json::parse(settings_file_text(default_user_config(), c.sync));
    ASSERT_TRUE(written);
    EXPECT_EQ(json::compact((*written)["sync"]), c.section) << c.section;
  }
}

// The file is written straight from the record; it must be exactly the tree
// form printed, for every kind of value and for odd texts.
TEST(SettingsFile, TextIsTheTreeFormPrintedByteForByte) {
  using namespace std::string_literals;  // "…"s keeps the embedded NUL and reads no further
  // These texts probe escaping: empty, quote and backslash, control characters, an embedded NUL
  // with 0x01, 0x1f and 0x7f, non-ASCII with an emoji and U+2028, bytes that are not valid UTF-8,
  // and "</script>".
  const std::vector<std::string> odd = {"",
                                        "plain",
                                        "quote \" and backslash \\",
                                        "line\nbreak\ttab\r\b\f",
                                        "nul \0 and \x01\x1f\x7f"s,
                                        "é ö ß я 😀 \u2028",
                                        "broken \xC3 \xFF \xED\xA0\x80 utf-8",
                                        "</script>"};
  // Every optional field is set, and odd texts go into values and into map keys alike.
  UserConfig u = default_user_config();
  u.language = "de";
  u.favorite_languages = {"de", "fr"};
  u.spelling = {{"en", "en-GB"}, {"de", "de-CH"}};
  u.input_device = odd[4];
  u.secondary_hotkey = "Alt+K";
  u.user_name = odd[5];
  u.typing_wpm = TypingWpm::null();
  u.last_sign_in_email = odd[2];
  u.last_seen_release_notes_version = "1.2.3";
  u.realtime_transcription.magic_formatter_silent = false;
  u.realtime_transcription.magic_formatter_custom_instructions = odd[3];
  // The extra trees mix nested arrays and objects, negative and fractional numbers, null, an
  // odd-text key and 1e-7, so every number form goes through the writer.
  u.realtime_transcription.extra = {{"nested", Json::parse(R"({"a": [1, -2, 2.5, {"b": {}}, []], "c": null})")},
                                    {odd[6], Json::array()},
                                    {"float", 1e-7}};
  u.indicator.extra = {{"deep", Json::parse(R"([[{"x": [true, false, "s"]}]])")}, {"empty", Json::object()}};
  u.text_insertion.mode_map = {{odd[1], PasteMode::PlainText}, {odd[2], PasteMode::Type}};
  u.text_insertion.default_mode = PasteMode::Paste;
  u.text_insertion.tone_preset = TonePreset::VeryCasual;
  u.hooks.hooks = {{"h1", std::nullopt, HookTrigger::BeforeStart, HookOs::Linux, odd[3], false},
                   {"h2", odd[6], HookTrigger::AfterStop, HookOs::Darwin, "", true}};
  u.hooks.timeout_ms = 60000;
  // Row i pairs odd[i] with odd[(i+3)%8], so every text appears both as incorrect and as
  // correction. case_sensitive alternates and the match modes cycle 0, 1, 2. Target stamps are 1
  // << (i*8): 1, 256, and so on up to 2^56 at i=7, beyond the 2^53 a double holds exactly.
  for (size_t i = 0; i < odd.size(); ++i) {
    u.dictionary.entries.edit().push_back(
        {fmt::format("id-{}", i), odd[i], odd[(i + 3) % odd.size()], i % 2 == 0, static_cast<MatchMode>(i % 3)});
    u.text_insertion.recent_targets.push_back({odd[i], odd[(i + 1) % odd.size()], uint64_t{1} << (i * 8)});
  }
  // A copy with a numeric rate, so both the null and the number form of typingWpm are printed.
  UserConfig typing = u;
  typing.typing_wpm = TypingWpm::of(120);
  // Three pairs: defaults with no sync, the odd record with both stamps, and the numeric-rate
  // record with only a pending upload.
  for (const auto& [user, sync] : std::vector<std::pair<UserConfig, ConfigSyncState>>{
           {default_user_config(), {}}, {u, {"2025-03-07T14:05:09.123Z", true}}, {typing, {std::nullopt, true}}}) {
    Json tree = Json::object();
    tree["version"] = kSettingsFileVersion;
    tree["user"] = user_config_to_json(user);
    tree["sync"] = Json::object();
    // Builds the reference sync section by the same rule the previous test checks: updatedAt when
    // present, dictionaryDirty only when true.
    if (sync.updated_at) tree["sync"]["updatedAt"] = *sync.updated_at;
    if (sync.dictionary_dirty.value_or(false)) tree["sync"]["dictionaryDirty"] = true;
    EXPECT_EQ(settings_file_text(user, sync), json::pretty(tree));
  }
}

// A failed save returns false and logs once. It keeps the new value in memory and leaves no
// config.json.tmp behind. An upsert whose save fails returns nullopt, but its row is still held in
// memory.
TEST_F(SettingsDir, FailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  auto store = load();
  ASSERT_TRUE(store->set_language("fr"));
  const std::string before = read(config());
  // A non-empty directory in the file's place makes the final rename fail.
  fs::remove(config());
  fs::create_directories(config() / "x");
  LogCapture logs;
  EXPECT_FALSE(store->set_language("de"));
  EXPECT_EQ(logs.count_containing("Could not save settings ("), 1u);
  EXPECT_EQ(store->language(), "de");
  EXPECT_FALSE(fs::exists(file("config.json.tmp")));
  EXPECT_EQ(store->upsert_dictionary_entry(Json{{"incorrect", "a"}, {"correction", "b"}}), std::nullopt);
  EXPECT_EQ(store->dictionary_config().entries.size(), 1u);
}

// A patch applies each key it names. Nested objects merge, so the second patch touches only color2
// and keeps the earlier indicator values and the unknown key x. The secondary hotkey is trimmed.
// null clears userName but is a wrong type for secondaryHotkey, and with the string "3" it makes
// the two E-CFG-03 lines. Without dictionary keys the pending-upload flag stays unset, and even an
// empty patch rewrites the file without changing the record.
TEST_F(SettingsDir, PatchAppliesKeyByKeyAndAlwaysWrites) {
  auto store = load();
  ASSERT_TRUE(store->apply_settings_patch(Json::parse(
      R"({"user": {"userName": "Ada", "secondaryHotkey": " F6 ", "indicator": {"magicFormatterDiffExpanded": false, "x": 1}}})")));
  LogCapture logs;
  ASSERT_TRUE(store->apply_settings_patch(Json::parse(R"({"user": {
      "pauseSensitivity": "3", "hotkey": "F2", "userName": null, "secondaryHotkey": null,
      "indicator": {"waveformGradient": {"color2": "#000000"}}}})")));
  EXPECT_EQ(logs.count_containing("A setting had the wrong type and was ignored [E-CFG-03]"), 2u);
  auto u = store->user_config();
  EXPECT_EQ(u.hotkey, "F2");
  EXPECT_EQ(u.pause_sensitivity, 3);
  EXPECT_FALSE(u.user_name);
  EXPECT_EQ(u.secondary_hotkey, "F6");
  EXPECT_FALSE(u.indicator.magic_formatter_diff_expanded);
  EXPECT_EQ(u.indicator.waveform_gradient.color2, "#000000");
  EXPECT_EQ(u.indicator.extra.size(), 1u);
  EXPECT_EQ(store->sync_updated_at().dictionary_dirty, std::nullopt);

  const auto before = identity();
  EXPECT_TRUE(store->apply_settings_patch(Json::object()));
  EXPECT_FALSE(identity() == before) << "a patch always rewrites the file";
  EXPECT_TRUE(user_config_eq(store->user_config(), u));
}

// "casual" selects Casual, but "Paste" with a capital letter does not select Paste. modeMap is
// replaced as a whole, so com.a is gone. The patch's empty recentTargets leaves the recorded
// target in place.
TEST_F(SettingsDir, PatchOfTextInsertionAndDictionary) {
  auto store = load();
  store->record_recent_target("com.a", "A");
  ASSERT_TRUE(store->set_paste_mode_for_app("com.a", PasteMode::Type));
  ASSERT_TRUE(store->upsert_dictionary_entry(Json{{"incorrect", "a"}, {"correction", "b"}}));
  ASSERT_TRUE(store->apply_settings_patch(Json::parse(R"({"user": {"textInsertion": {
      "tonePreset": "casual",
      "paste": {"defaultMode": "Paste", "modeMap": {"com.b": "plainText"}, "recentTargets": []}}}})")));
  auto t = store->user_config().text_insertion;
  EXPECT_EQ(t.tone_preset, TonePreset::Casual);
  EXPECT_EQ(t.default_mode, PasteMode::Default);
  EXPECT_EQ(t.mode_map, (OrderedMap<PasteMode>{{"com.b", PasteMode::PlainText}}));
  ASSERT_EQ(t.recent_targets.size(), 1u);

  // A mode given as an object whose single key names it, here {"type": null}, selects Type.
  ASSERT_TRUE(store->apply_settings_patch(
      Json::parse(R"({"user": {"textInsertion": {"paste": {"defaultMode": {"type": null}}}}})")));
  EXPECT_EQ(store->user_config().text_insertion.default_mode, PasteMode::Type);

  // Emptying the dictionary through a patch marks it as waiting for upload.
  ASSERT_TRUE(store->apply_settings_patch(Json::parse(R"({"user": {"dictionary": {"entries": []}}})")));
  EXPECT_TRUE(store->dictionary_config().entries.empty());
  EXPECT_EQ(store->sync_updated_at().dictionary_dirty, true);
}

// Under "auto", favourites decide. After discounting "auto" and the repeated "de", one distinct
// favourite remains and is used, while two give auto and the keyboard is ignored. Under
// "keyboard", the keyboard language wins, then a single favourite, then auto. A fixed language
// such as "fr" ignores both.
TEST_F(SettingsDir, EffectiveTranscriptionLanguage) {
  struct Case {
    const char* language;
    std::vector<std::string> favourites;
    std::optional<std::string> keyboard;
    const char* expected;
  };
  auto store = load();
  for (const auto& c : std::vector<Case>{{"auto", {"auto", "de", "de"}, std::nullopt, "de"},
                                         {"auto", {"de", "fr"}, std::nullopt, "auto"},
                                         {"auto", {}, "fr", "auto"},
                                         {"keyboard", {"it"}, std::nullopt, "it"},
                                         {"keyboard", {}, std::nullopt, "auto"},
                                         {"keyboard", {"it"}, "ja", "ja"},
                                         {"fr", {"de"}, "ja", "fr"}}) {
    // Language and favourites are set in one update so each case starts from exactly its own pair.
    store->update_user([&](UserConfig& u) {
      u.language = c.language;
      u.favorite_languages = c.favourites;
    });
    store->set_keyboard_language(c.keyboard);
    EXPECT_EQ(store->effective_transcription_language(), c.expected) << c.language;
  }
}

// An unknown code such as "FR" is stored as auto, and the setter still returns true. An empty
// device is stored as no value but read back as "". App ids are trimmed. Reserved names and blank
// ids are refused, and neither a refusal nor a repeated mode rewrites the file.
TEST_F(SettingsDir, SimpleSetters) {
  auto store = load();
  EXPECT_TRUE(store->set_language("keyboard"));
  EXPECT_EQ(store->language(), "keyboard");
  EXPECT_TRUE(store->set_language("FR"));
  EXPECT_EQ(store->language(), "auto");

  store->set_input_device("coreaudio:mic");
  EXPECT_EQ(store->input_device(), "coreaudio:mic");
  store->set_input_device("");
  EXPECT_EQ(store->input_device(), "");
  EXPECT_FALSE(store->user_config().input_device.has_value());

  EXPECT_TRUE(store->set_paste_mode_for_app("  com.x  ", PasteMode::Paste));
  EXPECT_EQ(store->user_config().text_insertion.mode_map, (OrderedMap<PasteMode>{{"com.x", PasteMode::Paste}}));
  const auto before = identity();
  for (const char* refused : {"__proto__", "prototype", "constructor", "   "})
    EXPECT_FALSE(store->set_paste_mode_for_app(refused, PasteMode::Type)) << refused;
  EXPECT_TRUE(store->set_paste_mode_for_app("com.x", PasteMode::Paste));
  EXPECT_EQ(identity(), before);

  // The key an older release used for the default mode is stored as the
  // reader would read it back.
  EXPECT_TRUE(store->set_paste_mode_for_app(" wayland-generic ", PasteMode::Type));
  store->record_recent_target("wayland-generic", "W");
  const auto stored = store->user_config().text_insertion;
  EXPECT_EQ(stored.default_mode, PasteMode::Type);
  EXPECT_EQ(stored.mode_map, (OrderedMap<PasteMode>{{"com.x", PasteMode::Paste}}));
  EXPECT_TRUE(stored.recent_targets.empty());
  EXPECT_TRUE(user_config_eq(load()->user_config(), store->user_config())) << "same after a reload";

  // Removing an app's preference drops both its map entry and its recent target.
  store->record_recent_target("com.x", "X");
  EXPECT_TRUE(store->remove_paste_preference("com.x"));
  EXPECT_TRUE(store->user_config().text_insertion.mode_map.empty());
  EXPECT_TRUE(store->user_config().text_insertion.recent_targets.empty());
}

// The hundred targets are pushed app99 first with stamp 1,000,099 down to app0 at 1,000,000, so
// the list is newest first. Recording "new" at 2,000,000 puts it in front, and app0 drops off to
// keep the cap of 100.
TEST_F(SettingsDir, RecentTargetsAreNewestFirstAndCappedAtOneHundred) {
  auto store = load();
  // One hundred targets, app0 the oldest, written in one step.
  store->update_user([](UserConfig& u) {
    for (int i = 99; i >= 0; --i)
      u.text_insertion.recent_targets.push_back({fmt::format("app{}", i), "n", 1'000'000u + static_cast<uint64_t>(i)});
  });
  clock_->set_wall_time(runtime::WallTime(std::chrono::milliseconds(2'000'000)));
  store->record_recent_target("new", "New");
  auto targets = store->user_config().text_insertion.recent_targets;
  ASSERT_EQ(targets.size(), 100u);
  EXPECT_EQ(targets.front(), (RecentTarget{"new", "New", 2'000'000}));
  EXPECT_EQ(targets.back().id, "app1") << "the oldest, app0, fell off";

  // A known application moves to the front with the new time; a blank name is replaced.
  clock_->set_wall_time(runtime::WallTime(std::chrono::milliseconds(2'000'001)));
  // " app50 " is trimmed and moved, not duplicated. The blank name " \t" becomes "Unknown
  // application".
  store->record_recent_target(" app50 ", " \t");
  targets = store->user_config().text_insertion.recent_targets;
  ASSERT_EQ(targets.size(), 100u);
  EXPECT_EQ(targets[0], (RecentTarget{"app50", "Unknown application", 2'000'001}));
  EXPECT_EQ(targets[1].id, "new");
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](auto& t) { return t.id == "app50"; }), 1);

  // Equal stamps keep the new entry first (stable order).
  store->record_recent_target("tie", "T");
  EXPECT_EQ(store->user_config().text_insertion.recent_targets[0].id, "tie");
  EXPECT_EQ(store->user_config().text_insertion.recent_targets[1].id, "app50");

  const auto before = identity();
  // A reserved id is refused without a write.
  store->record_recent_target("__proto__", "x");
  EXPECT_EQ(identity(), before);
}

// Only content the user chose counts. The hotkey, colours, hooks, recent targets, a name of only
// space and no-break space, and a null rate do not. A rate, the silent switch, a name, a history
// limit above the default 50, a mode-map entry and a dictionary row do.
TEST_F(SettingsDir, HasCustomPreferences) {
  struct Case {
    const char* what;
    std::function<void(UserConfig&)> change;
    bool custom;
  };
  const std::vector<Case> cases = {
      {"defaults", [](UserConfig&) {}, false},
      {"hotkey", [](UserConfig& u) { u.hotkey = "F1"; }, false},
      {"colours", [](UserConfig& u) { u.indicator.waveform_gradient.color1 = "#000000"; }, false},
      {"hooks and recents",
       [](UserConfig& u) {
         u.hooks.timeout_ms = 100;
         u.text_insertion.recent_targets.push_back({"a", "A", 1});
       },
       false},
      {"blank name", [](UserConfig& u) { u.user_name = " \u00a0"; }, false},
      {"null wpm", [](UserConfig& u) { u.typing_wpm = TypingWpm::null(); }, false},
      {"typingWpm 80", [](UserConfig& u) { u.typing_wpm = TypingWpm::of(80); }, true},
      {"silent", [](UserConfig& u) { u.realtime_transcription.magic_formatter_silent = true; }, true},
      {"name", [](UserConfig& u) { u.user_name = "Ada"; }, true},
      {"history limit", [](UserConfig& u) { u.transcription_history_limit = 51; }, true},
      {"mode map", [](UserConfig& u) { u.text_insertion.mode_map.emplace_back("a", PasteMode::Type); }, true},
      {"dictionary",
       [](UserConfig& u) {
         u.dictionary.entries.edit().push_back({"i", "a", "b"});
       },
       true},
  };
  auto store = load();
  for (const auto& c : cases) {
    // Each case first resets the whole record to defaults, so changes from earlier cases do not
    // pile up.
    store->update_user([&](UserConfig& u) {
      u = default_user_config();
      c.change(u);
    });
    EXPECT_EQ(store->has_custom_preferences(), c.custom) << c.what;
  }
}

// The stamp is the clock's milliseconds since the epoch, printed in UTC with three fractional
// digits and a Z. A second call on an unchanged clock returns the same stamp yet still rewrites
// the file. The file's sync section then holds only updatedAt.
TEST_F(SettingsDir, TouchUpdatedAtStampsAndAlwaysWrites) {
  auto store = load();
  clock_->set_wall_time(runtime::WallTime(std::chrono::milliseconds(1741356309123)));
  const std::string stamp = store->touch_updated_at();
  EXPECT_EQ(stamp, "2025-03-07T14:05:09.123Z");
  const auto first = identity();
  EXPECT_EQ(store->touch_updated_at(), stamp);
  EXPECT_FALSE(identity() == first);
  EXPECT_NE(read(config()).find("\"sync\": {\n    \"updatedAt\": \"2025-03-07T14:05:09.123Z\"\n  }"),
            std::string::npos);
}

// Ids come from the injected generator. The first row gets gen-0, marks the dictionary as waiting
// for upload and puts dictionaryDirty at the very end of the file.
TEST_F(SettingsDir, DictionaryUpsertReturnsTheStoredRow) {
  auto store = load();
  int next = 0;
  auto ids = [&] { return fmt::format("gen-{}", next++); };
  auto a = store->upsert_dictionary_entry(Json{{"incorrect", "Teh"}, {"correction", "the"}}, ids);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "gen-0");
  EXPECT_EQ(store->sync_updated_at().dictionary_dirty, true);
  EXPECT_TRUE(read(config()).ends_with("\"sync\": {\n    \"dictionaryDirty\": true\n  }\n}"));

  // Same row by its dedup key: the stored row keeps its id and takes the new texts.
  auto again = store->upsert_dictionary_entry(Json{{"id", "other"}, {"incorrect", "TEH"}, {"correction", "The"}}, ids);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "gen-0");
  EXPECT_EQ(again->incorrect, "TEH");

  auto b = store->upsert_dictionary_entry(Json{{"incorrect", "recieve"}, {"correction", "receive"}}, ids);
  ASSERT_TRUE(b);
  // Editing b so that it collides with a merges it into a's row.
  auto merged = store->upsert_dictionary_entry(Json{{"id", b->id}, {"incorrect", "teh"}, {"correction", "THE"}}, ids);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id, "gen-0");
  auto entries = store->dictionary_config().entries;
  ASSERT_EQ(entries.size(), 1u);
  // The merged row also shows the defaults a new row gets: case-insensitive with exact matching.
  EXPECT_EQ(entries[0], (DictionaryEntry{"gen-0", "teh", "THE", false, MatchMode::Exact}));
  EXPECT_TRUE(entries_except_id(entries, merged->id).empty()) << "the returned id finds the row";

  const auto before = identity();
  // A blank incorrect text or an empty correction is refused without writing the file.
  EXPECT_FALSE(store->upsert_dictionary_entry(Json{{"incorrect", "  "}, {"correction", "x"}}, ids));
  EXPECT_FALSE(store->upsert_dictionary_entry(Json{{"incorrect", "x"}, {"correction", ""}}, ids));
  EXPECT_EQ(identity(), before);
  auto fresh = store->upsert_dictionary_entry(Json{{"incorrect", "x"}, {"correction", "y"}});
  ASSERT_TRUE(fresh);
  // Without a generator the store makes its own id of 36 characters.
  EXPECT_EQ(fresh->id.size(), 36u);
}

// Four threads each record ten distinct targets, 40 in all and below the cap. Every one must be in
// memory and in the file, so concurrent setters lose no change.
TEST_F(SettingsDir, ConcurrentSettersSerialise) {
  auto store = load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) store->record_recent_target(fmt::format("t{}-{}", t, i), "n");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->user_config().text_insertion.recent_targets.size(), 40u);
  auto on_disk = json::parse(read(config()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["user"]["textInsertion"]["paste"]["recentTargets"].size(), 40u);
}

// A settings writer that a test holds up: each write waits until the test
// lets it go (10 s at most, so a broken test cannot hang), then writes the
// file for real unless told to fail. Keeps the text of every write.
class HeldWriter {
 public:
  // The start is counted and announced before waiting, so wait_started sees a write that is being
  // held. Opening releases writes without using up allowances. The text is kept even when this
  // write is made to fail. The real save runs with mutex_ still held, so texts() waits for it.
  bool operator()(const fs::path& path, const UserConfig& user, const ConfigSyncState& sync) {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    const bool released =
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ || allowed_ > 0; });
    EXPECT_TRUE(released) << "a write was never let go";
    if (allowed_ > 0) --allowed_;
    texts_.push_back(settings_file_text(user, sync));
    if (fail_next_) {
      fail_next_ = false;
      return false;
    }
    return save_settings(path, user, sync);
  }
  // Lets the given number of further writes through, one allowance per write.
  void allow(int writes) {
    std::lock_guard lock(mutex_);
    allowed_ += writes;
    changed_.notify_all();
  }
  // Releases the writes waiting now and every later one.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Makes only the next write fail. No notify is needed, because no wait depends on this flag.
  void fail_next() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  // True once `count` writes have begun, false after 10 s without that.
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Writes that have begun, including those still held.
  int started_ = 0;
  // Writes still allowed through while open_ is false.
  int allowed_ = 0;
  bool open_ = false;
  bool fail_next_ = false;
  std::vector<std::string> texts_;
};

// Polls `done` for up to 10 s.
template <class F>
bool eventually(F done) {
  // 10,000 rounds with a sleep of at least 1 ms each; done() runs on the calling thread.
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(SettingsDir, AWriteUnderWayHoldsUpNoReaderAndChangesMadeMeanwhileShareOneWrite) {
  auto writer = std::make_shared<HeldWriter>();
  // The store is built directly so the held writer replaces the file writer. The writer is owned
  // through a shared pointer copied into the forwarding lambda.
  auto store = std::make_shared<ConfigManager>(config(), "1.0.0", default_user_config(), ConfigSyncState{}, clock_,
                                               [writer](auto&... a) { return (*writer)(a...); });
  std::optional<DictionaryEntry> first, second;
  bool language_saved = false;
  std::thread a([&] { first = store->upsert_dictionary_entry(Json{{"incorrect", "teh"}, {"correction", "the"}}); });
  // Thread a is now inside its write, and its row is already visible to readers.
  ASSERT_TRUE(writer->wait_started(1));
  // The first write is held up: readers and other changes go on meanwhile.
  EXPECT_EQ(store->dictionary_config().entries.size(), 1u);
  std::thread b([&] { second = store->upsert_dictionary_entry(Json{{"incorrect", "recieve"}, {"correction", "receive"}}); });
  std::thread c([&] { language_saved = store->set_language("de"); });
  // Both later changes apply in memory while the first write is still held.
  ASSERT_TRUE(eventually([&] { return store->dictionary_config().entries.size() == 2 && store->language() == "de"; }));
  writer->open();
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(first && second && language_saved) << "every change reached the file";
  // The first write held the first entry; one more write served both later changes.
  const auto texts = writer->texts();
  // Exactly two writes: the held one with the first row, and one more carrying both later changes.
  // The second text matches the final record, and so does the file.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], settings_file_text(store->user_config(), store->sync_updated_at()));
  EXPECT_EQ(read(config()), texts[1]);
}

// The first write fails. The upsert reports nullopt and no file appears. The next save, from
// set_language, carries both the language and the row the failed write held.
TEST_F(SettingsDir, AFailedWriteIsReportedAndItsChangeGoesWithTheNextWrite) {
  auto writer = std::make_shared<HeldWriter>();
  writer->open();
  auto store = std::make_shared<ConfigManager>(config(), "1.0.0", default_user_config(), ConfigSyncState{}, clock_,
                                               [writer](auto&... a) { return (*writer)(a...); });
  writer->fail_next();
  EXPECT_FALSE(store->upsert_dictionary_entry(Json{{"incorrect", "teh"}, {"correction", "the"}}));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(store->set_language("fr"));
  const auto on_disk = json::parse(read(config()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["user"]["language"], "fr");
  EXPECT_EQ((*on_disk)["user"]["dictionary"]["entries"].size(), 1u);
}

// Six threads add fifteen distinct words each, 90 in all. Every upsert reports a save, and the
// file ends up holding the text of the final record.
TEST_F(SettingsDir, ABurstOfChangesFromManyThreadsLosesNothing) {
  auto store = load();
  std::vector<std::thread> threads;
  std::atomic<int> saved{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (store->upsert_dictionary_entry(Json{{"incorrect", fmt::format("w{}x{}", t, i)}, {"correction", "c"}}))
          ++saved;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(saved, 90);
  EXPECT_EQ(store->dictionary_config().entries.size(), 90u);
  EXPECT_EQ(read(config()), settings_file_text(store->user_config(), store->sync_updated_at()));
}

}  // namespace
}  // namespace ov::core::config
