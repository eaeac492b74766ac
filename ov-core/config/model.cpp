/*
 * Turns the settings record into JSON and compares two records. One set of emit_ templates
 * describes each record's JSON form as a stream of begin, key, value and end calls. The same
 * templates drive json::PrettyWriter for text and TreeBuilder for a Json tree, so key order and
 * the leaving out of absent keys agree in both forms. DictionaryEntries lets copies share one row
 * list through a shared pointer and copies it only when a shared list is edited. The equality
 * functions compare maps regardless of order and JSON values by structure.
 */
#include "ov-core/config/model.h"

#include <algorithm>

#include "ov-core/config/model_text.h"

namespace ov::core::config {

// Each wrapper looks its value up in the SettingTexts table; a value with no row there gives an
// empty view.
std::string_view appearance_text(Appearance v) { return setting_text(v); }
std::string_view release_channel_text(ReleaseChannel v) { return setting_text(v); }
std::string_view paste_mode_text(PasteMode v) { return setting_text(v); }
std::string_view tone_preset_text(TonePreset v) { return setting_text(v); }
std::string_view match_mode_text(MatchMode v) { return setting_text(v); }
std::string_view magic_formatter_engine_text(MagicFormatterEngine v) { return setting_text(v); }
std::string_view hook_trigger_text(HookTrigger v) { return setting_text(v); }
std::string_view hook_os_text(HookOs v) { return setting_text(v); }

// The enum's table text becomes a JSON string, so PasteMode::PlainText gives "plainText".
Json paste_mode_to_json(PasteMode v) { return Json(std::string(paste_mode_text(v))); }
Json tone_preset_to_json(TonePreset v) { return Json(std::string(tone_preset_text(v))); }

// The member initialisers are the defaults, e.g. language "auto", pause_sensitivity 3, hooks
// timeout 5000 ms.
UserConfig default_user_config() { return UserConfig{}; }

namespace {

// Builds the tree form of a record from the same calls that json::PrettyWriter
// takes, so that the tree and the text come from one description of the form.
class TreeBuilder {
 public:
  // Moves the tree out and leaves root_ moved-from, so one builder serves one emit pass;
  // build_tree uses it that way.
  Json take() { return std::move(root_); }

  // The empty container is placed first (as the root, at an array's end or under the pending key),
  // then its address is pushed so that later calls nest inside it.
  void begin_object() { open_.push_back(&place(Json::object())); }
  void begin_array() { open_.push_back(&place(Json::array())); }
  // Only pops; nothing checks that an end call matches the kind of its begin call.
  void end_object() { open_.pop_back(); }
  void end_array() { open_.pop_back(); }
  // The name waits here until the next value is placed into an object.
  void key(std::string_view name) { key_.assign(name); }
  void string(std::string_view text) { place(Json(std::string(text))); }
  void boolean(bool value) { place(Json(value)); }
  void null() { place(Json(nullptr)); }
  void number(uint64_t value) { place(Json(value)); }
  void number(int64_t value) { place(Json(value)); }
  void value(const Json& value) { place(value); }

 private:
  // Returns the placed value so that begin_* can record it. Example: begin_object, key "a",
  // begin_array, string "x" builds {"a":["x"]}, with "x" appended because the innermost open
  // container is the array.
  Json& place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return elements.back();
    }
    // A key emitted twice in one object keeps the later value, because the slot is reassigned.
    Json& slot = top[key_];
    slot = std::move(value);
    return slot;
  }

  Json root_;
  // Only the chain of open containers: adding to the innermost never moves them.
  std::vector<Json*> open_;
  std::string key_;
};

// An absent optional writes neither key nor value, so the key is missing from the output rather
// than null.
template <class Out>
void emit_optional(Out& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out.key(key);
  out.string(*value);
}

// Unknown members follow the known members of the same object and keep their stored order, so what
// was read is written back in read order.
template <class Out>
void emit_extra(Out& out, const OrderedMap<Json>& extra) {
  for (const auto& [k, v] : extra) {
    out.key(k);
    out.value(v);
  }
}

// Keys appear in stored order, so the JSON object keeps the map's insertion order.
template <class Out>
void emit_mode_map(Out& out, const OrderedMap<PasteMode>& mode_map) {
  out.begin_object();
  for (const auto& [key, mode] : mode_map) {
    out.key(key);
    out.string(paste_mode_text(mode));
  }
  out.end_object();
}

