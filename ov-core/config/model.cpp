#include "ov-core/config/model.h"

#include <algorithm>

namespace ov::core::config {

std::string_view appearance_text(Appearance v) {
  switch (v) {
    case Appearance::Light:
      return "light";
    case Appearance::Dark:
      return "dark";
    case Appearance::System:
      break;
  }
  return "system";
}

std::string_view release_channel_text(ReleaseChannel v) { return v == ReleaseChannel::Beta ? "beta" : "stable"; }

std::string_view paste_mode_text(PasteMode v) {
  switch (v) {
    case PasteMode::Paste:
      return "paste";
    case PasteMode::PlainText:
      return "plainText";
    case PasteMode::Type:
      return "type";
    case PasteMode::Default:
      break;
  }
  return "default";
}

std::string_view tone_preset_text(TonePreset v) {
  switch (v) {
    case TonePreset::Casual:
      return "casual";
    case TonePreset::VeryCasual:
      return "veryCasual";
    case TonePreset::Formal:
      break;
  }
  return "formal";
}

std::string_view match_mode_text(MatchMode v) {
  switch (v) {
    case MatchMode::Word:
      return "word";
    case MatchMode::Smart:
      return "smart";
    case MatchMode::Exact:
      break;
  }
  return "exact";
}

std::string_view magic_formatter_engine_text(MagicFormatterEngine v) {
  return v == MagicFormatterEngine::Classic ? "classic" : "standard";
}

std::string_view hook_trigger_text(HookTrigger v) {
  switch (v) {
    case HookTrigger::BeforeStart:
      return "beforeStart";
    case HookTrigger::AfterStop:
      return "afterStop";
    case HookTrigger::Test:
      break;
  }
  return "test";
}

std::string_view hook_os_text(HookOs v) {
  switch (v) {
    case HookOs::Win32:
      return "win32";
    case HookOs::Linux:
      return "linux";
    case HookOs::Darwin:
      break;
  }
  return "darwin";
}

Json paste_mode_to_json(PasteMode v) { return Json(std::string(paste_mode_text(v))); }
Json tone_preset_to_json(TonePreset v) { return Json(std::string(tone_preset_text(v))); }

UserConfig default_user_config() { return UserConfig{}; }

namespace {

Json text(std::string_view s) { return Json(std::string(s)); }

void put_optional(Json& obj, const char* key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

void put_extra(Json& obj, const OrderedMap<Json>& extra) {
  for (const auto& [k, v] : extra) obj[k] = v;
}

}  // namespace

Json mode_map_to_json(const OrderedMap<PasteMode>& mode_map) {
  Json out = Json::object();
  for (const auto& [key, mode] : mode_map) out[key] = paste_mode_to_json(mode);
  return out;
}

Json dictionary_entry_to_json(const DictionaryEntry& e) {
  Json je = Json::object();
  je["id"] = e.id;
  je["incorrect"] = e.incorrect;
  je["correction"] = e.correction;
  je["matchMode"] = text(match_mode_text(e.match_mode));
  je["caseSensitive"] = e.case_sensitive;
  return je;
}

Json dictionary_to_json(const DictionaryConfig& dictionary) {
  Json d = Json::object();
  d["version"] = dictionary.version;
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(dictionary.entries.size());
  for (const auto& e : dictionary.entries) entries.push_back(dictionary_entry_to_json(e));
  d["entries"] = std::move(entries);
  return d;
}

Json user_config_to_json(const UserConfig& c) {
  Json o = Json::object();
  o["language"] = c.language;
  o["favoriteLanguages"] = Json::array();
  for (const auto& l : c.favorite_languages) o["favoriteLanguages"].push_back(l);
  o["spelling"] = Json::object();
  for (const auto& [k, v] : c.spelling) o["spelling"][k] = v;
  put_optional(o, "inputDevice", c.input_device);
  o["muteSystemAudioDuringRecording"] = c.mute_system_audio_during_recording;
  o["pauseSensitivity"] = c.pause_sensitivity;
  o["hotkey"] = c.hotkey;
  put_optional(o, "secondaryHotkey", c.secondary_hotkey);
  o["toggleRecordingHotkey"] = c.toggle_recording_hotkey;
  o["cancelTranscriptionHotkey"] = c.cancel_transcription_hotkey;
  o["repasteTranscriptionHotkey"] = c.repaste_transcription_hotkey;
  o["launchAtStartup"] = c.launch_at_startup;
  o["appearance"] = text(appearance_text(c.appearance));
  o["releaseChannel"] = text(release_channel_text(c.release_channel));
  o["automaticUpdatesEnabled"] = c.automatic_updates_enabled;
  put_optional(o, "userName", c.user_name);
  if (c.typing_wpm.state == TypingWpm::State::Null) {
    o["typingWpm"] = nullptr;
  } else if (c.typing_wpm.state == TypingWpm::State::Value) {
    o["typingWpm"] = c.typing_wpm.value;
  }
  o["aiCommandModesEnabled"] = c.ai_command_modes_enabled;
  o["correctionLearningEnabled"] = c.correction_learning_enabled;
  o["disableLocalTranscriptionHistory"] = c.disable_local_transcription_history;
  o["transcriptionHistoryLimit"] = c.transcription_history_limit;
  o["saveRecordingsLocally"] = c.save_recordings_locally;
  o["hideLastTranscription"] = c.hide_last_transcription;
  put_optional(o, "lastSignInEmail", c.last_sign_in_email);

  const auto& rt = c.realtime_transcription;
  Json r = Json::object();
  r["enabled"] = rt.enabled;
  r["autoFormatterEnabled"] = rt.auto_formatter_enabled;
  if (rt.magic_formatter_silent) r["magicFormatterSilent"] = *rt.magic_formatter_silent;
  put_optional(r, "magicFormatterCustomInstructions", rt.magic_formatter_custom_instructions);
  r["magicFormatterEngine"] = text(magic_formatter_engine_text(rt.magic_formatter_engine));
  put_extra(r, rt.extra);
  o["realtimeTranscription"] = std::move(r);

  o["dictionary"] = dictionary_to_json(c.dictionary);

  const auto& ind = c.indicator;
  Json i = Json::object();
  i["magicFormatterDiffExpanded"] = ind.magic_formatter_diff_expanded;
  Json g = Json::object();
  g["color1Enabled"] = ind.waveform_gradient.color1_enabled;
  g["color1"] = ind.waveform_gradient.color1;
  g["color2Enabled"] = ind.waveform_gradient.color2_enabled;
  g["color2"] = ind.waveform_gradient.color2;
  i["waveformGradient"] = std::move(g);
  put_extra(i, ind.extra);
  o["indicator"] = std::move(i);

  const auto& ti = c.text_insertion;
  Json paste = Json::object();
  paste["defaultMode"] = paste_mode_to_json(ti.default_mode);
  paste["modeMap"] = mode_map_to_json(ti.mode_map);
  paste["recentTargets"] = Json::array();
  for (const auto& t : ti.recent_targets) {
    Json jt = Json::object();
    jt["id"] = t.id;
    jt["name"] = t.name;
    jt["lastUsed"] = t.last_used;
    paste["recentTargets"].push_back(std::move(jt));
  }
  Json t = Json::object();
  t["paste"] = std::move(paste);
  t["tonePreset"] = tone_preset_to_json(ti.tone_preset);
  o["textInsertion"] = std::move(t);

  Json h = Json::object();
  h["hooks"] = Json::array();
  for (const auto& hook : c.hooks.hooks) {
    Json jh = Json::object();
    jh["id"] = hook.id;
    put_optional(jh, "name", hook.name);
    jh["trigger"] = text(hook_trigger_text(hook.trigger));
    jh["os"] = text(hook_os_text(hook.os));
    jh["command"] = hook.command;
    jh["enabled"] = hook.enabled;
    h["hooks"].push_back(std::move(jh));
  }
  h["timeoutMs"] = c.hooks.timeout_ms;
  o["hooks"] = std::move(h);

  put_optional(o, "lastSeenReleaseNotesVersion", c.last_seen_release_notes_version);
  return o;
}

UserConfig clone_user_config(const UserConfig& config) { return config; }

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

template <class V, class Eq>
bool unordered_map_eq(const OrderedMap<V>& a, const OrderedMap<V>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const V* other = ordered_map_find(b, k);
    if (!other || !eq(v, *other)) return false;
  }
  return true;
}

bool extra_eq(const OrderedMap<Json>& a, const OrderedMap<Json>& b) { return unordered_map_eq(a, b, json_value_eq); }

template <class V>
bool plain_map_eq(const OrderedMap<V>& a, const OrderedMap<V>& b) {
  return unordered_map_eq(a, b, [](const V& x, const V& y) { return x == y; });
}

}  // namespace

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
