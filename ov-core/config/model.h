#pragma once
// The user's settings record: every setting with its default and its one JSON
// form. Values produced by the reader (policy.h) or by the defaults always lie
// within the limits noted here; the writer never changes a value.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-core/json.h"

namespace ov::core::config {

using Json = ov::core::json::Json;

// A map that keeps insertion order; keys are unique.
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

template <class V>
const V* ordered_map_find(const OrderedMap<V>& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

// A present key takes the new value in its place; a new key is appended.
template <class V>
void ordered_map_put(OrderedMap<V>& map, std::string_view key, V value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(std::string(key), std::move(value));
}

enum class Appearance { Light, Dark, System };
enum class ReleaseChannel { Beta, Stable };
enum class PasteMode { Default, Paste, PlainText, Type };
enum class TonePreset { Formal, Casual, VeryCasual };
enum class MatchMode { Word, Smart, Exact };
enum class MagicFormatterEngine { Classic, Standard };
// A stored hook is BeforeStart or AfterStop; Test is only what a trial run of a
// command hands the hook's shell and is never stored.
enum class HookTrigger { BeforeStart, AfterStop, Test };
enum class HookOs { Darwin, Win32, Linux };

// The JSON texts of the enumerations ("plainText", "veryCasual", ...): one
// table per enumeration, a row per value, read both ways, so that a value
// cannot be written under one text and read under another.
template <class E>
struct SettingTexts;
template <>
struct SettingTexts<Appearance> {
  static constexpr std::pair<Appearance, std::string_view> rows[] = {
      {Appearance::Light, "light"}, {Appearance::Dark, "dark"}, {Appearance::System, "system"}};
};
template <>
struct SettingTexts<ReleaseChannel> {
  static constexpr std::pair<ReleaseChannel, std::string_view> rows[] = {{ReleaseChannel::Beta, "beta"},
                                                                         {ReleaseChannel::Stable, "stable"}};
};
template <>
struct SettingTexts<PasteMode> {
  static constexpr std::pair<PasteMode, std::string_view> rows[] = {{PasteMode::Default, "default"},
                                                                    {PasteMode::Paste, "paste"},
                                                                    {PasteMode::PlainText, "plainText"},
                                                                    {PasteMode::Type, "type"}};
};
template <>
struct SettingTexts<TonePreset> {
  static constexpr std::pair<TonePreset, std::string_view> rows[] = {
      {TonePreset::Formal, "formal"}, {TonePreset::Casual, "casual"}, {TonePreset::VeryCasual, "veryCasual"}};
};
template <>
struct SettingTexts<MatchMode> {
  static constexpr std::pair<MatchMode, std::string_view> rows[] = {
      {MatchMode::Word, "word"}, {MatchMode::Smart, "smart"}, {MatchMode::Exact, "exact"}};
};
template <>
struct SettingTexts<MagicFormatterEngine> {
  static constexpr std::pair<MagicFormatterEngine, std::string_view> rows[] = {
      {MagicFormatterEngine::Classic, "classic"}, {MagicFormatterEngine::Standard, "standard"}};
};
template <>
struct SettingTexts<HookTrigger> {
  static constexpr std::pair<HookTrigger, std::string_view> rows[] = {
      {HookTrigger::BeforeStart, "beforeStart"}, {HookTrigger::AfterStop, "afterStop"}, {HookTrigger::Test, "test"}};
};
template <>
struct SettingTexts<HookOs> {
  static constexpr std::pair<HookOs, std::string_view> rows[] = {
      {HookOs::Darwin, "darwin"}, {HookOs::Win32, "win32"}, {HookOs::Linux, "linux"}};
};

template <class E>
constexpr std::string_view setting_text(E value) {
  for (const auto& [v, text] : SettingTexts<E>::rows)
    if (v == value) return text;
  return {};
}
// The value whose text is exactly `text`; none for any other text.
template <class E>
constexpr std::optional<E> setting_from_text(std::string_view text) {
  for (const auto& [v, t] : SettingTexts<E>::rows)
    if (t == text) return v;
  return std::nullopt;
}

std::string_view appearance_text(Appearance v);
std::string_view release_channel_text(ReleaseChannel v);
std::string_view paste_mode_text(PasteMode v);
std::string_view tone_preset_text(TonePreset v);
std::string_view match_mode_text(MatchMode v);
std::string_view magic_formatter_engine_text(MagicFormatterEngine v);
// Also the value given to a hook's shell.
std::string_view hook_trigger_text(HookTrigger v);
std::string_view hook_os_text(HookOs v);

Json paste_mode_to_json(PasteMode v);
Json tone_preset_to_json(TonePreset v);

// `typingWpm` has three distinct states: absent (not written), null (written
// as JSON null) and a number.
struct TypingWpm {
  enum class State { Absent, Null, Value };
  State state = State::Absent;
  uint32_t value = 0;  // meaningful only in State::Value

  static TypingWpm absent() { return {}; }
  static TypingWpm null() { return {State::Null, 0}; }
  static TypingWpm of(uint32_t v) { return {State::Value, v}; }
  bool is_number() const { return state == State::Value; }
  friend bool operator==(const TypingWpm& a, const TypingWpm& b) {
    return a.state == b.state && (a.state != State::Value || a.value == b.value);
  }
};

struct RealtimeTranscriptionConfig {
  bool enabled = true;
  bool auto_formatter_enabled = true;
  std::optional<bool> magic_formatter_silent;
  // 1..200 UTF-16 units, normalised by the reader.
  std::optional<std::string> magic_formatter_custom_instructions;
  MagicFormatterEngine magic_formatter_engine = MagicFormatterEngine::Standard;
  // Members the application does not know, kept in read order and written back.
  OrderedMap<Json> extra;
};

struct DictionaryEntry {
  std::string id;
  std::string incorrect;   // stored trimmed, never empty
  std::string correction;  // as typed, never empty
  bool case_sensitive = false;
  MatchMode match_mode = MatchMode::Exact;
  friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

// The dictionary's rows, shared read-only by every copy of the settings: a
// reader's snapshot, the before-copy of a locked update and a compiled
// dictionary all hold the one list instead of thousands of copied rows. A
// change goes through edit(), which first copies the rows when anybody else
// still holds them, so no holder ever sees its rows change.
class DictionaryEntries {
 public:
  using const_iterator = std::vector<DictionaryEntry>::const_iterator;

  DictionaryEntries() = default;
  DictionaryEntries(std::vector<DictionaryEntry> rows);  // NOLINT: a list of rows is the natural value
  DictionaryEntries(std::initializer_list<DictionaryEntry> rows);

  const std::vector<DictionaryEntry>& rows() const;
  operator const std::vector<DictionaryEntry>&() const { return rows(); }  // NOLINT: reads as the list it is
  const_iterator begin() const { return rows().begin(); }
  const_iterator end() const { return rows().end(); }
  size_t size() const { return rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  const DictionaryEntry& operator[](size_t i) const { return (*rows_)[i]; }

  // The rows for changing; copied first unless this holder is the only one.
  std::vector<DictionaryEntry>& edit();

  // True when both hold the very same rows (no comparison of their contents).
  bool shares_rows_with(const DictionaryEntries& other) const { return rows_ == other.rows_; }

  friend bool operator==(const DictionaryEntries& a, const DictionaryEntries& b) {
    return a.rows_ == b.rows_ || a.rows() == b.rows();
  }
  friend bool operator==(const DictionaryEntries& a, const std::vector<DictionaryEntry>& b) { return a.rows() == b; }

 private:
  // Never changed while shared; none while empty.
  std::shared_ptr<std::vector<DictionaryEntry>> rows_;
};

struct DictionaryConfig {
  uint32_t version = 1;
  // No two entries share a dictionary_entry_key.
  DictionaryEntries entries;
  friend bool operator==(const DictionaryConfig&, const DictionaryConfig&) = default;
};

inline constexpr std::string_view kDefaultColor1 = "#8921e4";
inline constexpr std::string_view kDefaultColor2 = "#c9a2f2";

struct WaveformGradient {
  bool color1_enabled = true;
  std::string color1{kDefaultColor1};
  bool color2_enabled = true;
  std::string color2{kDefaultColor2};
  friend bool operator==(const WaveformGradient&, const WaveformGradient&) = default;
};

struct IndicatorConfig {
  bool magic_formatter_diff_expanded = true;
  WaveformGradient waveform_gradient;
  OrderedMap<Json> extra;
};

struct RecentTarget {
  std::string id;          // a sanitised application key
  std::string name;        // "Unknown application" when none was known
  uint64_t last_used = 0;  // milliseconds since 1970-01-01 UTC
  friend bool operator==(const RecentTarget&, const RecentTarget&) = default;
};

inline constexpr std::string_view kUnknownApplication = "Unknown application";

struct TextInsertionConfig {
  OrderedMap<PasteMode> mode_map;  // sanitised application key -> mode
  std::vector<RecentTarget> recent_targets;
  PasteMode default_mode = PasteMode::Default;
  TonePreset tone_preset = TonePreset::Formal;
};

struct Hook {
  std::string id;                   // never blank
  std::optional<std::string> name;  // when present, not blank
  HookTrigger trigger = HookTrigger::BeforeStart;
  HookOs os = HookOs::Darwin;
  std::string command;
  bool enabled = true;
  friend bool operator==(const Hook&, const Hook&) = default;
};

inline constexpr uint64_t kDefaultHookTimeoutMs = 5000;

struct HooksConfig {
  std::vector<Hook> hooks;
  uint64_t timeout_ms = kDefaultHookTimeoutMs;  // 100..60000
  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

// The 30 settings, in the order of their JSON keys.
struct UserConfig {
  std::string language = "auto";                // "auto", "keyboard" or a table code
  std::vector<std::string> favorite_languages;  // table codes
  OrderedMap<std::string> spelling;             // code -> "<code>-..."
  std::optional<std::string> input_device;      // contains a colon
  bool mute_system_audio_during_recording = true;
  uint8_t pause_sensitivity = 3;  // 1..5
  std::string hotkey = "Control+Space";
  std::optional<std::string> secondary_hotkey;
  bool toggle_recording_hotkey = true;
  std::string cancel_transcription_hotkey = "Escape";
  std::string repaste_transcription_hotkey = "F8";
  bool launch_at_startup = true;
  Appearance appearance = Appearance::System;
  ReleaseChannel release_channel = ReleaseChannel::Stable;
  bool automatic_updates_enabled = true;
  std::optional<std::string> user_name;
  TypingWpm typing_wpm;  // 10..200 when a number
  bool ai_command_modes_enabled = true;
  bool correction_learning_enabled = true;
  bool disable_local_transcription_history = false;
  uint32_t transcription_history_limit = 50;  // 1..5000
  bool save_recordings_locally = false;
  bool hide_last_transcription = false;
  std::optional<std::string> last_sign_in_email;
  RealtimeTranscriptionConfig realtime_transcription;
  DictionaryConfig dictionary;
  IndicatorConfig indicator;
  TextInsertionConfig text_insertion;
  HooksConfig hooks;
  std::optional<std::string> last_seen_release_notes_version;
};

UserConfig default_user_config();

// The record as a JSON object: the 30 keys in order, the six optional keys left
// out when absent, `typingWpm` null in its null state. Always an object.
Json user_config_to_json(const UserConfig& config);

// {version, entries}; each entry {id, incorrect, correction, matchMode,
// caseSensitive}, as the settings file, the pages and the service hold them.
Json dictionary_to_json(const DictionaryConfig& dictionary);
Json dictionary_entry_to_json(const DictionaryEntry& entry);

// The textInsertion mode map as a JSON object in stored order.
Json mode_map_to_json(const OrderedMap<PasteMode>& mode_map);

// A copy that no later change of the original can reach (the dictionary's
// rows are shared until either side changes them).
UserConfig clone_user_config(const UserConfig& config);

// Equal in every setting. Maps (spelling, modeMap, the extra-key maps) compare
// regardless of order; lists compare in order; JSON values by value.
bool user_config_eq(const UserConfig& a, const UserConfig& b);

// JSON value equality where object members compare regardless of order.
bool json_value_eq(const Json& a, const Json& b);

}  // namespace ov::core::config