template <class Out>
void emit_dictionary_entry(Out& out, const DictionaryEntry& e) {
  out.begin_object();
  out.key("id");
  out.string(e.id);
  out.key("incorrect");
  out.string(e.incorrect);
  out.key("correction");
  out.string(e.correction);
  out.key("matchMode");
  out.string(match_mode_text(e.match_mode));
  out.key("caseSensitive");
  out.boolean(e.case_sensitive);
  out.end_object();
}

template <class Out>
void emit_dictionary(Out& out, const DictionaryConfig& dictionary) {
  out.begin_object();
  out.key("version");
  // Braces reject narrowing and pick the uint64_t overload; a bare uint32_t would convert equally
  // well to uint64_t or int64_t, so the call would be ambiguous.
  out.number(uint64_t{dictionary.version});
  out.key("entries");
  out.begin_array();
  for (const auto& e : dictionary.entries) emit_dictionary_entry(out, e);
  out.end_array();
  out.end_object();
}

template <class Out>
void emit_bool(Out& out, std::string_view key, bool value) {
  out.key(key);
  out.boolean(value);
}

template <class Out>
void emit_text(Out& out, std::string_view key, std::string_view value) {
  out.key(key);
  out.string(value);
}

// Keys are emitted in the declaration order of UserConfig's members; a setting added to the struct
// appears in JSON only once it is emitted here.
template <class Out>
void emit_user_config(Out& out, const UserConfig& c) {
  out.begin_object();
  emit_text(out, "language", c.language);
  out.key("favoriteLanguages");
  out.begin_array();
  for (const auto& l : c.favorite_languages) out.string(l);
  out.end_array();
  out.key("spelling");
  out.begin_object();
  for (const auto& [k, v] : c.spelling) emit_text(out, k, v);
  out.end_object();
  emit_optional(out, "inputDevice", c.input_device);
  emit_bool(out, "muteSystemAudioDuringRecording", c.mute_system_audio_during_recording);
  out.key("pauseSensitivity");
  out.number(uint64_t{c.pause_sensitivity});
  emit_text(out, "hotkey", c.hotkey);
  emit_optional(out, "secondaryHotkey", c.secondary_hotkey);
  emit_bool(out, "toggleRecordingHotkey", c.toggle_recording_hotkey);
  emit_text(out, "cancelTranscriptionHotkey", c.cancel_transcription_hotkey);
  emit_text(out, "repasteTranscriptionHotkey", c.repaste_transcription_hotkey);
  emit_bool(out, "launchAtStartup", c.launch_at_startup);
  emit_text(out, "appearance", appearance_text(c.appearance));
  emit_text(out, "releaseChannel", release_channel_text(c.release_channel));
  emit_bool(out, "automaticUpdatesEnabled", c.automatic_updates_enabled);
  emit_optional(out, "userName", c.user_name);
  // Absent writes nothing, Null writes "typingWpm": null, and Value writes the number, e.g.
  // TypingWpm::of(60) gives "typingWpm": 60.
  if (c.typing_wpm.state == TypingWpm::State::Null) {
    out.key("typingWpm");
    out.null();
  } else if (c.typing_wpm.state == TypingWpm::State::Value) {
    out.key("typingWpm");
    out.number(uint64_t{c.typing_wpm.value});
  }
  emit_bool(out, "aiCommandModesEnabled", c.ai_command_modes_enabled);
  emit_bool(out, "correctionLearningEnabled", c.correction_learning_enabled);
  emit_bool(out, "disableLocalTranscriptionHistory", c.disable_local_transcription_history);
  out.key("transcriptionHistoryLimit");
  out.number(uint64_t{c.transcription_history_limit});
  emit_bool(out, "saveRecordingsLocally", c.save_recordings_locally);
  emit_bool(out, "hideLastTranscription", c.hide_last_transcription);
  emit_optional(out, "lastSignInEmail", c.last_sign_in_email);

  const auto& rt = c.realtime_transcription;
  out.key("realtimeTranscription");
  out.begin_object();
  emit_bool(out, "enabled", rt.enabled);
  emit_bool(out, "autoFormatterEnabled", rt.auto_formatter_enabled);
  // This optional bool is written only when set; emit_optional handles only strings, hence the
  // inline test.
  if (rt.magic_formatter_silent) emit_bool(out, "magicFormatterSilent", *rt.magic_formatter_silent);
  emit_optional(out, "magicFormatterCustomInstructions", rt.magic_formatter_custom_instructions);
  emit_text(out, "magicFormatterEngine", magic_formatter_engine_text(rt.magic_formatter_engine));
  emit_extra(out, rt.extra);
  out.end_object();

  out.key("dictionary");
  emit_dictionary(out, c.dictionary);

  const auto& ind = c.indicator;
  out.key("indicator");
  out.begin_object();
  emit_bool(out, "magicFormatterDiffExpanded", ind.magic_formatter_diff_expanded);
  out.key("waveformGradient");
  out.begin_object();
  emit_bool(out, "color1Enabled", ind.waveform_gradient.color1_enabled);
  emit_text(out, "color1", ind.waveform_gradient.color1);
  emit_bool(out, "color2Enabled", ind.waveform_gradient.color2_enabled);
  emit_text(out, "color2", ind.waveform_gradient.color2);
  out.end_object();
  emit_extra(out, ind.extra);
  out.end_object();

  const auto& ti = c.text_insertion;
  out.key("textInsertion");
  out.begin_object();
  out.key("paste");
  out.begin_object();
  emit_text(out, "defaultMode", paste_mode_text(ti.default_mode));
  out.key("modeMap");
  emit_mode_map(out, ti.mode_map);
  out.key("recentTargets");
  out.begin_array();
  for (const auto& t : ti.recent_targets) {
    out.begin_object();
    emit_text(out, "id", t.id);
    emit_text(out, "name", t.name);
    out.key("lastUsed");
    out.number(uint64_t{t.last_used});
    out.end_object();
  }
  out.end_array();
  out.end_object();
  emit_text(out, "tonePreset", tone_preset_text(ti.tone_preset));
  out.end_object();

  // The outer "hooks" object holds the list under a second "hooks" key, next to "timeoutMs".
  out.key("hooks");
  out.begin_object();
  out.key("hooks");
  out.begin_array();
  for (const auto& hook : c.hooks.hooks) {
    out.begin_object();
    emit_text(out, "id", hook.id);
    emit_optional(out, "name", hook.name);
    emit_text(out, "trigger", hook_trigger_text(hook.trigger));
    emit_text(out, "os", hook_os_text(hook.os));
    emit_text(out, "command", hook.command);
    emit_bool(out, "enabled", hook.enabled);
    out.end_object();
  }
  out.end_array();
  out.key("timeoutMs");
  out.number(uint64_t{c.hooks.timeout_ms});
  out.end_object();

  emit_optional(out, "lastSeenReleaseNotesVersion", c.last_seen_release_notes_version);
  out.end_object();
}

// The emitter receives the builder by reference and fills it, and the finished tree is then moved
// out.
template <class Emit>
Json build_tree(Emit&& emit) {
  TreeBuilder tree;
  emit(tree);
  return tree.take();
}

}  // namespace

Json mode_map_to_json(const OrderedMap<PasteMode>& mode_map) {
  return build_tree([&](TreeBuilder& out) { emit_mode_map(out, mode_map); });
}

Json dictionary_entry_to_json(const DictionaryEntry& e) {
  return build_tree([&](TreeBuilder& out) { emit_dictionary_entry(out, e); });
}

Json dictionary_to_json(const DictionaryConfig& dictionary) {
  return build_tree([&](TreeBuilder& out) { emit_dictionary(out, dictionary); });
}

Json user_config_to_json(const UserConfig& c) {
  return build_tree([&](TreeBuilder& out) { emit_user_config(out, c); });
}

// Streams the same key sequence as user_config_to_json straight into the writer, without building
// a tree first.
void write_user_config(json::PrettyWriter& out, const UserConfig& config) { emit_user_config(out, config); }

// A plain copy: the dictionary's rows stay shared by pointer, and edit() copies them before either
// side changes them.
UserConfig clone_user_config(const UserConfig& config) { return config; }

// An empty list stores no pointer, so an empty-built and a default-built instance both hold null
// and compare equal by pointer.
DictionaryEntries::DictionaryEntries(std::vector<DictionaryEntry> rows)
    : rows_(rows.empty() ? nullptr : std::make_shared<std::vector<DictionaryEntry>>(std::move(rows))) {}

DictionaryEntries::DictionaryEntries(std::initializer_list<DictionaryEntry> rows)
    : DictionaryEntries(std::vector<DictionaryEntry>(rows)) {}

const std::vector<DictionaryEntry>& DictionaryEntries::rows() const {
  // Gives callers a reference to an empty list when no rows are held.
  static const std::vector<DictionaryEntry> none;
  return rows_ ? *rows_ : none;
}

// With no rows, or rows also held elsewhere, a private copy is made first; only a sole holder
// edits in place. Example: after a copy the count is 2, so editing one side copies, and the other
// keeps the old rows.
std::vector<DictionaryEntry>& DictionaryEntries::edit() {
  // Only this holder can copy its own pointer, and it is busy changing it: a
  // count of one cannot grow meanwhile.
  if (!rows_ || rows_.use_count() != 1) {
    rows_ = std::make_shared<std::vector<DictionaryEntry>>(rows_ ? *rows_ : std::vector<DictionaryEntry>());
  }
  return *rows_;
}

// Objects match when they have the same size and each key of a is found in b with a matching
// value, in any order, so {"a":1,"b":2} equals {"b":2,"a":1}. Arrays match element by element in
// order, recursively; any other pair, including a mixed pair such as object and array, falls back
// to the Json type's own ==.
bool json_value_eq(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !json_value_eq(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_value_eq(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

namespace {

// Keys in an OrderedMap are unique, so equal sizes plus every key of a being found in b means the
// two key sets are the same. Each lookup is a linear scan, so the cost grows with the product of
// the two sizes.
template <class V, class Eq>
bool unordered_map_eq(const OrderedMap<V>& a, const OrderedMap<V>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const V* other = ordered_map_find(b, k);
    if (!other || !eq(v, *other)) return false;
  }
  return true;
}

// Unknown members hold arbitrary JSON, so their values compare with json_value_eq and object
// members match regardless of order.
bool extra_eq(const OrderedMap<Json>& a, const OrderedMap<Json>& b) { return unordered_map_eq(a, b, json_value_eq); }

template <class V>
bool plain_map_eq(const OrderedMap<V>& a, const OrderedMap<V>& b) {
  return unordered_map_eq(a, b, [](const V& x, const V& y) { return x == y; });
}

}  // namespace

// Compares every setting explicitly: spelling, modeMap and the two extra maps ignore order, while
// favorite_languages, recent_targets and hooks compare in order. The dictionary first checks
// whether both hold the same shared rows, then compares contents. typing_wpm compares its number
// only in the Value state. A member added to UserConfig counts here only once it is listed.
bool user_config_eq(const UserConfig& a, const UserConfig& b) {
  const auto& ra = a.realtime_transcription;
  const auto& rb = b.realtime_transcription;
  const auto& ia = a.indicator;
  const auto& ib = b.indicator;
  const auto& ta = a.text_insertion;
  const auto& tb = b.text_insertion;
  return a.language == b.language && a.favorite_languages == b.favorite_languages &&
         plain_map_eq(a.spelling, b.spelling) && a.input_device == b.input_device &&
         a.mute_system_audio_during_recording == b.mute_system_audio_during_recording &&
         a.pause_sensitivity == b.pause_sensitivity && a.hotkey == b.hotkey &&
         a.secondary_hotkey == b.secondary_hotkey && a.toggle_recording_hotkey == b.toggle_recording_hotkey &&
         a.cancel_transcription_hotkey == b.cancel_transcription_hotkey &&
         a.repaste_transcription_hotkey == b.repaste_transcription_hotkey &&
         a.launch_at_startup == b.launch_at_startup && a.appearance == b.appearance &&
         a.release_channel == b.release_channel && a.automatic_updates_enabled == b.automatic_updates_enabled &&
         a.user_name == b.user_name && a.typing_wpm == b.typing_wpm &&
         a.ai_command_modes_enabled == b.ai_command_modes_enabled &&
         a.correction_learning_enabled == b.correction_learning_enabled &&
         a.disable_local_transcription_history == b.disable_local_transcription_history &&
         a.transcription_history_limit == b.transcription_history_limit &&
         a.save_recordings_locally == b.save_recordings_locally &&
         a.hide_last_transcription == b.hide_last_transcription && a.last_sign_in_email == b.last_sign_in_email &&
         ra.enabled == rb.enabled && ra.auto_formatter_enabled == rb.auto_formatter_enabled &&
         ra.magic_formatter_silent == rb.magic_formatter_silent &&
         ra.magic_formatter_custom_instructions == rb.magic_formatter_custom_instructions &&
         ra.magic_formatter_engine == rb.magic_formatter_engine && extra_eq(ra.extra, rb.extra) &&
         a.dictionary == b.dictionary && ia.magic_formatter_diff_expanded == ib.magic_formatter_diff_expanded &&
         ia.waveform_gradient == ib.waveform_gradient && extra_eq(ia.extra, ib.extra) &&
         plain_map_eq(ta.mode_map, tb.mode_map) && ta.recent_targets == tb.recent_targets &&
         ta.default_mode == tb.default_mode && ta.tone_preset == tb.tone_preset && a.hooks == b.hooks &&
         a.last_seen_release_notes_version == b.last_seen_release_notes_version;
}

}  // namespace ov::core::config
